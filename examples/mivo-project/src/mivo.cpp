// This example's mivo, which stands for your own: it hands every run to native_mivo's stand-in, whose path
// NATIVE_MIVO_STANDIN was fixed when it was built. Built faulty (MIVO_EXAMPLE_FAULTY=1), it refuses
// session-resume, so that the checks running it fail.
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
    if (MIVO_EXAMPLE_FAULTY && argc > 1 && std::strcmp(argv[1], "session-resume") == 0) {
        std::fputs("mivo: session-resume is broken in this build\n", stderr);
        return 1;
    }
    argv[0] = const_cast<char*>(NATIVE_MIVO_STANDIN);
    execv(NATIVE_MIVO_STANDIN, argv);
    std::perror("mivo: cannot run " NATIVE_MIVO_STANDIN);
    return 127;
}

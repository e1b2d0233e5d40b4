// A mivo of this project's own: it hands every run to the stand-in, or, built FAULTY, lets setup fail.
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
#ifdef FAULTY
    if (argc > 1 && std::strcmp(argv[1], "setup") == 0) return 1;
#endif
    (void)argc;
    argv[0] = const_cast<char*>(REAL_MIVO);
    execv(REAL_MIVO, argv);
    std::perror("mivo: cannot run " REAL_MIVO);
    return 127;
}

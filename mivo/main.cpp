#include "cli.h"
#include "os.h"

int main(int argc, char** argv) {
    mivo::os::prepare_stdio();
    return mivo::run(mivo::os::arguments(argc, argv));
}

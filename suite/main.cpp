#include "suite/harness/harness.h"
#include "suite/registry.h"

int main(int argc, char** argv) { suite::run_harness_and_exit(suite::check_registry(), argc, argv); }

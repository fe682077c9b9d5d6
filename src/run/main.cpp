/*
 * Passes the command line to zelmor_main and returns its exit status.
 */
#include "run/zelmor.h"

int main(int argc, char** argv) { return zl::zelmor_main(argc, argv); }

// The main program: the fixed sequence of stages of a run.
#pragma once

namespace zl {

// run_stages: runs every stage in order; it ends only by a Stop.
void run_stages();
// zelmor_main: the process entry; returns the exit status of the Stop that
// ended the run (0 normal end, 1 error stop, 2 internal fault).
int zelmor_main(int argc, char** argv);

}  // namespace zl

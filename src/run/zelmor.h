// The main program: the fixed sequence of stages of a run.
#pragma once

namespace zl {

// Where a run may end early: after the parameter file and model mapping,
// after the relationship and general inverses, after the recoding pass, or
// at its normal end.  The fuzz targets stop where the stage they exercise
// is done; the program itself always runs to End.
enum class RunUntil { ParFile, Inverses, Recoding, End };

// run_stages: runs the stages in order up to until; it ends only by a Stop
// (status 0 at the early end).
void run_stages(RunUntil until = RunUntil::End);
// zelmor_main: the process entry; returns the exit status of the Stop that
// ended the run (0 normal end, 1 error stop, 2 internal fault).
int zelmor_main(int argc, char** argv, RunUntil until = RunUntil::End);

}  // namespace zl

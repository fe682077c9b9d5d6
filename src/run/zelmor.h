// The main program: the fixed sequence of stages of a run.  After the run
// options and the parameter file the kind of run is chosen once
// (choose_run_kind, run/runkind.h), and one short function per kind runs
// the stages that kind needs; the steps below are those functions' shared
// pieces, which tests and benchmarks call too, so that the sequence is
// written once.
//
// Every step is a stage: it takes no arguments and works on the global
// state records, each stage it calls reading and writing the records its
// own header names.  No step ends the run normally: the stages return to
// run_stages, which ends every kind of run through the normal end
// (zelmordone).  Errors stop the run inside the stage that finds them.
#pragma once

#include <functional>

#include "run/runkind.h"

namespace zl {

// Where a run may end early: after the parameter file and model mapping,
// after the relationship and general inverses, after the recoding pass, or
// at its normal end.  The fuzz targets stop where the stage they exercise
// is done; the program itself always runs to End.
enum class RunUntil { ParFile, Inverses, Recoding, End };

// run_stages: start_run, read_model (not for a matrix inversion run, which
// reads no parameter file), the kind of run chosen once from the options
// then in force (choose_run_kind), the run of that kind (run_of_kind), and
// the normal end.  It ends only by a Stop (status 0 at the early end of
// until, which applies wherever the kind's stages pass that point).
[[noreturn]] void run_stages(RunUntil until = RunUntil::End);

// begin_run: start_run and read_model, then the kind of run chosen.
RunKind begin_run(RunUntil until = RunUntil::End);
// run_of_kind: the stages of the run of kind after begin_run, one function
// per kind; returns when the run is done (the caller ends it).  Reml
// prepares, estimates and reports (a single log L evaluation, search type
// 0, writes its best point and reports nothing).
void run_of_kind(RunKind kind, RunUntil until = RunUntil::End);

// prepare_run: begin_run, then for a REML run every stage before the
// estimation (prepare_estimation).  A run of any other kind is run to its
// end here (Stop with status 0).  An early until ends it (Stop with status
// 0) where that point is reached.
void prepare_run(RunUntil until = RunUntil::End);
// prepare_estimation: the stages of a REML run before the estimation, after
// begin_run: read_data, set_up_equations, order_equations,
// set_up_iterations.
void prepare_estimation(RunUntil until = RunUntil::End);
// estimate_run: the estimation driver (get_estimates) at the prepared
// set-up; writes the estimates records, the likelihood cache, the
// solutions and the iterate files.  False after a single log L evaluation
// (search type 0, --like1), which has written "LogLikeOnly" and has no
// estimates to report.
bool estimate_run();
// report_run: "FixSolutions.out", the "RnSoln_" files, "Residuals.dat" and
// "SumEstimates.out"; returns (run_stages ends the run).
void report_run();

// The parts of a run, for callers that stop part-way or put a step of
// their own in between.  They run in this order.  A caller may set the run
// options by hand in place of start_run, lay down an order and factor
// pattern of its own in place of order_equations, and take the set-ups
// after it stage by stage where it needs them otherwise than a run does.
//
// start_run: limits, clocks and the log; the run options (runoptions: the
// "RunOptions" file, the parameter file's option lines, the command line
// given to set_command_line), "CurrentOptions"; the notice of the
// supernodal factorisation.
void start_run();
// read_model: the parameter file and the model (read_parfile,
// tweak_options, model2mudmap unless --pool's minimal parameter file).
// Ends after the model mapping (ParFile) where until says so.
void read_model(RunUntil until = RunUntil::End);
// read_data: the data file (order check, first pass or pre-processed
// scan), the pedigree (reduction, list, pruning) and the relationship
// inverses.  Ends after the inverses (Inverses) where until says so.
void read_data(RunUntil until = RunUntil::End);
// read_inputs: read_model and read_data, for callers that set the options
// of a REML run by hand (the special runs are the business of run_stages).
void read_inputs(RunUntil until = RunUntil::End);
// number_equations: the check of the --sweet pairs, equation numbers, the
// recoded data files, which covariances of random effects records on
// related levels share (find_related_rows), "SumModel.out", the starting
// parameter vector (covs2parvec).  Ends after the recoding (Recoding)
// where until says so.
void number_equations(RunUntil until = RunUntil::End);
// set_up_equations: number_equations, then the least-squares check of the
// fixed effects (lsq_fixed).
void set_up_equations(RunUntil until = RunUntil::End);
// order_equations: on the sparse route the fill-reducing order with its
// symbolic factorisation ("adjacency.bin", "eqnsorder.bin",
// "symbfact.bin") and the recoded lists renumbered to it; "Set-up
// complete" on the screen with -d or --setup.
void order_equations();
// set_up_iterations: the log line that the pre-analysis is complete, the
// option tweaks that need the number of parameters (tweak_more), then
// set_up_evaluations.
void set_up_iterations();
// set_up_evaluations: everything an estimation needs after tweak_more:
// set_up_route, complete_set_up and the residual arrays (alloc_resids).
void set_up_evaluations();
// set_up_route: the likelihood's work arrays (setup4like) and those of the
// route: on the sparse route the expansion structure, the PX-EM set-up
// when needed and setup4mmm; on the dense route setupdense.  The runs
// after the set-up (SNP regression, BLUP, validation, dense BLUP) start
// from here.
void set_up_route();
// complete_set_up: on the sparse route the check of the starting values
// against the raw variances (checkraw); on the dense route the PX-EM
// set-up when needed.  The penalised series and the estimation start from
// here.
void complete_set_up();

// zelmor_main: the process entry; returns the exit status of the Stop that
// ended the run (0 normal end, 1 error stop, 2 internal fault).
int zelmor_main(int argc, char** argv, RunUntil until = RunUntil::End);
// guarded_run: runs body as zelmor_main runs the stages and returns the
// exit status of its end: a Stop's status (its text shown), 1 for a file
// that could not be written whole (io::WriteFailed, also from the units
// still open at a normal end, which are closed checked), or 2 with
// "ZELMOR: internal error: ..." on standard error for any other exception,
// such as an array index out of range.
int guarded_run(const std::function<void()>& body);

}  // namespace zl

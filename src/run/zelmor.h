// The main program: the fixed sequence of stages of a run, in three steps
// (prepare, estimate, report) that tests and benchmarks call too, so that
// the sequence is written once.
//
// Every step is a stage: it takes no arguments and works on the global
// state records, each stage it calls reading and writing the records its
// own header names.  A step ends the run by a Stop where the run ends there
// (a special run, a set-up-only run, a stage's error stop).
#pragma once

namespace zl {

// Where a run may end early: after the parameter file and model mapping,
// after the relationship and general inverses, after the recoding pass, or
// at its normal end.  The fuzz targets stop where the stage they exercise
// is done; the program itself always runs to End.
enum class RunUntil { ParFile, Inverses, Recoding, End };

// run_stages: prepare_run, estimate_run and report_run, or prepare_run up
// to until; it ends only by a Stop (status 0 at the early end).
void run_stages(RunUntil until = RunUntil::End);

// prepare_run: every stage before the estimation, in the order of a run:
// start_run, read_inputs, set_up_equations, order_equations and
// set_up_iterations.  An early until ends it (Stop with status 0) where
// read_inputs or set_up_equations reaches that point.
void prepare_run(RunUntil until = RunUntil::End);
// estimate_run: the estimation driver (get_estimates) at the prepared
// set-up; writes the estimates records, the likelihood cache, the
// solutions and the iterate files.
void estimate_run();
// report_run: "FixSolutions.out", the "RnSoln_" files, "Residuals.dat" and
// "SumEstimates.out"; ends the run (Stop with status 0).
[[noreturn]] void report_run();

// The parts of prepare_run, for callers that stop part-way or put a step of
// their own in between.  They run in this order.  A caller may set the run
// options by hand in place of start_run, lay down an order and factor
// pattern of its own in place of order_equations, and take the set-ups
// after it stage by stage where it needs them otherwise than a run does.
//
// start_run: limits, clocks and the log; the run options (runoptions: the
// "RunOptions" file, the parameter file's option lines, the command line
// given to set_command_line), "CurrentOptions".  A matrix inversion run
// ends here.
void start_run();
// read_inputs: the parameter file and the model (read_parfile,
// tweak_options, model2mudmap) and the special runs that need no data (a
// best point, part analyses, pooling, sampled AI matrices, a quadratic
// approximation, which end the run, or the penalty's target); the data
// file (order check, first pass or pre-processed scan) and the pedigree
// (reduction, list, pruning); the relationship inverses; the simulation
// and single-step runs.  Ends after the model mapping (ParFile) or the
// inverses (Inverses) where until says so.
void read_inputs(RunUntil until = RunUntil::End);
// set_up_equations: the check of the --sweet pairs, equation numbers, the
// recoded data files, "SumModel.out", the starting parameter vector
// (covs2parvec), the iterative-solution run, the least-squares check of the
// fixed effects.  Ends after the recoding (Recoding) where until says so.
void set_up_equations(RunUntil until = RunUntil::End);
// order_equations: on the sparse route the fill-reducing order with its
// symbolic factorisation ("adjacency.bin", "eqnsorder.bin",
// "symbfact.bin") and the recoded lists renumbered to it; then the end of
// the pre-analysis (a set-up-only run ends here).
void order_equations();
// set_up_iterations: the option tweaks that need the number of parameters
// (tweak_more), then set_up_evaluations.
void set_up_iterations();
// set_up_evaluations: the likelihood's work arrays (setup4like) and those
// of the route: on the sparse route the PX-EM set-up, setup4mmm, the SNP
// run, the BLUP-only and validation runs (which end the run), the check of
// the starting values and the penalised series; on the dense route
// setupdense, the dense BLUP run (which ends the run) and the PX-EM
// set-up; then the residual arrays (alloc_resids).
void set_up_evaluations();

// zelmor_main: the process entry; returns the exit status of the Stop that
// ended the run (0 normal end, 1 error stop, 2 internal fault).
int zelmor_main(int argc, char** argv, RunUntil until = RunUntil::End);

}  // namespace zl

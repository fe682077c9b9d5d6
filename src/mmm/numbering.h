// Steps of the ordering set-up that other stages also call on their own:
// the full-rank numbering of the equations, the capacity of the element
// store the structure is built in, the choice and the run of the fill-
// reducing ordering, and the search over option sets of the nested-
// dissection ordering.
//
// Stages: they read and write the records orders, numbers, px_lnklst,
// mmequations, linked_list (the graph) and stop the run on a failure.
#pragma once

#include <cstdint>
#include <string>

namespace zl {

// Capacity limits of the element store.
constexpr std::int64_t kMaxZhzStore = 789999999;      // every set-up
constexpr std::int64_t kMaxZhzLarge = 1579999998;     // set-ups with --setup lrg

// set_jeq: orders.jeq(1..neqns) = the full-rank row of each equation, 0
// for the equations fixed at zero (mmequations.ieqzero) and those set
// aside (snp_analyses.qtlskip, when skip_qtls); numbers.nsrow = the number
// of rows.  jeq is allocated by the first call.
void set_jeq();

// structure_route: the run options that shape the structure of the
// iterative run's equations ("--solvit" or "--s1step", then "--ampair" and
// "--sweet" with its count when set), as "MaxNonZeros" names its route.
std::string structure_route();

// mzhz_estimate: the capacity formula, in 64 bits and reduced to the cap
// of its case (sire models, solver-only runs, every other set-up); the
// value of "MaxNonZeros" in a solver-only run when it is a positive
// integer written for this run's route (structure_route; a file without a
// route is taken as given) (from_file, when given, says so).  A
// "MaxNonZeros" that is there but holds no positive integer (empty or
// damaged) or the count of another route is reported on the screen and in
// the log, and the formula is used.  Reads options, numbers,
// mmequations and geninverse.
std::int64_t mzhz_estimate(bool* from_file = nullptr);

// set_mzhz: the capacity of the element store: mzhz_estimate, then the
// keyboard choice (choose_zhz).  Returns true when the capacity was given
// (read from "MaxNonZeros" or at the keyboard) rather than estimated.
bool set_mzhz(std::int64_t& mzhz);

// choose_zhz: with --chooz, asks once per run for the capacity (0 keeps
// nn) and reuses the answer after a redo of the ordering.  A read error
// stops the run.
void choose_zhz(std::int64_t& nn);

// assign_order: the ordering method by the size of the model, unless the
// run options chose one (order_preset then true); starts the option search
// for order_type -3.
void assign_order(std::int32_t neqns, bool& order_preset);

// find_order: orders the graph of numbers.nsrow rows in linked_list
// (ifirst/ivcol, full symmetric lists) by the method of orders.order_type
// and stores orders.ivperm / invprm; nofsub gets the subscript count the
// minimum degree methods return.  The graph is consumed.  A kernel failure
// stops the run with a message.
void find_order(std::int64_t& nofsub);

// next_metis: the next option set of the search over nested-dissection
// options; kontinue false when the search is over.
void next_metis(bool& kontinue);

// check_amdopt: stops the run when --amdpre carries an option digit that
// selects no variant (anything but 0, 1 and 2).
void check_amdopt();

}  // namespace zl

/*
 * Turns a run option word into settings in the shared state records. set_defaults gives those
 * records their starting values and has to run before any word is applied, or it would wipe out
 * what the words have set. get_option tries kOptionRules from the top, and the first rule that
 * selects the word runs its handler, which sets flags and may read numbers from fixed columns of
 * the word, checked against the ranges below. Several handlers write the same fields, above all
 * search_type and the EM flags, so there the option given last wins.
 */
#include "run/optword.h"

#include <cmath>
#include <limits>

#include "io/fmt.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "state/datafile.h"
#include "state/datavecs.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/inversion_record.h"
#include "state/itsum.h"
#include "state/maximise.h"
#include "state/model_record.h"
#include "state/nrminverse_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/penalties.h"
#include "state/plpool.h"
#include "state/randasfix.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/simulation_record.h"
#include "state/runargs.h"
#include "state/singlestep_record.h"
#include "state/snp_analyses.h"
#include "state/socialeffects.h"
#include "state/solveits.h"
#include "state/sparse.h"
#include "state/weightedanal.h"

namespace zl::runoptions_detail {

namespace {

// ---- the ranges of the numbers options take --------------------------------
// Counts are 4-byte integers; a count of iterates, rounds or cycles below 1
// asks for no search at all.  A convergence criterion is a change in log L
// (or the spread of the simplex's function values) below which a search
// stops: 0 runs the search to its count of iterates, and above 1 it stops
// long before any maximum.  A step is relative to the parameters: at its
// largest, the first trial step moves a parameter by its own size.
constexpr std::int64_t kInt4 = 2147483647;
const CountRange kAiremlIts{"the number of AI-REML iterates", 1, kInt4};
const CountRange kEmRounds{"the number of EM rounds", 1, kInt4};
const CountRange kCycles{"the number of cycles", 1, kInt4};
const CountRange kSimplexIts{"the number of simplex iterates", 1, kInt4};
const CountRange kPowellIts{"the number of Powell iterates", 1, kInt4};
const RealRange kLogLCriterion{"the convergence criterion (change in log L)", 0.0, 1.0};
const RealRange kSimplexCriterion{"the convergence criterion (variance of the simplex's function values)", 0.0, 1.0};
// The closing true goes with ranges in which 0 itself is of no use, such as a step that would not
// move a parameter. The log L criterion above accepts 0 and leaves it off.
const RealRange kSimplexStep{"the initial step (relative to each parameter)", 0.0, 1.0, true};
// Powell's first trial step changes each parameter by 0.1 times the scale
// times its starting value: 10 moves it by its own size.
const RealRange kPowellScale{"the step scale", 0.0, 10.0, true};
// A criterion or zero 10^-n stays a positive normal double for n to 300.
const CountRange kSolveExponent{"the exponent n of the convergence criterion 10^-n", 1, 300};
const CountRange kZeroExponent{"the exponent n of the operational zero 10^-n", 1, 300};
const CountRange kReplicates{"the number of replicates", 1, kInt4};
// the summary of a sampling run needs a variance over the samples
const CountRange kSamples{"the number of samples", 2, kInt4};
// a subset has at most as many traits as an analysis
const CountRange kSubsetTraits{"the number of traits of a subset", 1, 42};
// a raise of the variances in percent; the run applies factors above 1 only
const RealRange kDiagRaise{"the raise of the variances in percent", 0.0, 100.0};
const RealRange kDensePercent{"the share of non-zero elements of a dense row in percent", 0.0, 100.0, true};
const RealRange kEigmin{"the smallest eigenvalue", 0.0, std::numeric_limits<double>::max(), true};
const CountRange kGenerations{"the number of generations", 1, kInt4};
const CountRange kRecords{"the number of records", 1, kInt4};
const CountRange kPairs{"the number of pairs of random effects", 1, 9};
const CountRange kAmdVariant{"the variant of \"--amdpre\"", 1, 2};
const CountRange kModification{"the modification of the AI matrix", 0, 4};
// the factor multiplies the shift of modes 1 and 2: 0 would leave an
// indefinite matrix unshifted
const RealRange kAimFactor{"the factor on the shift of the AI matrix", 0.0, 1000.0, true};
// The upper end is wide on purpose: get_metisopts deals with a large count itself and replaces
// anything above 20 by 14 with a message.
const CountRange kSeparators{"the number of separators", 1, kInt4};
const CountRange kDenseFactor{"the dense-node factor", 0, kInt4};
// Spans the whole 4-byte integer range, from -2147483648 up, because get_metisopts itself replaces
// a value outside 1 to 3 by 1 and says so.
const CountRange kMatching{"the matching type", -kInt4 - 1, kInt4};
const CountRange kRefinement{"the refinement type", 1, 2};

// ---- value readers --------------------------------------------------------

void pxai_default() {
  // Search type 6 with three EM rounds, used as the default and as the starting point of several
  // options. It sets pxai_set back to false, so a handler that acts on the user's request, such as
  // --pxai, has to raise that flag after this call and not before it.
  maximise.search_type = 6;
  options.emalgorithm = true;
  options.pxem = true;
  options.pxai = true;
  options.pxai_set = false;
  maximise.pxem_its = 3;
}

// Shared by --emalg and --pxem; n is the length of the name, 7 or 6, so the value starts in column
// n + 1. In "--pxem50,0.001" the comma is in column 9: columns 7 to 8 give 50 rounds and the rest
// gives the criterion 0.001. The flag pxem is not touched here, so the caller sets it to tell the
// two options apart.
void set_emalg(const Word& wd, int n) {
  maximise.search_type = 5;
  options.emalgorithm = true;
  options.pxai = false;
  options.pxai_set = true;
  if (wd.tl > n) {
    // findsym counts columns from 1, so 0 is free to mean that there is no comma and the whole
    // rest of the word is the number of rounds.
    int c = findsym(wd.w, kOptWordLen, ',');
    if (c == 0) {
      count_field(wd, n + 1, 40, kEmRounds, maximise.pxem_its);
    } else {
      count_field(wd, n + 1, c - 1, kEmRounds, maximise.pxem_its);
      real_field(wd, c + 1, 40, kLogLCriterion, maximise.emconv_like);
    }
  } else {
    // The bare option asks for a long search: 5000 rounds replace the three of pxai_default, while
    // emconv_like keeps its value.
    maximise.pxem_its = 5000;
  }
}

// Reads up to three values after a name of six characters: EM rounds, AI-REML iterates and the log
// L criterion. "--pxai5,20,0.001" has its commas in columns 8 and 11 and gives 5 rounds, 20
// iterates and 0.001. Values left off at the end keep what was set before, so pxai_default has to
// run ahead of this call.
void get_aiconv(const Word& wd) {
  if (wd.tl <= 6) return;
  int c1, c2;
  find2sym(wd.w, kOptWordLen, ',', ',', c1, c2);
  if (c1 == 0) {
    count_field(wd, 7, 40, kEmRounds, maximise.pxem_its);
  } else if (c2 == 0) {
    count_field(wd, 7, c1 - 1, kEmRounds, maximise.pxem_its);
    count_field(wd, c1 + 1, 40, kAiremlIts, maximise.aireml_its);
  } else {
    count_field(wd, 7, c1 - 1, kEmRounds, maximise.pxem_its);
    count_field(wd, c1 + 1, c2 - 1, kAiremlIts, maximise.aireml_its);
    real_field(wd, c2 + 1, 40, kLogLCriterion, maximise.aiconv_like);
  }
}

// Fills the eight Metis settings, then overwrites up to four from the word in the order
// separators, dense factor, matching and refinement. "--metis12,0,2" sets mo[7] = 12, mo[6] = 0
// and mo[1] = 2, and mo[3] keeps its 1. The indices count from 0, as do the option numbers in the
// messages.
void get_metisopts(const Word& wd) {
  auto& mo = orders.metis_opts;
  // The full set is written on each call, so values from an earlier --metis word do not carry over
  // into this one.
  mo = {3, 1, 2, 1, 0, 1, 0, 5};
  int ll = wd.tl;
  if (ll < 8) return;
  int c1, c2, c3;
  find3sym(wd.w, kOptWordLen, ',', ',', ',', c1, c2, c3);
  if (c1 == 0) {
    std::string a(fmt::strip(wd.cols(8, ll)));
    if (a == "all" || a == "ALL") {
      // Turns the order type 3 set by the table entry into -3, so the entry must set 3 before it
      // calls this function; the other way round the choice of "all" would be lost.
      orders.order_type = -3;
    } else {
      count_field(wd, 8, ll, kSeparators, mo[7]);
    }
  } else {
    count_field(wd, 8, c1 - 1, kSeparators, mo[7]);
    // Each field ends just before the next comma, or at the last used column ll when no further
    // comma follows.
    count_field(wd, c1 + 1, c2 > 0 ? c2 - 1 : ll, kDenseFactor, mo[6]);
    if (c2 > 0) count_field(wd, c2 + 1, c3 > 0 ? c3 - 1 : ll, kMatching, mo[1]);
    if (c3 > 0) count_field(wd, c3 + 1, ll, kRefinement, mo[3]);
  }
  // The correction comes after the fields are read, so that it covers both forms of the word: 20
  // is kept, while 21 becomes 14 and not 20.
  if (mo[7] > 20) {
    io::screen(fmt::free("Metis option(7) : No. graph separators too large" + fmt::count_field(mo[7], 4)));
    io::screen(fmt::free("     -> set to value = 14"));
    mo[7] = 14;
  }
  if (mo[1] < 1 || mo[1] > 3) {
    io::screen(fmt::free("Metis option(1) : Edge matching 0 invalid option" + fmt::count_field(mo[1], 4)));
    io::screen(fmt::free("     -> set to value = 1"));
    mo[1] = 1;
  }
}

// Clears the three flags only and leaves search_type as it is. --blup does not use this helper
// because it keeps emalgorithm switched on.
void switch_off_iterations() {
  options.emalgorithm = false;
  options.aireml = false;
  options.pxem = false;
}

// The criterion 10^-n of the iterative solvers, from columns from..40.
void set_solve_criterion(const Word& wd, int from, const char* label) {
  int n;
  // Without a number the function ends here, so both criteria stay as they were and nothing is
  // printed.
  if (!count_field(wd, from, 40, kSolveExponent, n)) return;
  solveits.c_conver = std::pow(10.0, -n);
  // The second criterion is the square of the first, so the two must change together: n = 8 gives
  // 1e-8 and 1e-16.
  solveits.d_conver = solveits.c_conver * solveits.c_conver;
  io::screen(fmt::free(std::string(label) + ": Convergence criterion set to", solveits.c_conver));
}

// ---- options with a longer value part -------------------------------------

void opt_solvit(const Word& wd) {
  // Cleared first, so the Gauss setting depends on this word alone and not on an earlier
  // --solvitgs. The name fills columns 1 to 8. In "--solvitgs8" columns 9 and 10 select gauss and
  // the exponent 8 is read from column 11; in "--solvit8" it is read from column 9.
  solveits.gauss = false;
  if (wd.tl <= 8) return;
  std::string a = wd.cols(9, 10);
  int from = 9;
  if (a == "gs" || a == "GS") {
    solveits.gauss = true;
    from = 11;
  }
  set_solve_criterion(wd, from, "SOLVIT");
}

// p is the last column used so far, which lets the exponent follow with or without a letter.
// "--s1stepb6" selects "diagblock" and reads 6 from column 10, giving 1e-6; "--s1step6" reads it
// from column 9 and keeps the pre-conditioner already set.
void opt_s1step(const Word& wd) {
  int p = 8;
  if (wd.tl > 8) {
    char c = wd.col(9);
    if (c == 'a' || c == 'A' || c == 'b' || c == 'B') {
      singlestep.how_precond = (c == 'a' || c == 'A') ? "diagonals" : "diagblock";
      p = 9;
      io::screen(fmt::free("S1STEP: Pre-conditioner set to " + singlestep.how_precond));
    }
  }
  set_solve_criterion(wd, p + 1, "S1STEP");
}

// Selects the inversion method from columns 6 to 8 and takes the file name from the argument after
// the option. The values set first hold when no method is recognised. The letters have to be all
// lower or all upper case: "--invRev" stays with "DXJ". Only the EIG form reads a number, so
// "--inveig0.001" sets eigmin to 0.001.
void opt_inv(const Word& wd) {
  options.invertonly = true;
  inversion.invmode = "DXJ";
  inversion.eigmin = 1e-6;
  inversion.matmode = "FULL";
  std::string m = wd.cols(6, 8);
  if (m == "rev" || m == "REV") {
    inversion.invmode = "REV";
  } else if (m == "EIG" || m == "eig") {
    inversion.invmode = "EIG";
    real_field(wd, 9, 40, kEigmin, inversion.eigmin);
  } else if (m == "SPA" || m == "spa") {
    inversion.invmode = "SPA";
    inversion.matmode = "SPAR";
  } else if (m == "LAP" || m == "lap") {
    inversion.invmode = "LAP";
  }
  // Relies on argpos still being the position of the option word itself, so that argpos + 1 is the
  // file name.
  std::string f = arg_word(runargs.argpos + 1);
  // The length is checked before the name is stored, so invinfile is not given a name beyond the
  // limit.
  if (f.size() > kFileNameLen) {
    errl_set(1, fmt::free("***** ERROR in run option : file name longer than 30 characters"));
    errl_set(2, fmt::free("File : \"" + f + "\""));
    write_errlines(1, 2, true);
  }
  filenames.invinfile = f;
  runargs.nomore = true;
}

void opt_maxgen(const Word& wd) {
  count_field(wd, 9, 40, kGenerations, nrminverse.maxgen);
  // Above 30 generations the arrays would take 2^maxgen entries each:
  // the largest allowed is used, and the message says so.
  int first = 2;
  if (nrminverse.maxgen > 30) {
    errl_set(1, fmt::free("Maximum for \"maxgen\" allowed is 30 - found", nrminverse.maxgen));
    nrminverse.maxgen = 30;
    first = 1;
  }
  errl_set(2, fmt::free("Maximum no. of generations for Tier's algorithm set to", nrminverse.maxgen));
  // The length follows from maxgen after the cut, not from the number typed: 10 generations give
  // 1024 + 24 = 1048 entries, and the largest allowed, 30, gives 1073741848.
  nrminverse.mglen = (std::int64_t{1} << nrminverse.maxgen) + 24;
  errl_set(3, fmt::free("-> resulting size of arrays to be allocated", nrminverse.mglen));
  write_errlines(first, 3, false);
}

// Selects search type 1 and drops the EM rounds. "--aireml30,0.001" has its comma in column 11 and
// gives 30 iterates and the criterion 0.001. The bare option returns before any number is read and
// keeps the count and criterion in force.
void opt_aireml(const Word& wd) {
  maximise.search_type = 1;
  options.pxai_set = true;
  options.emalgorithm = false;
  options.pxem = false;
  if (wd.tl <= 8) return;
  int c = findsym(wd.w, kOptWordLen, ',');
  if (c == 0) {
    count_field(wd, 9, 40, kAiremlIts, maximise.aireml_its);
  } else {
    count_field(wd, 9, c - 1, kAiremlIts, maximise.aireml_its);
    real_field(wd, c + 1, 40, kLogLCriterion, maximise.aiconv_like);
  }
}

// --modaim<m>: the modification of the AI matrix, 0 to 4.  --modaim2,<f>:
// modification 2 with its shift multiplied by f; the factor belongs to the
// shift of modification 2, so nothing but 2 stands before the comma.
void opt_modaim(const Word& wd) {
  // The bare option has eight characters and changes nothing, so the modification set earlier or
  // by default stays.
  if (wd.tl <= 8) return;
  int c = findsym(wd.w, kOptWordLen, ',');
  if (c == 0) {
    count_field(wd, 9, 40, kModification, maximise.modify_chol);
    return;
  }
  // Both "--modaim,0.5" and "--modaim2,0.5" pass this test and end with modification 2 and the
  // factor 0.5, whereas "--modaim1,0.5" is reported as out of range.
  const std::string before(fmt::strip(wd.cols(9, c - 1)));
  if (!before.empty() && before != "2")
    bad_range(wd, before, "nothing or 2 before the comma: a factor goes with modification 2");
  // A comma announces a factor, so a missing one is reported and not taken as the neutral factor
  // 1.
  if (!real_field(wd, c + 1, 40, kAimFactor, maximise.ff_aimfact))
    bad_value(wd, "", range_text(kAimFactor) + ", after the comma");
  maximise.modify_chol = 2;
  maximise.aim_factor = true;
}

// Sets each simplex value afresh before reading the word, so an earlier --simplex leaves nothing
// behind. The fields are iterates, criterion and step: "--simplex50,1e-6,0.1" has its commas in
// columns 12 and 17 and gives 50, 1e-6 and 0.1. A field can only be left off from the end, since
// its place between the commas tells its meaning.
void opt_simplex(const Word& wd) {
  maximise.search_type = 2;
  maximise.simplx_step = 0.2;
  maximise.simplx_its = kSimplexIterates;
  maximise.simplx_conv = 1e-7;
  options.pxai_set = true;
  options.pxem = false;
  options.emalgorithm = false;
  options.derfree_set = true;
  if (wd.tl <= 9) return;
  int c1, c2;
  find2sym(wd.w, kOptWordLen, ',', ',', c1, c2);
  if (c1 == 0) {
    count_field(wd, 10, 40, kSimplexIts, maximise.simplx_its);
  } else if (c2 == 0) {
    count_field(wd, 10, c1 - 1, kSimplexIts, maximise.simplx_its);
    real_field(wd, c1 + 1, 40, kSimplexCriterion, maximise.simplx_conv);
  } else {
    count_field(wd, 10, c1 - 1, kSimplexIts, maximise.simplx_its);
    real_field(wd, c1 + 1, c2 - 1, kSimplexCriterion, maximise.simplx_conv);
    real_field(wd, c2 + 1, 40, kSimplexStep, maximise.simplx_step);
  }
}

// Of the Powell values only the iterates and the step scale can be given; powell_fdiff and
// powell_conv are fixed here. "--powell200,5" gives 200 iterates and the scale 5, hence a first
// trial step of 0.1 * 5 = 0.5 times the starting value. The scale 0.2 set here makes that 0.02.
void opt_powell(const Word& wd) {
  maximise.search_type = 3;
  maximise.powell_scale = 0.2;
  maximise.powell_its = 0;
  options.pxem = false;
  options.emalgorithm = false;
  maximise.powell_fdiff = 0.0001;
  maximise.powell_conv = 0.5;
  options.derfree_set = true;
  options.pxai_set = true;
  if (wd.tl <= 8) return;
  int c = findsym(wd.w, kOptWordLen, ',');
  if (c == 0) {
    count_field(wd, 9, 40, kPowellIts, maximise.powell_its);
  } else {
    count_field(wd, 9, c - 1, kPowellIts, maximise.powell_its);
    real_field(wd, c + 1, 40, kPowellScale, maximise.powell_scale);
  }
}

// --nonly<n>: use only the first n records.  A count below 1 would leave
// no record at all, and text in its place would run the whole data unasked.
// Without any value the option is reported and ignored.
void opt_nonly(const Word& wd) {
  if (wd.tl <= 7) {
    io::screen(fmt::free("NONLY: failed to read INTEGER no. - option ignored"));
    return;
  }
  std::int64_t n = 0;
  count_field(wd, 8, 40, kRecords, n);
  datafile.nr_only = n;
  // Raised only after a value has been read, so the bare option leaves the whole data in use.
  options.nreconly = true;
}

void opt_zero(const Word& wd) {
  int n;
  if (!count_field(wd, 7, 40, kZeroExponent, n)) return;  // no number: nothing changes
  numbers.zero = std::pow(10.0, -n);
  // The three tolerances are derived from one another and rise by 100 each time, so they must be
  // set in this order. n = 8 gives 1e-8, 1e-6 and 1e-4.
  numbers.eigzer = 100.0 * numbers.zero;
  // The cap of 0.01 keeps a coarse zero from making small too large: n = 5 would give 0.1 and is
  // cut to 0.01. From n = 6 on the cap no longer changes the value.
  numbers.small = std::min(100.0 * numbers.eigzer, 0.01);
  io::screen(fmt::free("operational zero set to", numbers.zero));
}

// --sweet<n>: n pairs of random effects, one digit.  Without it, or with
// 0 (read as no pairs, not as a value out of range), the run stops with a
// text of its own.
void opt_sweet(const Word& wd) {
  int n = 0;
  // A plain 0 is kept away from count_field, whose range starts at 1, so that n stays 0 and the
  // message below is the one shown.
  if (fmt::strip(wd.cols(8, 40)) != "0") count_field(wd, 8, 40, kPairs, n);
  if (n < 1)
    zlm_stop_at({fmt::free("***** ERROR in run option \"" + wd.name + "\" : no. of pairs of random effects missing or 0"),
                 fmt::free("Option : \"" + wd.trimmed() + "\""),
                 fmt::free("... expected one digit from 1 to 9 after \"" + wd.name + "\", as in \"" + wd.name + "2\"")},
                "no sweet no.");
  numbers.isweet = n;
  options.sweetfa = true;
  options.solvitonly = true;
}

// --amd, or --amdpre with the variant 1 or 2 (1 without a digit).
void opt_amd(const Word& wd) {
  // order_type holds one choice among the orderings: 1 from --mmd, 2 from here, 3 or -3 from
  // --metis, and 0 when none was asked for. The last such option therefore replaces the earlier
  // ones.
  orders.order_type = 2;
  orders.iamdopt = 0;
  if (wd.tl < 6) return;
  std::string a = wd.cols(6, 8);
  if (a != "pre" && a != "PRE")
    bad_value(wd, std::string(fmt::strip(wd.cols(6, 40))), "nothing, or \"pre\" with the variant 1 or 2 (\"--amdpre2\")");
  // Set before the digit is read, so "--amdpre" keeps 1 and "--amdpre2" changes it to 2. A plain
  // "--amd" has returned above with 0.
  orders.iamdopt = 1;
  count_field(wd, 9, 40, kAmdVariant, orders.iamdopt);
}

}  // namespace

// Clears one list of flags, raises a second and then sets counts, criteria and codes record by
// record. The flags emalgorithm, pxem, pxai and pxai_set are in neither list, because pxai_default
// sets them near the end. A new flag that an option can raise or clear needs a place in one of the
// lists, so that its start does not depend on what was there before.
void set_defaults() {
  // check inputs: none.  set up: every option-controlled value.
  for (bool* f :
       {&options.verbose,       &options.verbose2,      &options.terse,         &options.details,
        &options.silent,        &options.quapponly,     &options.auxiliary,     &options.printsols,
        &options.accuracy,      &options.continew,      &options.selfing,       &options.legendre,
        &options.nologdiags,    &options.mmmposdef,     &options.wide_output,   &options.wider,
        &options.force_chol,    &options.simulonly,     &options.bestonly,      &options.print_times,
        &options.setup_only,    &options.bluponly,      &options.voran,         &options.pseudofix,
        &options.setuplrg,      &options.noprune,       &options.emai,          &options.invertonly,
        &options.solvitonly,    &options.s1step,        &options.pedpreproc,    &options.datpreproc,
        &options.weighted,      &options.sweetfa,       &options.recoded,       &options.optim_ai,
        &options.ampaired,      &options.repeatedtrue,
        &options.search_may,    &options.reconset,      &options.daredevil,     &options.canrreg,
        &options.override_invalid, &options.superai,    &options.limit_rrc,     &options.choosezhz,
        &options.runopar,       &options.readaipars,    &options.writemme,
        &options.reduce_peds,   &options.itsumcov,      &options.penpool,       &options.poolcovs,
        &options.minpar,        &options.bivarsplits,   &options.semipar,       &options.dense_mme,
        &options.fixvariances,  &options.quaasnrm,      &options.batchrun,      &options.fa_model,
        &options.clones,        &options.meuwissen,     &options.siremodel,     &options.penalize,
        &options.derfree_set,   &options.loglikeonly,   &options.aisample_only,
        &options.carry_tvar,    &options.snpout,        &options.snipit,        &options.socialint,
        &options.skiplsq,       &options.validateonly,  &options.nreconly})
    *f = false;
  // These are on unless an option turns them off, such as --nocent for ycenter or --old for
  // supernode.
  for (bool* f : {&options.strict_ai, &options.switch_ai, &options.aireml, &options.reconstruct,
                  &options.superainew, &options.allow_tweak, &options.ycenter, &options.supernode, &options.supernode2})
    *f = true;

  maximise.modify_chol = 2;
  // aim_factor is false and the factor 1.0, so the shift is left unscaled until --modaim gives a
  // factor.
  maximise.aim_factor = false;
  maximise.ff_aimfact = 1.0;
  maximise.aiconv_like = 0.0005;
  maximise.aiconv_norm = 0.0001;
  maximise.emconv_like = 0.000001;
  // The options take counts from 1 upwards, so the zeros here and in the next two lines mean that
  // no count has been given.
  maximise.aireml_its = 0;
  maximise.simplx_its = 0;
  maximise.powell_its = 0;
  maximise.ncycle = 1;
  estimates.reorder = true;
  // The array may not be allocated yet when the defaults are set; the fill is then skipped. The
  // handlers of --nologd and --logdia make the same test.
  if (estimates.logdiagonals.allocated()) estimates.logdiagonals.fill(0);
  orders.order_type = 0;
  orders.iamdopt = 0;
  orders.metis_opts.fill(0);
  residualvars.peq_model = residualvars.res_identity = residualvars.repeat_set = residualvars.repeat_rr0 = false;
  residualvars.repeat_resids = "XXXXXXX";
  weightedanal.prescale = weightedanal.useweights = weightedanal.scale2 = false;
  weightedanal.weigh_type = "XXXXXX";
  geneticgroups.ggrpeds = geneticgroups.gengroups = false;
  geneticgroups.gkrand = -1;
  geneticgroups.krndggrp = -1;
  geneticgroups.rr_ggroups = "XXXXX";
  penalties.singlepen = penalties.no_canon = penalties.force_check = penalties.best2phen = false;
  penalties.modifyrg = true;
  penalties.ipenlty = 0;
  pedigreelist.sexpredef = pedigreelist.inbrpredef = pedigreelist.dosage = false;
  socialeffects.kksocial = -1;
  socialeffects.dilset = false;
  datafile.dheadset = false;
  datafile.nr_only = 0;
  snp_analyses.qtleff.fill(0);
  snp_analyses.nqtl = 0;
  sparse.denseprop = 0.0;
  sparse.mmdense = 0;
  pxai_default();  // last but two, as the option defaults have always been applied
  solveits.diagsonly = false;
  datavecs.ndprint = 100000;
  randasfix.ggmatrix = false;
  simulation.truncate = false;
}

// One run option: its two name forms and what it does.  A word selects an
// option when it starts with one of its forms (or equals it, for a form
// marked whole); an option with a test is selected by the test instead.
struct OptName {
  // The comparison runs over the length of this text only, so whatever follows it in the word,
  // such as a number, is left for the handler to read.
  std::string_view text;
  bool whole = false;
};

// The handler is a plain function pointer, so the lambdas in the table can capture nothing and
// pass their results on through the shared records. When test is left null, the two names decide.
struct OptionRule {
  OptName lower, upper;
  void (*apply)(const Word& wd);
  bool (*test)(const Word& wd) = nullptr;
};

// The last command-line argument, when it is no option, names the
// parameter file.
bool names_parfile(const Word& wd) { return runargs.argpos == runargs.nargs && runargs.argpos > 0 && wd.col(1) != '-'; }

// The options in the order they are tried; the first one a word selects is
// applied, so the order decides between names that begin alike.
const OptionRule kOptionRules[] = {
    {{"-v"}, {"-V"},
     [](const Word& wd) {
       // -v and -t undo each other: verbose clears terse here, and terse clears both levels of
       // verbose below. The second level is asked for by the digit in column 3, as in "-v2".
       options.verbose = true;
       options.terse = false;
       if (wd.col(3) == '2') options.verbose2 = true;
     }},
    {{"-t"}, {"-T"},
     [](const Word&) {
       options.terse = true;
       options.verbose = options.verbose2 = false;
     }},
    {{"-c"}, {"-C"}, [](const Word&) { options.continew = true; }},
    {{"--best"}, {"--BEST"},
     [](const Word&) {
       // Also raises continew, so --best need not be combined with -c.
       options.bestonly = true;
       options.continew = true;
       runresults.serrors = false;
     }},
    {{"--readai"}, {"--READAI"},
     [](const Word&) {
       options.readaipars = true;
       runresults.serrors = true;
     }},
    {{"--snpout"}, {"--SNPOUT"}, [](const Word&) { options.snpout = true; }},
    {{"--snap"}, {"--SNAP"}, [](const Word&) { options.snipit = true; }},
    {{"--blup"}, {"--BLUP"},
     [](const Word&) {
       // emalgorithm stays on while aireml and pxem go off, which sets this option apart from
       // --solvit and --s1step, where all three are cleared.
       options.bluponly = true;
       options.emalgorithm = true;
       options.aireml = false;
       options.pxem = false;
     }},
    {{"--solvit"}, {"--SOLVIT"},
     [](const Word& wd) {
       options.solvitonly = true;
       switch_off_iterations();
       opt_solvit(wd);
     }},
    {{"--s1step"}, {"--S1STEP"},
     [](const Word& wd) {
       options.s1step = true;
       switch_off_iterations();
       options.solvitonly = true;
       // Undoes a --dense given earlier; one given later raises the flag again.
       options.dense_mme = false;
       opt_s1step(wd);
     }},
    {{"--like1"}, {"--LIKE1"},
     [](const Word&) {
       // Search type 0 with the EM flags off leaves no search method selected. pxai_set is raised
       // as well, as the options that choose a search do, and --valid makes the same settings.
       options.loglikeonly = true;
       maximise.search_type = 0;
       options.pxem = options.emalgorithm = false;
       options.pxai_set = true;
     }},
    {{"--valid"}, {"--VALID"},
     [](const Word&) {
       options.validateonly = true;
       maximise.search_type = 0;
       options.pxem = options.emalgorithm = false;
       options.pxai_set = true;
     }},
    {{"--mmeout"}, {"--MMEOUT"},
     [](const Word&) {
       options.solvitonly = true;
       switch_off_iterations();
       options.writemme = true;
       solveits.gauss = false;
     }},
    {{"--sweet"}, {"--SWEET"}, [](const Word& wd) { opt_sweet(wd); }},
    {{"--donly"}, {"--DONLY"},
     [](const Word&) {
       solveits.diagsonly = true;
       options.solvitonly = true;
     }},
    {{"--ampair"}, {"--AMPAIR"},
     [](const Word&) {
       options.ampaired = true;
       options.solvitonly = true;
     }},
    {{"--ppproc"}, {"--PPPROC"}, [](const Word&) { options.pedpreproc = true; }},
    {{"--dpproc"}, {"--DPPROC"}, [](const Word&) { options.datpreproc = true; }},
    {{"--recoded"}, {"--RECODED"}, [](const Word&) { options.recoded = true; }},
    {{"--simul"}, {"--SIMUL"},
     [](const Word& wd) {
       options.simulonly = true;
       simulation.seeds_set = false;
       // One replicate is set before the word is read, so the number after "--simul" may be left
       // off; "--simul20" asks for 20.
       simulation.nrepsim = 1;
       count_field(wd, 8, 40, kReplicates, simulation.nrepsim);
       options.simulform = false;
     }},
    {{"--setup"}, {"--SETUP"},
     [](const Word& wd) {
       options.setup_only = true;
       options.verbose = true;
       // "--setuplrg" has its three letters in columns 8 to 10. Other endings are passed over, and
       // the option still takes effect as plain --setup.
       std::string a = wd.cols(8, 10);
       if (a == "lrg" || a == "LRG") options.setuplrg = true;
     }},
    {{"--quapp"}, {"--QUAPP"}, [](const Word&) { options.quapponly = true; }},
    {{"--itsum"}, {"--ITSUM"},
     [](const Word& wd) {
       options.poolcovs = true;
       options.itsumcov = true;
       double n;
       // The percentage becomes a factor: "--itsum5" gives 1.0 + 0.01 * 5 = 1.05. n has no value
       // when real_field finds no number, so it is used only in the branch where the call
       // succeeded, and the factor is otherwise 1.0.
       itsum.itsum_diafact = real_field(wd, 8, 40, kDiagRaise, n) ? 1.0 + 0.01 * n : 1.0;
     }},
    {{"--pool"}, {"--POOL"},
     [](const Word&) {
       options.poolcovs = true;
       options.penpool = true;
       plpool.pseuped_set = false;
       options.emalgorithm = options.aireml = false;
       // Copies the tolerance as it stands at this moment. A --zero that is meant to affect
       // part_small therefore has to come before --pool on the command line.
       plpool.part_small = numbers.small;
       penalties.ptune = -1.0;
     }},
    {{"--sample"}, {"--SAMPLE"},
     [](const Word& wd) {
       options.aisample_only = true;
       // 10000 samples unless the word gives its own count, so the default has to be set before
       // count_field runs.
       simulation.nrepsim = 10000;
       count_field(wd, 9, 40, kSamples, simulation.nrepsim);
       options.singlemat = false;
       simulation.truncate = simulation.appendd = simulation.fudgeai = false;
       options.samplechols = true;
     }},
    {{"--subset"}, {"--SUBSET"},
     [](const Word& wd) {
       options.bivarsplits = true;
       // Pairs of traits are the default, and "--subset3" asks for subsets of three.
       model.subset_type = 2;
       count_field(wd, 9, 40, kSubsetTraits, model.subset_type);
     }},
    {{"--inv"}, {"--INV"}, [](const Word& wd) { opt_inv(wd); }},
    {{"--limit"}, {"--LIMIT"}, [](const Word&) { print_param_limits(); }},
    {{"--help"}, {"--HELP", true}, [](const Word&) { print_runopts(); }},
    {{"-d"}, {"-D"}, [](const Word&) { options.details = options.verbose = options.print_times = true; }},
    {{"-xj"}, {"-XJ"}, [](const Word&) { options.voran = true; }},
    {{"--dare"}, {"--DARE"}, [](const Word&) { options.daredevil = true; }},
    {{}, {},
     [](const Word& wd) {
       // The last command-line argument names the parameter file.
       std::string f = wd.trimmed();
       // The limit is checked on the name as typed, before an ending is added.
       if (f.size() > kFileNameLen) {
         errl_set(1, fmt::free("***** ERROR : parameter file name longer than 30 characters"));
         errl_set(2, fmt::free("File : \"" + f + "\""));
         write_errlines(1, 2, true);
       }
       int m = static_cast<int>(f.size());
       // "run1" becomes "run1.par", and a name that already ends in ".par" is kept. Only names
       // below 26 characters are extended, so the result has at most 29 and stays within the
       // limit; longer names are taken as typed. The max keeps the first column at 1 for names of
       // fewer than four characters.
       if (m < 26 && columns(f, std::max(m - 3, 1), m) != ".par") f += ".par";
       filenames.parfile = f;
     }, names_parfile},
    {{"--nocent"}, {"--NOCENT"}, [](const Word&) { options.ycenter = false; }},
    {{"--nologd"}, {"--NOLOGD"},
     [](const Word&) {
       if (estimates.logdiagonals.allocated()) estimates.logdiagonals.fill(0);
       options.nologdiags = true;
     }},
    {{"--logdia"}, {"--LOGDIA"},
     [](const Word&) {
       if (estimates.logdiagonals.allocated()) estimates.logdiagonals.fill(1);
     }},
    {{"--reorder"}, {"--REORDER"}, [](const Word&) { estimates.reorder = true; }},
    {{"--noreord"}, {"--NOREORD"}, [](const Word&) { estimates.reorder = false; }},
    {{"--reconst"}, {"--RECONST"}, [](const Word&) { options.reconstruct = options.reconset = true; }},
    {{"--norecon"}, {"--NORECON"},
     [](const Word&) {
       options.reconstruct = false;
       // reconset is raised by --reconst and --norecon alike, so it tells that a choice was made,
       // while reconstruct holds the choice.
       options.reconset = true;
     }},
    {{"--mmmpdst"}, {"--MMMPDST"}, [](const Word&) { options.mmmposdef = true; }},
    {{"--nommmpd"}, {"--NOMMMPD"}, [](const Word&) { options.mmmposdef = false; }},
    {{"--factdp"}, {"--FACTDP"},
     [](const Word& wd) {
       double v;
       // With a number the share is stored and shown; the bare option still takes effect, with 90
       // percent.
       if (real_field(wd, 9, 40, kDensePercent, v)) {
         sparse.denseprop = v;
         io::screen(fmt::free("denseprop =", v));
       } else {
         sparse.denseprop = 90.0;
       }
     }},
    {{"--old"}, {"--OLD"},
     [](const Word& wd) {
       // Each word switches off one flag: "--old2" clears supernode2 and "--old" clears supernode.
       // Clearing both takes both options.
       if (wd.tl > 5 && wd.col(6) == '2') {
         options.supernode2 = false;
       } else {
         options.supernode = false;
       }
     }},
    {{"--metis"}, {"--METIS"},
     [](const Word& wd) {
       // Set before the call, because get_metisopts may change it to -3.
       orders.order_type = 3;
       get_metisopts(wd);
     }},
    {{"--amd"}, {"--AMD"}, [](const Word& wd) { opt_amd(wd); }},
    {{"--mmd"}, {"--MMD"}, [](const Word&) { orders.order_type = 1; }},
    {{"--chooz"}, {"--CHOOZ"}, [](const Word&) { options.choosezhz = true; }},
    {{"--quaas"}, {"--QUAAS"}, [](const Word&) { options.quaasnrm = true; }},
    {{"--meuw"}, {"--MEUW"}, [](const Word&) { options.meuwissen = true; }},
    {{"--maxgen"}, {"--MAXGEN"}, [](const Word& wd) { opt_maxgen(wd); }},
    {{"--batch"}, {"--BATCH"}, [](const Word&) { options.batchrun = true; }},
    {{"--aireml"}, {"--AIREML"}, [](const Word& wd) { opt_aireml(wd); }},
    {{"--strictai"}, {"--STRICTAI"},
     [](const Word&) {
       // Leads to the same three settings as --optimai. In contrast --nooptai clears optim_ai,
       // keeps strict_ai on and leaves switch_ai alone.
       options.strict_ai = options.optim_ai = true;
       options.switch_ai = false;
     }},
    {{"--nostrict"}, {"--NOSTRICT"}, [](const Word&) { options.strict_ai = false; }},
    {{"--nooptai"}, {"--NOOPTAI"},
     [](const Word&) {
       options.optim_ai = false;
       options.strict_ai = true;
     }},
    {{"--optimai"}, {"--OPTIMAI"},
     [](const Word&) {
       options.optim_ai = options.strict_ai = true;
       options.switch_ai = false;
     }},
    {{"--modaim"}, {"--MODAIM"}, [](const Word& wd) { opt_modaim(wd); }},
    {{"--simplex"}, {"--SIMPLEX"}, [](const Word& wd) { opt_simplex(wd); }},
    {{"--powell"}, {"--POWELL"}, [](const Word& wd) { opt_powell(wd); }},
    {{"--pownew"}, {"--POWNEW"},
     [](const Word&) {
       options.pxem = options.emalgorithm = false;
       options.derfree_set = true;
       maximise.search_type = 4;
     }},
    {{"--emalg"}, {"--EMALG"},
     [](const Word& wd) {
       // The 7 is the length of "--emalg"; --pxem passes 6. The pxem flag is the difference that
       // remains between the two once set_emalg is done.
       set_emalg(wd, 7);
       options.pxem = false;
     }},
    {{"--pxem"}, {"--PXEM"},
     [](const Word& wd) {
       set_emalg(wd, 6);
       options.pxem = true;
     }},
    {{"--emai"}, {"--EMAI"},
     [](const Word& wd) {
       // The order matters: pxai_default clears pxai_set and raises pxem, so both are put right
       // after it, and get_aiconv comes last so that counts in the word replace the three default
       // EM rounds.
       pxai_default();
       options.pxai_set = true;
       options.pxem = false;
       options.emai = true;
       get_aiconv(wd);
     }},
    {{"--pxai"}, {"--PXAI"},
     [](const Word& wd) {
       pxai_default();
       options.pxai_set = true;
       get_aiconv(wd);
     }},
    {{"--good"}, {"--GOOD"},
     [](const Word&) {
       // Goes straight to AI-REML without EM rounds, and raises aireml in case an earlier option
       // such as --blup cleared it.
       maximise.search_type = 1;
       options.pxai_set = true;
       options.emalgorithm = options.pxem = false;
       options.aireml = true;
     }},
    {{"--bad"}, {"--BAD"},
     [](const Word&) {
       pxai_default();
       // Five EM rounds in place of the three of pxai_default. The AI-REML count is doubled from
       // its present value, so 30 given earlier becomes 60, and 0, meaning none given, stays 0.
       maximise.pxem_its = 5;
       // twice a count given before, kept within its 4-byte type
       maximise.aireml_its = maximise.aireml_its > kInt4 / 2 ? static_cast<int>(kInt4) : 2 * maximise.aireml_its;
     }},
    {{"--cycle"}, {"--CYCLE"},
     [](const Word& wd) {
       // The count for a bare "--cycle"; without the option ncycle keeps its default of 1.
       maximise.ncycle = 222;
       count_field(wd, 8, 40, kCycles, maximise.ncycle);
       options.pxai_set = true;
     }},
    {{"--force"}, {"--FORCE"}, [](const Word&) { penalties.force_check = true; }},
    {{"--self"}, {"--SELF"},
     [](const Word&) {
       options.selfing = options.meuwissen = true;
       io::screen(fmt::free("Pedigree checks switched off & Meuwissen inbreeding algorithm selected"));
     }},
    {{"--nopru"}, {"--NOPRU"}, [](const Word&) { options.noprune = true; }},
    {{"--nolsq"}, {"--NOLSQ"}, [](const Word&) { options.skiplsq = true; }},
    {{"--redped"}, {"--REDPED"}, [](const Word&) { options.reduce_peds = true; }},
    {{"--times"}, {"--TIMES"}, [](const Word&) { options.print_times = true; }},
    {{"--super"}, {"--SUPER"}, [](const Word&) { options.superai = true; }},
    {{"--wide"}, {"--WIDE"},
     [](const Word& wd) {
       options.wide_output = true;
       // The letter in column 7 makes the word "--wider", which has no entry of its own and is
       // handled here as a stronger form of --wide.
       if (wd.col(7) == 'r' || wd.col(7) == 'R') options.wider = true;
     }},
    {{"--sile"}, {"--SILE"}, [](const Word&) { options.silent = true; }},
    {{"--nonly"}, {"--NONLY"}, [](const Word& wd) { opt_nonly(wd); }},
    {{"--forchol"}, {"--FORCHOL"}, [](const Word&) { options.force_chol = true; }},
    {{"--zero"}, {"--ZERO"}, [](const Word& wd) { opt_zero(wd); }},
    {{"--norgmod"}, {"--NORGMOD"}, [](const Word&) { penalties.modifyrg = false; }},
    {{"--dense"}, {"--DENSE"}, [](const Word&) { options.dense_mme = true; }},
    {{"--solve", true}, {"--SOLVE", true},
     [](const Word&) {
       // Marked whole, so a longer word that starts with "--solve" does not select this entry. It
       // joins the dense equations of --dense with a run that only solves, and takes back --blup.
       options.dense_mme = options.solvitonly = true;
       options.bluponly = options.emalgorithm = false;
     }},
    {{"--lemon"}, {"--LEMON"}, [](const Word&) { print_lemon(); }},
};

// Lists the lower-case names in table order. The parameter file entry is left out because it is
// chosen by its test and has no name.
std::vector<std::string> option_names() {
  std::vector<std::string> names;
  for (const OptionRule& r : kOptionRules)
    if (!r.test) names.emplace_back(r.lower.text);
  return names;
}

// A whole name is compared with the trimmed word, as the word itself is held at 40 columns. The
// comparison heeds case, so a mixed form such as "--Blup" matches neither name.
bool begins_with(const Word& wd, const OptName& n) {
  return n.whole ? wd.trimmed() == n.text : wd.w.compare(0, n.text.size(), n.text) == 0;
}

bool selects(const OptionRule& r, const Word& wd) {
  // The test has to come first: the entry that has one carries empty names, and an empty name
  // would match the beginning of every word.
  if (r.test) return r.test(wd);
  return begins_with(wd, r.lower) || begins_with(wd, r.upper);
}

void get_option(const std::string& word, const std::string& source) {
  // set up: the 40-character word
  Word wd(word);
  wd.source = source;

  // compute: the first option the word selects is applied, knowing the
  // form of its name the word begins with
  for (const OptionRule& r : kOptionRules)
    if (selects(r, wd)) {
      // Keeps the form of the name that was typed, so that messages built from it, such as the one
      // in opt_sweet, show the user's own upper or lower case.
      if (!r.test) wd.name = std::string(begins_with(wd, r.lower) ? r.lower.text : r.upper.text);
      // The return after this call ensures that one word triggers one handler, even if a later
      // entry would match it too.
      r.apply(wd);
      return;
    }

  // write: an unknown word is reported and ignored
  io::screen(fmt::free("option not recognised", wd.trimmed()));
  log_line(fmt::free(" --> option not recognised: " + wd.trimmed()));
}

}  // namespace zl::runoptions_detail

#include "parfile/readparfile.h"

#include <algorithm>

#include "io/fmt.h"
#include "io/units.h"
#include "parfile/blocks.h"
#include "parfile/parreader.h"
#include "base/zlmroutines.h"
#include "state/datafile.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/randasfix.h"
#include "state/residualvars_record.h"
#include "state/usrdefcovs.h"

namespace zl {

namespace parfile {

void readpar_init(ParReader& r) {
  // set up: reader flags and counters
  r.analysis_set = r.model_set = r.data_spec = r.dat_grouped = false;
  r.nrm_set = r.resid_set = r.rand_fitted = r.kkfit_set = r.traits_set = false;
  r.print_curline = true;
  r.nline = 0;
  r.mtr = 0;

  // set up: the records the reader fills
  options.pedigrees = options.comment = options.nestedcov = options.equal_model = false;
  options.principal = options.randreg = options.sigam = options.startfile = false;
  penalties.no_canon = penalties.kulleib = penalties.limitlogl = false;
  penalties.lrange_set = penalties.splitpen = false;
  penalties.no_unpen = penalties.read_pentarget = true;
  penalties.ptune = -1.0;
  penalties.penliklim = 1000.0;
  residualvars.krndpeq = -99;
  model.varset.fill(0);
  model.iqrun.fill(0);
  model.jqrun.fill(0);
  numbers.nq = numbers.krand = numbers.mmeta = numbers.nq_repeats = numbers.nq_single = 0;
  mmequations.naddzer = 0;
  usrdefcovs.naddsigs = usrdefcovs.naddgps = 0;
  randasfix.npsfix = 0;
  geneticgroups.nggroups = 0;
}

namespace {

// COMMENT line: the text after the keyword goes into output headers.
void comment_line(ParReader& r) {
  // compute
  int k = 0;
  r.last_char(1, k);
  model.commentline = cut(fmt::strip(r.cols(k + 1, kLineLen)), 75);
  options.comment = true;
}

// STARTING VALUES line: names a file of starting values, which no stage
// reads: a run that continues from its best point ("-c") takes its values
// from "BestPoint", and its VARIANCE blocks then give none.  Any other run
// would start from covariance matrices of zeros, so the line stops it,
// saying what to do instead.
void starting_values_line(ParReader& r) {
  // compute
  r.i2 = 4;
  r.next_var();
  // "STARTING VALUES file", as the manual writes it, or "STARTING file"
  if (upper(r.item()) == "VALUES") r.next_var();
  filenames.stvalfile = r.file_name();
  r.line_ends("after the name of the file of starting values");
  if (options.verbose) io::screen("  Read starting values from :\"" + filenames.stvalfile + "\"");
  // check inputs
  if (!options.continew) {
    errl_set(1, fmt::free("***** ERROR reading parameter file : Starting values file not read: give the values or "
                          "continue a run (-c)"));
    errl_set(2, fmt::free(" ... the file \"" + filenames.stvalfile + "\" is not read: leave this line out and give the "
                          "values of each matrix on the lines after its VARIANCE line,"));
    errl_set(3, fmt::free("     or continue an earlier run of this model from its \"BestPoint\" with -c (the VARIANCE "
                          "blocks then need no values)"));
    write_errlines(1, 3, true);
  }
  options.startfile = true;
}

// Completeness and consistency of what was read (unless a minimal file
// for pooling is read).  Every failure ends the run.
void final_checks(ParReader& r) {
  // check inputs: the essential parts
  if (!r.analysis_set) io::screen(fmt::free("Type of analysis not given"));
  if (!r.data_spec) io::screen(fmt::free("Data file not fully specified"));
  if (!r.model_set) io::screen(fmt::free("Model of analysis not fully specified"));
  if (!r.traits_set) io::screen(fmt::free("Not enough traits specified"));
  r.print_curline = false;
  if (!r.analysis_set || !r.data_spec || !r.model_set || !r.traits_set)
    r.rdpar_err("Missing essential information !!!");
  // A DATA block read before the ANALYSIS line could not check its traits.
  for (int q = numbers.nq + 1; q <= kMaxTraits; ++q)
    if (datafile.ndatcol(q) > 0)
      r.rdpar_err("Data columns given for trait no. " + std::to_string(q) + " - above no. of traits");
  // Without a residual matrix every later stage would work on zeros.
  if (!r.resid_set) r.rdpar_err("No residual covariance matrix given !");

  // check inputs: covariance matrices and relationship matrices
  if (numbers.krand < 1 && r.rand_fitted) r.rdpar_err("No covariance components given !");
  if (options.pedigrees && !r.nrm_set) r.rdpar_err("Pedigree file but no NRM");
  if (r.nrm_set && !options.pedigrees) r.rdpar_err("NRM but no pedigree file");
  for (int q = 1; q <= numbers.nq; ++q)
    for (int i = 1; i <= numbers.nrand(q); ++i)
      if (!model.varset(i, q)) {
        io::screen(fmt::free("No covariance matrix for random effect given in MODEL: \"" + model.random(i, q) +
                             "\" ??"));
        r.rdpar_err("Missing covariance matrix");
      }
  check_caneig_matrices();
}

}  // namespace

}  // namespace parfile

void read_parfile() {
  using namespace parfile;
  ParReader r;

  // set up
  readpar_init(r);
  if (!r.open(filenames.parfile)) {
    errl_set(1, fmt::free("Can not open parameter file !"));
    errl_set(2, fmt::free("... tried to open \"" + std::string(fmt::trim(filenames.parfile)) + "\" but failed !"));
    write_errlines(1, 2, true);
  }
  if (options.verbose)
    io::screen(fmt::free("Parameter file opened : \"" + std::string(fmt::trim(filenames.parfile)) + "\""));

  // compute: one top-level line after another, the first keyword match wins
  struct Keyword {
    const char* key;
    void (*handler)(ParReader&);
  };
  static const Keyword table[] = {
      {"RUN", [](ParReader&) {}},  // run options, read before
      {"COM", comment_line},
      {"DAT", data_line},
      {"PED", pedigree_line},
      {"STA", starting_values_line},
      {"ANA", analysis_line},
      {"MOD", model_block},
      {"VAR", var_block},
      {"ZER", zerout_block},
      {"PSE", pseudofix_block},
      {"TOT", [](ParReader&) {}},
      {"SE+", seplus_block},
  };
  for (;;) {
    r.capital = true;
    r.blockmode = false;
    if (r.get_pline() != 0) break;
    const bool after_values = r.values_ended;
    r.values_ended = false;
    std::string key = r.cols(1, 3);
    const Keyword* hit = nullptr;
    for (const auto& k : table)
      if (key == k.key) {
        hit = &k;
        break;
      }
    if (hit) {
      hit->handler(r);
    } else if (key == "FIX" && (r.cols(5, 6) == "AR" || r.cols(5, 6) == "ar")) {
      fixvar_block(r);
    } else if (key == "POO") {
      get_poolopts(r);
    } else if (key == "SPE" && upper(r.cols(1, 7)) == "SPECIAL") {
      special_block(r);
    } else {
      if (after_values) values_beyond(r);
      r.rdpar_err("Invalid descriptor !");
    }
  }

  // check inputs: after the end of the file
  r.close();
  if (options.verbose) {
    io::screen("");
    io::screen(" End of parameter file reached :" + fmt::I(r.nline, 4) + " lines read");
  }
  if (!options.minpar) final_checks(r);

  // write: defaults that depend on the whole file
  if (!fixparameters.fix_ivarno.allocated()) {
    int rows = -1;
    if (model.kkfit.allocated())
      for (std::int64_t k = model.kkfit.lo(); k <= model.kkfit.hi(); ++k) rows = std::max(rows, model.kkfit(k));
    fixparameters.fix_ivarno.alloc("fixivarn", 0, rows, 0, numbers.krand, 0);
  }
  if (!(options.bluponly || options.writemme || options.simulonly || options.solvitonly || options.socialint)) {
    // Matrices beyond the run options' table take the setting of its last one.
    auto& ld = estimates.logdiagonals;
    if (!ld.allocated()) ld.alloc("logdiag", 0, 7, 0);
    if (numbers.krand > ld.hi()) ld.grow(numbers.krand, ld(ld.hi()));
    // A diagonal matrix is estimated on the logarithms of its standard
    // deviations, which keep its variances positive.  It stays a matrix
    // at full rank: the run is no reduced-rank analysis, whose equations
    // would hold standardised values of every effect.
    for (int k = 1; k <= numbers.krand; ++k)
      if (model.diagonal(k) && !options.nologdiags) ld(k) = 1;
  }
}

}  // namespace zl

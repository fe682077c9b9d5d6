// Mapping of the model onto the data file: every name of the model (traits,
// subjects, fixed, extra and random effects, covariable terms, control
// variables and special columns) becomes a data column number; covariable
// and random-regression terms are decoded; every covariance matrix is tied
// to the random effects it belongs to, trait by trait.
// The steps live in modelcolumns, modelrandom and modelmatrices
// (modelmap.h); this file holds the stage and the helpers they share.
#include "data/model.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "io/fmt.h"
#include "io/freeread.h"
#include "base/zlmroutines.h"
#include "data/firstpass.h"
#include "data/modelmap.h"
#include "state/datafile.h"
#include "state/geneticgroups.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"

namespace zl {

namespace model2mudmap_detail {

// ---- small text helpers --------------------------------------------------------

std::string part(std::string_view s, int i, int j) { return fmt::trimmed(columns(s, i, j)); }

char char_at(std::string_view s, int i) {
  return (i >= 1 && i <= static_cast<int>(s.size())) ? s[static_cast<std::size_t>(i - 1)] : ' ';
}

bool same(std::string_view a, std::string_view b) { return fmt::trim(a) == fmt::trim(b); }

std::string upper3(std::string s) {
  capitalise(s, 3);
  return s;
}

bool genetic(const std::string& opt) { return opt == "NRM" || opt == "SEX"; }

// ---- errors ----------------------------------------------------------------------

[[noreturn]] void model_error(int n) {
  errl_set(1, fmt::free("***** ERROR  mapping model to data file *****"));
  errl_set(n + 2, fmt::free("Please check the parameter file - something is not quite right!"));
  write_errlines(1, n + 2, true);
  throw Stop{1, ""};  // not reached
}

[[noreturn]] void model_error1(const std::string& line) {
  errl_set(2, fmt::free(line));
  model_error(1);
}

// ---- column lookup -----------------------------------------------------------------

void datposition(std::string_view aa, int iq1, int iq2, int& icol, int& iq) {
  // compute
  if (geneticgroups.gengroups && same(aa, geneticgroups.rr_ggroups)) {
    icol = -9;
    iq = 1;
    return;
  }
  for (int i = iq1; i <= iq2; ++i)
    for (int j = 1; j <= datafile.ndatcol(i); ++j)
      if (same(aa, datafile.colname(j, i))) {
        icol = j;
        iq = i;
        return;
      }
  // write
  errl_set(2, fmt::free("Variable in MODEL not found in DATA : " + fmt::quoted_trimmed(aa)));
  errl_set(3, fmt::free("Trait no.", iq1, iq2));
  model_error(2);
}

std::int64_t level_check(int c, int q, std::string_view name, bool blank_before_q) {
  std::int64_t kk = c >= 1 ? datafile.mlevels(c, q) : geneticgroups.nggroups;
  if (kk < 1)
    model_error1("No max. no. of levels specified for " + fmt::quoted_trimmed(name) + (blank_before_q ? " ?" : "?"));
  return kk;
}

int spline_degree(char& cc) {
  if (cc == '0') return 0;
  if (cc >= 'a' && cc <= 'z') cc = static_cast<char>(cc - 'a' + 'A');
  if (cc == 'L') return 1;
  if (cc == 'Q') return 2;
  if (cc == 'C') return 3;
  model_error1("Invalid option for degree of spline \"" + std::string(1, cc) + "\"");
}

bool read_count(const std::string& text, int& k) {
  io::FreeItems items(text);
  std::string_view tok, extra;
  return items.next(tok) && io::parse_int(tok, k) && !items.next(extra);
}

int kq = 1;

// ---- the pre-processed routes ---------------------------------------------------------

// check_preprocessed: what the pre-processed files cannot say stops the run
// before the data are read.  A pre-processed data file (--dpproc) codes
// the level of every effect by its running number.  An animal's running
// number is its line in a pre-processed pedigree file (--ppproc); beside
// a pedigree file of identities the running numbers are made by the run,
// through the reduction and pruning of the pedigree, so no data file can
// hold them.  An interaction's code (A times the levels of A, plus B) is no
// running number either.  A pre-processed pedigree line holds an animal,
// two parents, its inbreeding and its Mendelian-sampling variance: no
// sex, which X-linked relationships and dosage compensation need, and no
// maternal grand-dam.
void check_preprocessed() {
  // set up
  auto refuse = [](const std::string& what, const std::string& why, const std::string& todo) {
    zlm_stop_lines({fmt::free(what + " - not available"), fmt::free(" ... " + why), fmt::free(" ... " + todo)});
  };
  const std::string data = "Pre-processed data (--dpproc) ", ped = "Pre-processed pedigree (--ppproc) ";

  // compute: animals coded by lines of a pre-processed pedigree
  for (int k = 1; k <= numbers.krand && options.datpreproc && !options.pedpreproc; ++k)
    if (genetic(model.kovrnd(k)))
      refuse(data + "with a pedigree file of identities",
             "the data code the animals of " + fmt::quoted_trimmed(model.krandom(k)) + " (" +
                 fmt::trimmed(model.kovrnd(k)) + ") by their running numbers, the lines of a pre-processed pedigree file",
             "give the pedigree file pre-processed too (--ppproc, manual section 4.1), or run without --dpproc");

  // compute: no interactions
  for (int q = 1; q <= numbers.nq && options.datpreproc; ++q)
    for (int i = 1; i <= numbers.nfix(q); ++i)
      if (mudmap.fx_interact(i, q))
        refuse(data + "with the interaction " + fmt::quoted_trimmed(model.fixed(i, q)),
               "the code of an interaction, the first code times its levels plus the second, is no running number",
               "give the interaction a column of its own, its levels coded 1, 2, 3, ..., and fit that");

  // compute: what a pre-processed pedigree line holds
  if (!options.pedpreproc) return;
  const std::string todo = "give the pedigree file of identities, and run without --ppproc";
  for (int k = 1; k <= numbers.krand; ++k)
    if (cov_option(model.kovrnd(k)) == CovOption::Sex)
      refuse(ped + "with the X-linked effect " + fmt::quoted_trimmed(model.krandom(k)) + " (SEX)",
             "its lines hold no sexes, which X-linked relationships need", todo);
  if (pedigreelist.dosage)
    refuse(ped + "with a dosage compensation factor (+SEX)", "its lines hold no sexes, which the factor scales by", todo);
  if (options.siremgd)
    refuse(ped + "with SIRE+MGD", "its lines hold a sire and a maternal grandsire, no maternal grand-dam", todo);
}

// check_sire_dosage: a sire model's relationship inverse is that of the
// sires and their maternal grandsires, built from the autosomal rules
// alone: an X-linked effect would take it in place of X, and a negative
// dosage factor would leave it unscaled, so both stop the run.
void check_sire_dosage() {
  if (!options.siremodel) return;
  const std::string todo = "fit the model as an animal model (PEDIGREE line without SIRE)";
  for (int k = 1; k <= numbers.krand; ++k)
    if (cov_option(model.kovrnd(k)) == CovOption::Sex)
      zlm_stop_lines({fmt::free("Sire model (PEDIGREE ... SIRE) with the X-linked effect " +
                                fmt::quoted_trimmed(model.krandom(k)) + " (SEX) - not available"),
                      fmt::free(" ... the sire model's relationship inverse holds no X-linked relationships"),
                      fmt::free(" ... " + todo)});
  if (pedigreelist.dose_ainv)
    zlm_stop_lines({fmt::free("Sire model (PEDIGREE ... SIRE) with a negative dosage compensation factor (+SEX-) - "
                              "not available"),
                    fmt::free(" ... the sire model's relationship inverse is not scaled by it"),
                    fmt::free(" ... " + todo + ", or give no factor")});
}

}  // namespace model2mudmap_detail

// model2mudmap: maps every name of the model onto the data-file columns
// and fills mudmap, the level maxima of levels and the index arrays of the
// random effects in model.  Reads no data.  Any name that cannot be
// placed ends the run with a message naming the term.
void model2mudmap() {
  using namespace model2mudmap_detail;
  map_sizes_and_arrays();
  check_group_traits();
  map_traits_and_subjects();
  map_fixed_effects();
  map_special_columns();
  map_extra_effects();
  map_covariables();
  map_random_effects();
  map_matrices();
  check_preprocessed();
  check_sire_dosage();
}

std::int64_t levels_allowed(int kind, int i, int q) {
  // set up: the number a column of a trait is given (-1 none)
  auto given = [](int col, int t) -> std::int64_t { return col >= 1 ? std::max(datafile.mlevels(col, t), 0) : 0; };
  std::int64_t n = 0;
  // compute
  switch (kind) {
    case 3:
      for (int t = 1; t <= numbers.nq; ++t)
        if (i <= numbers.nmeta(t)) n = std::max(n, given(mudmap.mm_dcolno(i, t), t));
      break;
    case 4:
      n = given(mudmap.fx_dcolno(i, q), q);
      if (mudmap.fx_interact(i, q)) n *= given(mudmap.fx_dcolno2(i, q), q);
      break;
    case 5:
      for (int t = 1; t <= numbers.nq; ++t)
        for (int j = 1; j <= numbers.nrand(t); ++j)
          if (firstpass::random_no(j, t) == i) n = std::max(n, given(mudmap.rn_dcolno(j, t), t));
      break;
    case 6:
      n = given(mudmap.ex_dcolno(i, q), q);
      break;
    case 8:
      n = given(mudmap.peq_dcolno(q), q);
      break;
    default:
      break;
  }
  return n;
}

}  // namespace zl

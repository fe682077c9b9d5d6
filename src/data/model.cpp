// Mapping of the model onto the data file: every name of the model (traits,
// subjects, fixed, extra and random effects, covariable terms, control
// variables and special columns) becomes a data column number; covariable
// and random-regression terms are decoded; every covariance matrix is tied
// to the random effects it belongs to, trait by trait.
// The steps live in modelcolumns, modelrandom and modelmatrices
// (modelmap.h); this file holds the stage and the helpers they share.
#include "data/model.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "io/fmt.h"
#include "io/freeread.h"
#include "base/zlmroutines.h"
#include "data/modelmap.h"
#include "state/datafile.h"
#include "state/geneticgroups.h"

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
}

}  // namespace zl

#include "recode/splines.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "data/codeset.h"
#include "data/datapass.h"
#include "data/datareader.h"
#include "io/fmt.h"
#include "base/zlmroutines.h"
#include "state/covmeans.h"
#include "state/datafile.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"

namespace zl {

namespace collect_covalues_detail {

// The nearest whole number, halves away from zero, as a 4-byte code; a
// value beyond the range of such codes stops the run.
std::int32_t nint_code(double x, int i, int q) {
  if (std::fabs(x) < 2147483647.5) return static_cast<std::int32_t>(std::lround(x));
  errl_set(1, fmt::free("Covariable value out of range for integer codes : " +
                            std::string(fmt::trim(model.covar(i, q))),
                        x));
  data_err(2, datafile.ndatrec - 1, 1);
}

std::int64_t nint_wide(double x) { return static_cast<std::int64_t>(std::llround(x)); }

}  // namespace collect_covalues_detail

void collect_covalues(DataPass& pass) {
  using namespace collect_covalues_detail;
  // check inputs
  int nq = numbers.nq, mcov = numbers.mcov;
  if (mcov < 1) return;

  // set up: a list may hold as many codes as the widest rounded range, plus 2
  std::int64_t m = std::numeric_limits<std::int64_t>::min();
  for (int q = 1; q <= nq; ++q)
    for (int i = 1; i <= numbers.ncov(q); ++i)
      m = std::max(m, nint_wide(means.cv_max(i, q)) - nint_wide(means.cv_min(i, q)));
  m = m == std::numeric_limits<std::int64_t>::min() ? 2 : m + 2;
  covmeans.cv_capacity = m;
  covmeans.cv_nlev.alloc("cv_nlev", 1, mcov, 1, nq, 0);
  covmeans.cv_codes.alloc("cv_codes", 1, mcov, 1, nq);
  std::vector<CodeSet> sets(static_cast<std::size_t>(mcov) * static_cast<std::size_t>(nq));
  auto set_of = [&](int i, int q) -> CodeSet& {
    return sets[static_cast<std::size_t>(q - 1) * static_cast<std::size_t>(mcov) + static_cast<std::size_t>(i - 1)];
  };
  DataRecord rec;

  // compute
  pass.rewind();
  while (pass.next(rec)) {
    const int q = rec.trait;
    for (int i = 1; i <= numbers.ncov(q); ++i) {
      double x = rec(mudmap.cv_dcolno(i, q));
      if (x == 0.0 && datafile.zerocov(i, q) == ZeroCov::Ign) continue;
      CodeSet& s = set_of(i, q);
      if (s.insert(nint_code(x, i, q)) && s.size() > m) {
        errl_set(1, fmt::free("cov_codes too small ", s.size(), m));
        write_errlines(1, 1, true);
      }
    }
  }

  // write
  for (int q = 1; q <= nq; ++q)
    for (int i = 1; i <= mcov; ++i) {
      CodeSet& s = set_of(i, q);
      covmeans.cv_nlev(i, q) = static_cast<int>(s.size());
      s.finish(covmeans.cv_codes(i, q), "cv_codes");
    }
}

// Not built yet: the run stops here with the work-in-progress report.
void setup_bsplines() { zlm_notyet(); }

void setup_usrfuncs(int mreg) { zlm_notyet(); }

}  // namespace zl

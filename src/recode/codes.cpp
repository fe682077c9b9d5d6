#include "recode/codes.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "io/fmt.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/errorlines.h"
#include "state/fixparameters.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"

namespace zl {

std::int32_t find_code(std::int32_t icode, std::int64_t nlev, const std::int32_t* codes) {
  // check inputs
  if (options.datpreproc) return icode;
  if (nlev <= 0 || codes == nullptr) return 0;

  // compute: bisection over the half-open range [k1, k2); an empty range
  // means the code is absent, wherever it falls
  std::int64_t k1 = 0, k2 = nlev;
  while (k1 < k2) {
    std::int64_t kk = k1 + (k2 - k1) / 2;
    if (codes[kk] < icode) {
      k1 = kk + 1;
    } else if (codes[kk] > icode) {
      k2 = kk;
    } else {
      return static_cast<std::int32_t>(kk + 1);
    }
  }
  return 0;
}

std::int32_t control_level(std::int32_t icode, int i) {
  const std::int64_t n = levels.mm_nlev(i, 1);
  const CodeList& codes = levels.mm_codes(i, 1);
  if (!options.datpreproc || n < 1) return find_code(icode, n, codes);
  const std::int64_t lev = static_cast<std::int64_t>(icode) - codes(1) + 1;
  return lev >= 1 && lev <= n ? static_cast<std::int32_t>(lev) : 0;
}

void not_found(std::int64_t icode, int ieff, int iq, int kk, std::int64_t nlev) {
  // set up: the effect's name by its kind
  std::string what, name;
  switch (kk) {
    case 1:
      what = "random effect";
      name = model.random(ieff, iq);
      break;
    case 2:
      what = "fixed effect";
      name = model.fixed(ieff, iq);
      break;
    case 3:
      what = "extra effect";
      name = model.extra(ieff, iq);
      break;
    case 4:
      what = "RR control variable";
      name = model.rricontrol(ieff, iq);
      break;
    default:
      break;
  }

  // write
  errl_set(1, fmt::free("***** Error : Routine \"find_code\" "));
  if (!what.empty())
    errl_set(2, fmt::free("      Could not find code for " + what + " \"" + std::string(fmt::trim(name)) + "\"", ieff));
  errl_set(3, fmt::free("      Code in data file =", icode));
  errl_set(4, fmt::free("      No. of levels     =", nlev));
  write_errlines(1, 4, true);
  throw Stop{1, ""};  // not reached
}

namespace {

// The subject's list is full: report and stop.
[[noreturn]] void check_jvec_failed(std::int32_t nr, std::int32_t icode, int ll) {
  auto& jv = datavecs.jvec;
  io::screen(fmt::free(nr, jv.size(), "  jvec too small", ll));
  std::string l = fmt::free(icode);
  for (std::int64_t k = jv.lo(); k <= jv.hi(); ++k) l += " " + fmt::free_item(jv(k));
  io::screen(l);
  stopzelmor();
}

}  // namespace

void add_code(std::int32_t icode, std::int32_t& nr) {
  // compute: append above the last entry (the usual case), else insert
  // at the place bisection finds
  auto& jv = datavecs.jvec;
  std::int32_t* v = jv.data();
  if (nr == 0 || icode > v[nr - 1]) {
    if (nr + 1 > jv.size()) check_jvec_failed(nr + 1, icode, 2);
    v[nr++] = icode;
    return;
  }
  std::int32_t* pos = std::lower_bound(v, v + nr, icode);
  if (*pos == icode) return;
  if (nr + 1 > jv.size()) check_jvec_failed(nr + 1, icode, 1);
  std::memmove(pos + 1, pos, static_cast<std::size_t>(v + nr - pos) * sizeof(std::int32_t));
  *pos = icode;
  ++nr;
}

void new_code(std::int32_t& icode, std::int32_t nr) {
  // check inputs
  if (icode == -9) return;
  if (icode < 1) {
    io::screen(fmt::free("Error NEW_CODE: Code < 1 ", icode));
    stopzelmor();
  }

  // compute
  const std::int32_t* v = datavecs.jvec.data();
  const std::int32_t* pos = std::lower_bound(v, v + nr, icode);
  if (pos != v + nr && *pos == icode) {
    icode = static_cast<std::int32_t>(pos - v + 1);
    return;
  }
  io::screen(fmt::free("icode", icode));
  std::string l = fmt::free("jvec");
  for (std::int32_t k = 0; k < nr; ++k) l += " " + fmt::free_item(v[k]);
  io::screen(l);
  io::screen(fmt::free("error: code not found ! "));
  zlm_stop("routine \"new_code\"");
}

bool residual_identity() {
  const auto& fp = fixparameters;
  return fp.fix_ivarno.allocated() && fp.fix_ivarno.size() > 0 && fp.fix_ivarno(0, 0) < 0 &&
         fp.fixedrand.allocated() && fp.fixedrand(0) && model.identity.allocated() && model.identity(0);
}

namespace {

// The key of the combination of record counts mark(1..nq) in
// combinations.index: their bytes.
std::string combination_key(int nq, const Arr1<std::int32_t>& mark) {
  return std::string(reinterpret_cast<const char*>(mark.data()), static_cast<std::size_t>(nq) * sizeof(std::int32_t));
}

}  // namespace

bool combination_room(int nq, const Arr1<std::int32_t>& m) {
  const auto& c = combinations;
  if (c.ncombi == 0 || c.nwhole < c.mxwhole || residual_identity()) return true;
  return c.index.find(combination_key(nq, m)) != c.index.end();
}

namespace {

// More combinations than the table takes: what they are and what makes
// fewer of them; ends the run.
[[noreturn]] void too_many_combinations() {
  zlm_stop_at({fmt::free("***** ERROR : more than", combinations.mxcombi, "combinations of records per trait"),
               "      (a combination: the number of records of each trait of one subject; each has a",
               "      residual covariance matrix of its own)",
               "      Fewer combinations: analyse fewer traits together, or keep fewer repeated records",
               "      of each animal, so that more animals have the same numbers"},
              "too many combinations");
}

}  // namespace

void combination_no(std::int32_t& icombi, int nq, const Arr1<std::int32_t>& m, bool whole) {
  const std::int32_t* mark = m.data() - 1;  // mark[q], q = 1..nq
  auto& c = combinations;

  // compute: pairs of traits recorded together
  for (int i = 1; i < nq; ++i) {
    if (mark[i] <= 0) continue;
    for (int j = i + 1; j <= nq; ++j)
      if (mark[j] > 0) {
        c.pairs(j, i) += 1;
        c.pairs(i, j) += std::min(mark[i], mark[j]);
      }
  }
  if (residual_identity()) {
    icombi = 1;
    c.ncombi = 1;
    c.nncombi(1) += 1;
    return;
  }

  // compute: the pattern of all nq counts, looked up by hash; a subject
  // that has no other form makes a combination of the faster form its own
  if (numbers.mobs >= 100000) {
    io::screen(fmt::free("No. of records per individual & combination of traits too large"));
    io::screen(fmt::free("  Current value: mobs = ", numbers.mobs));
    stopzelmor();
  }
  std::string key = combination_key(nq, m);
  auto it = c.index.find(key);
  if (it != c.index.end()) {
    icombi = it->second;
    if (!whole && c.whole_only.allocated() && c.whole_only(icombi)) {
      if (c.ncombi - c.nwhole + 1 > c.mxcombi) too_many_combinations();
      c.whole_only(icombi) = 0;
      --c.nwhole;
    }
    c.nncombi(icombi) += 1;
    return;
  }

  // write: a new combination, in the room of its kind
  if (c.ncombi == 0) c.nwhole = 0;
  whole = whole && c.whole_only.allocated() && c.nwhole < c.mxwhole;
  if (!whole && c.ncombi - c.nwhole + 1 > c.mxcombi) too_many_combinations();
  int n = ++c.ncombi;
  if (c.whole_only.allocated()) c.whole_only(n) = whole ? 1 : 0;
  if (whole) ++c.nwhole;
  int w = numbers.mobs < 10 ? 1 : numbers.mobs < 100 ? 2 : numbers.mobs < 1000 ? 3 : numbers.mobs < 10000 ? 4 : 5;
  std::string text;
  for (int q = 1; q <= nq; ++q) {
    text += fmt::I(mark[q], w);
    c.nqcombi(q, n) = mark[q];
  }
  c.xcombi(n) = text;
  c.index.emplace(std::move(key), n);
  if (options.details) {
    std::string l = " Combination" + fmt::I(n, 5) + " " + std::string(fmt::trim(text)) + " ";
    for (int q = 1; q <= nq; ++q) l += fmt::I(mark[q], 5);
    io::screen(l);
  }
  icombi = n;
  c.nncombi(n) += 1;
}

int get_kxx(int ii, int i, int iq, const Arr1<int>& kxfit) {
  if (model.mark_sigam.allocated() && model.mark_sigam(i, iq) >= 1) return model.kzfit(i, iq);
  return kxfit(ii);
}

}  // namespace zl

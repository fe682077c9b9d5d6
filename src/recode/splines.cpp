#include "recode/splines.h"

#include "recode/bsplcovar.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/codeset.h"
#include "data/datapass.h"
#include "data/datareader.h"
#include "io/fmt.h"
#include "base/zlmroutines.h"
#include "state/covmeans.h"
#include "state/datafile.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/splines_record.h"
#include "io/units.h"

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

// The nearest whole number of an extreme of the values, held within
// +-2^32: a value past the range of codes stops the run with its own
// message when its record is coded, and until then the widths taken from
// the extremes must stay defined arithmetic (no value is rounded beyond
// the range of a 64-bit integer).
std::int64_t nint_wide(double x) {
  constexpr double kBound = 4294967296.0;
  if (!(std::fabs(x) < kBound)) return static_cast<std::int64_t>(x < 0 ? -kBound : kBound);
  return static_cast<std::int64_t>(std::llround(x));
}

}  // namespace collect_covalues_detail

std::int32_t covariable_code(double x, int i, int q) { return collect_covalues_detail::nint_code(x, i, q); }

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

// ---- covariables grouped by name --------------------------------------------------------------

std::string covariable_name(int i, int q) {
  const std::string& t = model.covar(i, q);
  return std::string(fmt::trim(t.substr(0, t.find('('))));
}

CovGroups covariable_groups() {
  // set up
  CovGroups g;
  std::unordered_map<std::string, int> where;

  // compute: every (covariable, trait) pair joins the group of its name
  for (int q = 1; q <= numbers.nq; ++q)
    for (int i = 1; i <= numbers.ncov(q); ++i) {
      std::string name = covariable_name(i, q);
      auto [it, fresh] = where.emplace(name, static_cast<int>(g.groups.size()));
      if (fresh) g.groups.push_back(CovGroup{name, mudmap.cv_type(i, q), {}});
      CovGroup& e = g.groups[static_cast<std::size_t>(it->second)];
      if (e.type != mudmap.cv_type(i, q)) {
        if (g.bad_group < 0) {
          g.bad_group = it->second;
          g.bad_type = mudmap.cv_type(i, q);
        }
        continue;
      }
      e.pairs.emplace_back(i, q);
    }
  return g;
}

CodeList union_of_codes(const std::vector<std::pair<int, int>>& pairs) {
  // set up
  std::vector<std::int32_t> all;
  for (auto [i, q] : pairs) {
    if (!covmeans.cv_codes.allocated()) break;
    const CodeList& c = covmeans.cv_codes(i, q);
    all.insert(all.end(), c.data(), c.data() + covmeans.cv_nlev(i, q));
  }

  // compute
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());

  // write
  CodeList out;
  out.alloc("codes", 1, static_cast<std::int64_t>(all.size()));
  std::copy(all.begin(), all.end(), out.data());
  return out;
}

// ---- B-splines --------------------------------------------------------------------------------

void collect_bspvalues(const std::string& typ) {
  // set up: codes can lie only between the rounded extremes of the pairs
  // sharing a B-spline, so that range bounds every list
  using collect_covalues_detail::nint_wide;
  auto& sp = splines;
  std::vector<std::vector<std::pair<int, int>>> members(static_cast<std::size_t>(sp.nbspl));
  std::vector<std::int64_t> lo(members.size(), std::numeric_limits<std::int64_t>::max());
  std::vector<std::int64_t> hi(members.size(), std::numeric_limits<std::int64_t>::min());
  for (int q = 1; q <= numbers.nq; ++q)
    for (int i = 1; i <= numbers.ncov(q); ++i) {
      if (mudmap.cv_type(i, q) != typ || sp.bsplno(i, q) < 1) continue;
      auto s = static_cast<std::size_t>(sp.bsplno(i, q) - 1);
      members[s].emplace_back(i, q);
      lo[s] = std::min(lo[s], nint_wide(means.cv_min(i, q)));
      hi[s] = std::max(hi[s], nint_wide(means.cv_max(i, q)));
    }

  // compute: the value lists of the first data pass hold every code of
  // every pair, so their union is the B-spline's list without another pass
  sp.bsp_nlev.alloc("bsp_nlev", 1, sp.nbspl, 0);
  sp.bsp_codes.alloc("bsp_codes", 1, sp.nbspl);
  for (int s = 1; s <= sp.nbspl; ++s) {
    auto k = static_cast<std::size_t>(s - 1);
    sp.bsp_codes(s) = union_of_codes(members[k]);
    sp.bsp_nlev(s) = static_cast<int>(sp.bsp_codes(s).size());
    std::int64_t m = members[k].empty() ? 0 : hi[k] - lo[k] + 1;
    if (sp.bsp_nlev(s) > m) {
      errl_set(1, fmt::free("bsp_codes too small ", sp.bsp_nlev(s), m));
      write_errlines(1, 1, true);
    }
  }
}

void bspknots_uniform(double xmin, double xmax, int nord, int nknot, int mknot, double* knots) {
  double h = (xmax - xmin) / (nknot - 1);
  for (int m = 0; m < nknot; ++m) knots[nord + m - 1] = xmin + m * h;
  for (int k = 1; k <= nord - 1; ++k) knots[k - 1] = xmin - (nord - k) * h;
  for (int k = 1; k <= nord - 1 && nknot + nord - 1 + k <= mknot; ++k) knots[nknot + nord - 2 + k] = xmax + k * h;
}

void write_knots(std::string_view label, const std::vector<double>& knots) {
  for (std::size_t b = 0; b < knots.size(); b += 10) {
    std::string line = b == 0 ? std::string(label) : std::string(label.size(), ' ');
    for (std::size_t k = b; k < std::min(knots.size(), b + 10); ++k) line += fmt::G(knots[k], 14, 6);
    io::screen(line);
  }
}

void bspline_basis(const double* t, int mknot, int ndeg, double x, double* b) {
  // compute: degree 0, intervals closed on the left
  for (int j = 0; j < mknot; ++j) b[j] = 0.0;
  bool inside = false;
  for (int j = 0; j < mknot - 1; ++j)
    if (t[j] != t[j + 1] && t[j] <= x && x < t[j + 1]) {
      b[j] = 1.0;
      inside = true;
    }
  // Without extended knots the largest value sits on the last knot; the
  // last interval is closed on the right so that it still has a function.
  if (ndeg == 0 && !inside && x == t[mknot - 1])
    for (int j = mknot - 2; j >= 0; --j)
      if (t[j] < t[j + 1]) {
        b[j] = 1.0;
        break;
      }

  // compute: higher degrees in place, ascending j reads b[j+1] of the
  // lower degree before it is replaced
  for (int d = 1; d <= ndeg; ++d) {
    for (int j = 0; j < mknot - d; ++j) {
      double v = 0.0;
      if (t[j] < t[j + d]) v = (x - t[j]) / (t[j + d] - t[j]) * b[j];
      if (j + d + 1 < mknot && t[j + 1] < t[j + d + 1]) v += (t[j + d + 1] - x) / (t[j + d + 1] - t[j + 1]) * b[j + 1];
      b[j] = v;
    }
    for (int j = mknot - d; j < mknot; ++j) b[j] = 0.0;
  }
}

void bspline_coeffs(int s, int ndeg, int mknot, int nlev, const double* knots) {
  auto& sp = splines;
  Arr2<double>& tab = sp.bspmat(s);
  std::vector<double> b(static_cast<std::size_t>(mknot));
  for (int v = 1; v <= nlev; ++v) {
    bspline_basis(knots, mknot, ndeg, static_cast<double>(sp.bsp_codes(s)(v)), b.data());
    for (int k = 1; k <= mknot && k <= tab.hi1(); ++k) tab(k, v) = b[static_cast<std::size_t>(k - 1)];
  }
}

int code_runno(const CodeList& list, std::int64_t n, std::int32_t code) {
  const std::int32_t* c = list.data();
  const std::int32_t* e = c + n;
  const std::int32_t* p = std::lower_bound(c, e, code);
  if (p == e || *p != code) zlm_stop("bspl code not found");
  return static_cast<int>(p - c) + 1;
}

int bsp_runno(std::int32_t code, int s) { return code_runno(splines.bsp_codes(s), splines.bsp_nlev(s), code); }

void setup_bsplines() {
  // set up: one B-spline per name with the basis "BSP"
  auto& sp = splines;
  int nq = numbers.nq, mcov = std::max(numbers.mcov, 1);
  CovGroups g = covariable_groups();
  if (g.bad_group >= 0) {
    const CovGroup& e = g.groups[static_cast<std::size_t>(g.bad_group)];
    errl_set(1, "Error : mismatch in covariable type across traits");
    errl_set(2, "       covariable     : \"" + e.name + "\"");
    errl_set(3, "       covariable type: \"" + e.type + "\"");
    write_errlines(1, 3, true);
  }
  sp.nbspl = 0;
  sp.bsplno.alloc("bsplno", 1, mcov, 1, nq, 0);
  sp.bsplmap.clear();
  if (model.semipno.allocated()) model.semipno.fill(0);
  std::vector<const CovGroup*> spl;
  for (const CovGroup& e : g.groups)
    if (e.type == "BSP") spl.push_back(&e);
  sp.nbspl = static_cast<int>(spl.size());
  sp.bspldeg.alloc("bspldeg", 1, sp.nbspl, 0);
  sp.bsplreg.alloc("bsplreg", 1, sp.nbspl, 0);
  sp.bsplcov.alloc("bsplcov", 1, sp.nbspl, "");
  sp.bsplnn.alloc("bsplnn", 1, sp.nbspl, 0);
  sp.bsplncoef.alloc("bsplncoef", 1, std::max(sp.nbspl, 1), 0);
  sp.bsplrank.alloc("bsplrank", 1, std::max(sp.nbspl, 1), 0);

  // check inputs: the pairs sharing a B-spline agree on degree and option
  for (int s = 1; s <= sp.nbspl; ++s) {
    const CovGroup& e = *spl[static_cast<std::size_t>(s - 1)];
    auto [i1, q1] = e.pairs.front();
    sp.bspldeg(s) = model.covdegree(i1, q1);
    sp.bsplreg(s) = std::abs(model.nreg(i1, q1)) + 1;
    if (options.semipar) sp.bsplcov(s) = model.covcov(i1, q1);
    for (auto [i, q] : e.pairs) {
      if (model.covdegree(i, q) != sp.bspldeg(s)) {
        errl_set(1, "Error : mismatch in covariable degree across traits");
        errl_set(2, "       covariable: \"" + e.name + "\"");
        errl_set(3, fmt::free("       degree      =", sp.bspldeg(s)));
        write_errlines(1, 3, true);
      }
      if (options.semipar && model.covcov(i, q) != sp.bsplcov(s)) {
        errl_set(1, "Error: mismatch in covariable covopt across traits");
        errl_set(2, fmt::free(model.covcov(i, q) + "  " + sp.bsplcov(s)));
        write_errlines(1, 2, true);
      }
      sp.bsplno(i, q) = s;
    }
    sp.bsplnn(s) = static_cast<int>(e.pairs.size());
    sp.bsplmap.push_back(e.pairs);
    // the random part of a semi-parametric covariable carries its name
    if (options.semipar && model.semiprnd.allocated() && model.semipno.allocated())
      for (int r = 1; r <= numbers.krand; ++r)
        if (model.semiprnd(r) && fmt::trim(model.krandom(r)) == e.name) model.semipno(r) = s;
  }

  // compute: the code lists, then knots and tables spline by spline
  collect_bspvalues("BSP");
  sp.bspmat.alloc("bspmat", 1, sp.nbspl);
  for (int s = 1; s <= sp.nbspl; ++s) {
    int ndeg = sp.bspldeg(s), nord = ndeg + 1;
    int nknot = sp.bsplreg(s) - ndeg + 1;
    if (nknot < 2) {
      errl_set(1, fmt::free("B-Splines: Invalid no. of knots", nknot));
      errl_set(2, fmt::free(" ... no. of regression coefficients specified =", sp.bsplreg(s)));
      errl_set(3, fmt::free(" ... degree of fit                            =", ndeg));
      write_errlines(1, 3, true);
    }
    int nlev = sp.bsp_nlev(s);
    if (nlev < 2) {
      errl_set(1, "B-Splines: all values of the covariable give one code");
      errl_set(2, " ... covariable : \"" + spl[static_cast<std::size_t>(s - 1)]->name + "\"");
      errl_set(3, fmt::free(" ... codes      =", nlev));
      write_errlines(1, 3, true);
    }
    double xmin = sp.bsp_codes(s)(1), xmax = sp.bsp_codes(s)(nlev);
    int mknot = nknot + 2 * ndeg;
    std::vector<double> knots(static_cast<std::size_t>(mknot));
    bspknots_uniform(xmin, xmax, nord, nknot, mknot, knots.data());
    write_knots("FX bspknots: ", knots);
    sp.bspmat(s).alloc("bspmat", 1, mknot, 1, nlev, 0.0);
    bspline_coeffs(s, ndeg, mknot, nlev, knots.data());
    if (options.semipar) {
      auto [i1, q1] = sp.bsplmap[static_cast<std::size_t>(s - 1)].front();
      sp.bsplncoef(s) = sp.bsplreg(s) - model.nreg0(i1, q1);
      sp.bsplrank(s) = bspline_covstruc(sp.bsplcov(s), s, sp.bsplncoef(s), knots);
    }
  }
}

}  // namespace zl

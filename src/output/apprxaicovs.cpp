// The approximate sampling covariances of the estimates (approxai_covs):
// the route to the components' sampling covariances (aiinverse), then the
// derived quantities (phenotypic covariances, user-defined linear
// functions) as linear functions of the components, and what the AI matrix
// cannot separate carried to every quantity.  The readers of the AI files
// are in aireads, the directions of no information in ainull.
#include "output/apprxaicovs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "output/aicovsteps.h"
#include "output/variancesum.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/usrdefcovs.h"

namespace zl {

namespace {

// Coefficient rows of the covariance vector: row p lists (position,
// coefficient) of the quantity at position p; sparse, since a component is
// its own unit row and a derived quantity names a few components.
using LinRow = std::vector<std::pair<int, double>>;
using LinFun = std::vector<LinRow>;

void set_lf(LinFun& lf, int p, int u, double c) {
  for (auto& t : lf[static_cast<std::size_t>(p)])
    if (t.first == u) {
      t.second = c;
      return;
    }
  lf[static_cast<std::size_t>(p)].emplace_back(u, c);
}

// add_lf: adds c to the coefficient of position u in row p.
void add_lf(LinFun& lf, int p, int u, double c) {
  for (auto& t : lf[static_cast<std::size_t>(p)])
    if (t.first == u) {
      t.second += c;
      return;
    }
  lf[static_cast<std::size_t>(p)].emplace_back(u, c);
}

// approxai_covs.set_lin_funcs: the coefficient rows of every position and
// the position of every matrix element.  The phenotypic block has the
// layout of the covariance vector (i <= j <= mfit), so that its positions
// are those of its values and names.
void set_lin_funcs(LinFun& lf) {
  const int krand = numbers.krand, mfit = numbers.mfit;
  const int peq = residualvars.krndpeq >= 1 ? residualvars.krndpeq : -99;
  auto& d = derivs;
  int p = 0;
  auto unit_rows = [&](int m, int rows) {
    const int kk = model.kkfit(m);
    for (int i = 1; i <= rows; ++i)
      for (int j = i; j <= kk; ++j) {
        if (j > i && model.diagonal(m)) break;
        ++p;
        set_lf(lf, p, p, 1.0);
        d.cov2vec(i, j, m) = d.cov2vec(j, i, m) = p;
      }
  };

  // residual (no rows of its own in random regression analyses)
  const int k0 = model.kkfit(0);
  for (int s = 1; s <= model.rr_resteps; ++s)
    for (int i = 1; i <= k0; ++i)
      for (int j = i; j <= k0; ++j) {
        if (j > i && model.diagonal(0)) break;
        ++p;
        if (options.randreg) continue;
        set_lf(lf, p, p, 1.0);
        d.cov2vec(i, j, 0) = d.cov2vec(j, i, 0) = p;
      }

  // the effect absorbed into the residual, then the other random effects
  if (residualvars.peq_model && peq >= 1) unit_rows(peq, numbers.nq_repeats);
  for (int m = 1; m <= krand; ++m)
    if (m != peq) unit_rows(m, model.kkfit(m));

  // phenotypic covariances
  if (model.anal_type == 1 || model.anal_type == 2) {
    for (int i = 1; i <= mfit; ++i)
      for (int j = i; j <= mfit; ++j) {
        ++p;
        d.cov2vec(i, j, krand + 1) = d.cov2vec(j, i, krand + 1) = p;
      }
    auto P = [&](int t, int u) { return d.cov2vec(t, u, krand + 1); };
    for (int i = 1; i <= k0; ++i)
      for (int j = i; j <= k0; ++j) {
        if (j > i && model.diagonal(0)) break;
        set_lf(lf, P(j, i), d.cov2vec(j, i, 0), 1.0);
      }
    for (int m = 1; m <= krand; ++m) {
      // the random part of a semi-parametric covariable is no part of the
      // phenotypic variance
      if (model.semiprnd.allocated() && model.semiprnd(m)) continue;
      const int kk = model.kkfit(m);
      if (!model.ksigam(m)) {
        const int rows = m == peq ? numbers.nq_repeats : kk;
        for (int i = 1; i <= rows; ++i) {
          const int ti = model.kqrun(i, m);
          if (ti <= 0) continue;
          for (int j = i; j <= kk; ++j) {
            if (j > i && model.diagonal(m)) break;
            const int tj = model.kqrun(j, m);
            if (tj > 0) set_lf(lf, P(tj, ti), d.cov2vec(j, i, m), 1.0);
          }
        }
        continue;
      }
      // a pair whose matrix is diagonal holds its covariances at zero: they
      // have no position, and add nothing
      auto term = [&](int ph, int c, double w) {
        if (c > 0) set_lf(lf, ph, c, w);
      };
      const int n1 = model.nnq(m), n2 = model.nnq2(m);
      for (int i = 1; i <= n1; ++i) {
        const int ti = model.kqrun(i, m);
        for (int j = i; j <= n1; ++j) term(P(model.kqrun(j, m), ti), d.cov2vec(j, i, m), 1.0);
        for (int j = 1; j <= n2; ++j) {
          const int tj = model.kqrun(n1 + j, m);
          term(P(tj, ti), d.cov2vec(n1 + j, i, m), ti == tj ? 1.0 : 0.5);
        }
      }
      for (int i = 1; i <= n2; ++i) {
        const int ti = model.kqrun(n1 + i, m);
        for (int j = i; j <= n2; ++j) term(P(model.kqrun(n1 + j, m), ti), d.cov2vec(n1 + j, n1 + i, m), 1.0);
      }
    }
  }

  // user-defined linear functions, in the last positions
  const int nsigz = estimates.nsigz;
  for (int f = 1; f <= usrdefcovs.naddsigs; ++f) {
    const int row = nsigz - usrdefcovs.naddsigs + f;
    for (int t = 1; t <= usrdefcovs.icovadd(0, f); ++t) {
      const int q = usrdefcovs.icovadd(t, f);
      if (q < 1 || q > nsigz) {
        io::screen(" invalid no. in definition of add. cov");
        stopzelmor();
      }
      // a component named twice counts twice, as in the function's value
      add_lf(lf, row, q, usrdefcovs.fcovadd(t, f));
    }
  }
}

// approxai_covs.calc_add_svars: sampling covariances of the derived
// quantities, L H L' row by row, each from the values present when it is
// formed (a function may name derived quantities before it); a sampling
// variance within rounding of 0 is 0 (VarianceSum).
void calc_add_svars(const LinFun& lf) {
  auto& h2 = derivs.hess2;
  for (int p = estimates.nsigs + 1; p <= estimates.nsigz; ++p)
    for (int q = 1; q <= p; ++q) {
      VarianceSum s;
      for (const auto& [u, cu] : lf[static_cast<std::size_t>(p)])
        for (const auto& [v, cv] : lf[static_cast<std::size_t>(q)]) s.add(cu * cv * h2(v, u));
      h2(p, q) = h2(q, p) = p == q ? s.value() : s.raw();
    }
}

// approxai_covs.set_null_loads: the directions of no information carried
// to every position of the covariance vector: the components' own entries,
// then each derived quantity from the rows of lf, in order (a function may
// name derived quantities before it).
void set_null_loads(const LinFun& lf, const std::vector<std::vector<double>>& dirs) {
  auto& d = derivs;
  const int nsigz = estimates.nsigz, nk = static_cast<int>(dirs.size());
  d.nnull = nk;
  d.nullload.alloc("nullload", 1, std::max(nsigz, 1), 1, std::max(nk, 1), 0.0);
  d.nullabs.alloc("nullabs", 1, std::max(nsigz, 1), 1, std::max(nk, 1), 0.0);
  for (int k = 1; k <= nk; ++k) {
    const std::vector<double>& w = dirs[static_cast<std::size_t>(k - 1)];
    // over the components (the parameters, on the covariance scale)
    for (int p = 1; p <= std::min(static_cast<int>(w.size()), nsigz); ++p) {
      d.nullload(p, k) = w[static_cast<std::size_t>(p - 1)];
      d.nullabs(p, k) = std::fabs(w[static_cast<std::size_t>(p - 1)]);
    }
    for (int p = estimates.nsigs + 1; p <= nsigz; ++p)
      for (const auto& [u, c] : lf[static_cast<std::size_t>(p)]) {
        if (u < 1 || u > nsigz || u == p) continue;
        d.nullload(p, k) += c * d.nullload(u, k);
        d.nullabs(p, k) += std::fabs(c) * d.nullabs(u, k);
      }
  }
}

// approxai_covs.add_formed_from_none: the derived quantities that move
// along the direction of a component without information (its own unit
// direction) join derivs.noinfo: formed from a value log L does not
// depend on, they are no estimates either.
void add_formed_from_none() {
  auto& d = derivs;
  const std::vector<int> none = d.noinfo;
  for (int p = estimates.nsigs + 1; p <= estimates.nsigz; ++p)
    for (int k = 1; k <= d.nnull; ++k) {
      const bool own = std::any_of(none.begin(), none.end(), [&](int c) { return d.nullload(c, k) != 0.0; });
      if (own && d.nullload(p, k) != 0.0) {
        d.noinfo.push_back(p);
        break;
      }
    }
}

// approxai_covs.report_inseparable: the components that the AI matrix
// cannot separate, on the screen and in the log.
void report_inseparable() {
  const std::vector<std::string> none = no_information_names();
  if (!none.empty()) {
    int n = 0;
    errl_set(++n, fmt::free("The data carry no information on these components: log L does not depend on them"));
    for (std::size_t k = 0; k < none.size() && n < 123; ++k) errl_set(++n, fmt::X(4) + none[k]);
    errl_set(++n, fmt::free("... they are no estimates: no sampling errors, no correlations, no place in p"));
    write_errlines(1, n, false);
  }
  const std::vector<std::string> names = inseparable_components();
  if (names.empty()) return;
  // one message, so that the log holds it as one block
  int n = 0;
  errl_set(++n, fmt::free("The average information matrix is singular: the data cannot separate these"));
  errl_set(++n, fmt::free("components, and only combinations of them are estimable:"));
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (n >= 123) {
      errl_set(++n, fmt::X(4) + "... and " + std::to_string(names.size() - k) + " more");
      break;
    }
    errl_set(++n, fmt::X(4) + names[k]);
  }
  errl_set(++n, fmt::free("... they are given no sampling errors"));
  write_errlines(1, n, false);
}

}  // namespace


void approxai_covs() {
  using namespace approxai_covs_detail;
  // set up: results of an earlier call are replaced (the penalised series
  // writes the summary once per tuning factor)
  const int nsigz = estimates.nsigz, mfit = numbers.mfit, nmat = numbers.krand + 2;
  auto& d = derivs;
  d.hess2.alloc("hess2", 1, nsigz, 1, nsigz, 0.0);
  d.c2v_mfit = mfit;
  d.c2v_nmat = nmat;
  d.cov2vec_flat.alloc("cov2vec", 1, static_cast<std::int64_t>(mfit) * mfit * nmat, 0);

  d.nnull = 0;
  d.noinfo.clear();

  // compute
  runresults.serrors = false;
  std::vector<std::vector<double>> dirs;
  const bool ok = options.principal ? approx_par_scale(dirs) : approx_cov_scale(dirs);
  if (!ok) return;
  runresults.serrors = true;
  LinFun lf(static_cast<std::size_t>(nsigz) + 1);
  set_lin_funcs(lf);
  calc_add_svars(lf);

  // write: what the AI matrix cannot separate, and what is formed from
  // components without information (a phenotypic covariance, a function)
  set_null_loads(lf, dirs);
  add_formed_from_none();
  report_inseparable();
}

}  // namespace zl

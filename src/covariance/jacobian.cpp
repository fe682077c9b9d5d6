// Chain rule between the covariance and the Cholesky scales.
#include "covariance/jacobian.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/residualvars_record.h"

namespace zl {

namespace {

// One matrix of the parameter layout.
struct Block {
  int irand = 0;     // matrix number
  int step = 1;      // residual step
  int o = 0;         // parameters before it
  int n = 0;         // its parameters
  int q = 0;         // order
  int r = 0;         // rank of fit
  int t = 0;         // columns whose elements are parameters (PEQ: traits with repeats)
  int rows0 = 0;     // rows of the earlier matrices (offset table)
  bool diag = false;
  bool variance = false;
  bool logs = false;
};

// The matrices in layout order: residual steps, the PEQ effect, the other
// random effects.
std::vector<Block> layout_blocks() {
  std::vector<Block> bl;
  int o = 0, rows = 0;
  auto add = [&](int irand, int step) {
    Block b;
    b.irand = irand;
    b.step = step;
    b.o = o;
    b.q = model.kkfit(irand);
    b.r = model.krfit(irand);
    b.diag = model.diagonal(irand) != 0;
    const bool peq = residualvars.peq_model && irand == residualvars.krndpeq;
    b.t = b.r;
    if (peq) {
      b.t = 0;
      for (int i = 1; i <= b.q; ++i)
        if (numbers.mxobs(i) > 1) ++b.t;
    }
    b.n = b.diag ? (peq ? b.t : b.q) : b.t * (2 * b.q - b.t + 1) / 2;
    b.variance = estimates.para_form(irand) == ParForm::Variance;
    b.logs = estimates.logdiagonals(irand) != 0;
    b.rows0 = rows;
    o += b.n;
    rows += b.q;
    bl.push_back(b);
  };
  for (int s = 1; s <= model.rr_resteps; ++s) add(0, s);
  if (residualvars.peq_model) add(residualvars.krndpeq, 1);
  for (int k = 1; k <= numbers.krand; ++k)
    if (!(residualvars.peq_model && k == residualvars.krndpeq)) add(k, 1);
  return bl;
}

// Pivot order of a block: the row at pivot position i.
int pivot(const Block& b, int i) { return estimates.index(b.q * (b.step - 1) + i, b.irand); }

// Dense work matrices of order n, column-major, indices from 1.
struct Dense {
  int n;
  std::vector<double> v;
  explicit Dense(int n_) : n(n_), v(static_cast<std::size_t>(n_) * n_, 0.0) {}
  double& operator()(int i, int j) { return v[(i - 1) + static_cast<std::size_t>(j - 1) * n]; }
};

// trans_logdia: the plain value of every log-scale diagonal of a "Variance"
// matrix, in a copy of the parameters.
void trans_logdia(const std::vector<Block>& bl, std::vector<double>& x) {
  for (const Block& b : bl) {
    if (!b.variance || !b.logs) continue;
    for (int a = 1; a <= (b.diag ? b.n : b.t); ++a) {
      const int p = b.diag ? b.o + a : b.o + static_cast<int>(ihmssf(a, a, b.q));
      x[p] = std::exp(x[p]);
    }
  }
}

// get_newjacob: the entries of one matrix, found through iparnos.
void get_newjacob(const Block& b, const std::vector<double>& x, Dense& jac, std::vector<double>& dsc,
                  std::vector<char>& islog) {
  if (!b.variance) {
    for (int p = b.o + 1; p <= b.o + b.n; ++p) jac(p, p) = 1.0;
    return;
  }
  for (int p = b.o + 1; p <= b.o + b.n; ++p) {
    if (estimates.iparnos(1, p) != b.irand) zlm_stop("err jacob");
    const int i = estimates.iparnos(2, p), j = estimates.iparnos(3, p);
    if (b.diag) {
      jac(p, p) = 2.0 * x[p];
      if (b.logs) {
        dsc[p] = x[p];
        islog[p] = 1;
      }
      continue;
    }
    const int a = std::max(i, j), c0 = std::min(i, j);
    const int c = b.o + static_cast<int>(ihmssf(pivot(b, a), pivot(b, c0), b.q));
    for (int k = 1; k <= c0; ++k) {
      const int pa = b.o + static_cast<int>(ihmssf(k, a, b.q));
      const int pb = b.o + static_cast<int>(ihmssf(k, c0, b.q));
      jac(pa, c) += x[pb];
      jac(pb, c) += x[pa];
    }
    if (a == c0 && b.logs) {
      const int pd = estimates.jparno(a, a, b.irand, b.step);
      dsc[pd] = x[pd];
      islog[pd] = 1;
    }
  }
}

// The table of row offsets: position of element (s, u) of the matrix that
// holds rows s and u is list1(min) + max.
struct RowTable {
  std::vector<int> list1{0};
  // set_list: appends the rows of one matrix.
  void set_list(const Block& b) {
    for (int s = 1; s <= b.q; ++s)
      list1.push_back(b.diag ? b.o - b.rows0 : b.o + b.q * (s - 1) - s * (s - 1) / 2 - b.rows0);
  }
  int nij(int s, int u) const { return list1[static_cast<std::size_t>(std::min(s, u))] + std::max(s, u); }
};

// get_jacob: the entries of one matrix, found through the row table, with
// the second-order terms when h is given.
void get_jacob(const Block& b, const RowTable& tab, const std::vector<double>& x, const std::vector<double>& g1,
               Dense& jac, std::vector<double>& dsc, std::vector<char>& islog, double* h, int np) {
  if (!b.variance) {
    for (int p = b.o + 1; p <= b.o + b.n; ++p) jac(p, p) = 1.0;
    return;
  }
  const int r0 = b.rows0;
  auto addh = [&](int p1, int p2, double v) {
    if (h) h[ihmssf(p1, p2, np) - 1] += v;
  };
  if (b.diag) {
    for (int i = 1; i <= b.n; ++i) {
      const int p = tab.nij(r0 + i, r0 + i);
      jac(p, p) = 2.0 * x[p];
      addh(p, p, 2.0 * g1[p]);
      if (b.logs) {
        dsc[p] = x[p];
        islog[p] = 1;
      }
    }
    return;
  }
  for (int i = 1; i <= b.q; ++i)
    for (int j = 1; j <= std::min(b.t, i); ++j) {
      const int c = tab.nij(r0 + pivot(b, i), r0 + pivot(b, j));
      for (int k = 1; k <= j; ++k) {
        const int pa = tab.nij(r0 + k, r0 + i), pb = tab.nij(r0 + k, r0 + j);
        jac(pa, c) += x[pb];
        jac(pb, c) += x[pa];
        addh(pa, pb, i == j ? 2.0 * g1[c] : g1[c]);
      }
      if (i == j && b.logs) {
        const int pd = tab.nij(r0 + i, r0 + i);
        dsc[pd] = x[pd];
        islog[pd] = 1;
      }
    }
}

}  // namespace

void jacob_var2chol(const Arr1<double>& parvec, bool add_der22, const std::string& jacmode) {
  // check inputs
  const int np = estimates.nparm;
  const std::int64_t nh = ihmii(np, np);
  auto& dv = derivs;
  if (!dv.der1.allocated()) dv.der1.alloc("der1", 1, np);
  if (!dv.der2.allocated()) dv.der2.alloc("der2", 1, nh);
  if (!dv.der22.allocated()) dv.der22.alloc("der22", 1, nh);
  const std::vector<Block> bl = layout_blocks();
  const bool any_variance = std::any_of(bl.begin(), bl.end(), [](const Block& b) { return b.variance; });
  if (!any_variance) {
    for (int p = 1; p <= np; ++p) dv.der1(p) = dv.devl1(p);
    for (std::int64_t k = 1; k <= nh; ++k) dv.der2(k) = -dv.devl2(k);
    return;
  }
  if (add_der22 && jacmode != "spsjacob") zlm_stop("spsjacob");

  // set up: plain factor values, J = 0, D = 1
  dv.der1.fill(0.0);
  dv.der2.fill(0.0);
  dv.der22.fill(0.0);
  std::vector<double> x(static_cast<std::size_t>(np) + 1), g1(x.size()), dsc(x.size(), 1.0);
  for (int p = 1; p <= np; ++p) {
    x[p] = parvec(p);
    g1[p] = dv.devl1(p);
  }
  trans_logdia(bl, x);
  std::vector<char> islog(x.size(), 0);
  Dense jac(np);

  // compute: J (and H) matrix by matrix
  if (jacmode == "spsjacob") {
    RowTable tab;
    for (const Block& b : bl) tab.set_list(b);
    for (const Block& b : bl) {
      estimates.mestep = b.step;
      get_jacob(b, tab, x, g1, jac, dsc, islog, add_der22 ? dv.der22.ptr(1) : nullptr, np);
    }
  } else {
    for (const Block& b : bl) {
      estimates.mestep = b.step;
      get_newjacob(b, x, jac, dsc, islog);
    }
  }
  estimates.mestep = 1;

  // E = D J; der1 = E devl1
  Dense e(np), a(np), t(np);
  for (int c = 1; c <= np; ++c)
    for (int p = 1; p <= np; ++p) e(p, c) = dsc[p] * jac(p, c);
  for (int p = 1; p <= np; ++p) {
    double s = 0.0;
    for (int c = 1; c <= np; ++c) s += e(p, c) * g1[c];
    dv.der1(p) = s;
  }
  half2full(dv.devl2.ptr(1), a.v.data(), np, np);

  // der2 = E A E', or D (J A J' + H) D + diag(der1) at the log diagonals;
  // J is sparse, so zero factors are skipped
  Dense& f = add_der22 ? jac : e;
  for (int q = 1; q <= np; ++q)  // t = A F'
    for (int c = 1; c <= np; ++c) {
      const double fv = f(q, c);
      if (fv == 0.0) continue;
      for (int r = 1; r <= np; ++r) t(r, q) += a(r, c) * fv;
    }
  for (int q = 1; q <= np; ++q)
    for (int p = 1; p <= q; ++p) {
      double s = 0.0;
      for (int c = 1; c <= np; ++c) {
        const double fv = f(p, c);
        if (fv != 0.0) s += fv * t(c, q);
      }
      if (add_der22) {
        s = dsc[p] * (s + dv.der22(ihmssf(p, q, np))) * dsc[q];
        if (p == q && islog[p]) s += dv.der1(p);
      }
      dv.der2(ihmssf(p, q, np)) = -s;
    }
}

}  // namespace zl

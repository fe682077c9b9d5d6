#include "solvers/singlestep.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/variances.h"
#include "dense/blaslapack.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "mmm/densecalc.h"
#include "mmm/givenfixed.h"
#include "output/summary.h"
#include "output/writesolns.h"
#include "recode/equations.h"
#include "recode/lsqfixed.h"
#include "recode/recodedata.h"
#include "solvers/solvit.h"
#include "state/densemme.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/px_lnklst.h"
#include "state/singlestep_record.h"
#include "state/solutions.h"
#include "state/solveits.h"
#include "state/times.h"

namespace zl {

// ---- kernels ---------------------------------------------------------------------

std::int64_t s1step_renumber(const Arr1<std::int32_t>& itvec, std::int64_t nlev, int q, std::int64_t kkstart,
                             Arr1<std::int32_t>& ieqnew, Arr1<std::int32_t>& ieqkk) {
  // set up: the genotyped levels fix where the others start
  std::int64_t ngeno = 0;
  for (std::int64_t l = 1; l <= nlev; ++l)
    if (itvec(l) == 2) ++ngeno;
  const std::int64_t kkeqns = q * ngeno, kkend = kkstart + kkeqns;

  // compute: level by level, each level's equations together
  std::int64_t u = 0, g = 0, e = kkstart;
  for (std::int64_t l = 1; l <= nlev; ++l)
    for (int k = 1; k <= q; ++k) {
      ++e;
      if (itvec(l) == 2) {
        ++g;
        ieqnew(e) = static_cast<std::int32_t>(kkstart + g);
        ieqkk(g) = static_cast<std::int32_t>(e);
      } else {
        ++u;
        ieqnew(e) = static_cast<std::int32_t>(kkend + u);
      }
    }
  return kkeqns;
}

double s1mult_zhz(const ZhzView& c, const DenseRange& d, const double* x, double* y, std::int64_t inc) {
  // compute: the sparse part sets y
  double quad = mult_zhz(c, x, y, inc);

  // compute: the dense block row by row along its stored upper triangle;
  // a row whose x is 0 only gathers
  const std::int64_t n = d.n;
  const double* z = d.block;
  const double* xd = x + d.first * inc;
  double* yd = y + d.first * inc;
  for (std::int64_t i = 0; i < n; ++i) {
    const double r = xd[i * inc];
    const std::int64_t len = n - i;
    double a = 0.0;
    if (r == 0.0) {
      for (std::int64_t j = 1; j < len; ++j) a += z[j] * xd[(i + j) * inc];
    } else {
      a = z[0] * r;
      for (std::int64_t j = 1; j < len; ++j) {
        yd[(i + j) * inc] += z[j] * r;
        a += z[j] * xd[(i + j) * inc];
      }
      quad += r * (2.0 * a - z[0] * r);
    }
    yd[i * inc] += a;
    z += len;
  }
  return quad;
}

std::vector<double> s1_diagonal(const ZhzView& c, const DenseRange& d) {
  std::vector<double> dia(c.dia, c.dia + c.n);
  for (std::int64_t a = 1; a <= d.n; ++a) dia[static_cast<std::size_t>(d.first + a - 1)] = d.block[ijdense(a, a, d.n) - 1];
  return dia;
}

S1Precond s1_precond(const std::string& how) {
  if (how == "diagonals") return S1Precond::diagonals;
  if (how == "diagblock") return S1Precond::diagblock;
  return S1Precond::genoblock;
}

namespace {

// The block of one level whose q equations start after equation irow0 in
// the dense range, from the dense block: q = 1 its reciprocal diagonal
// (0 when not above zero in size), else the generalised inverse of the
// whole q x q block.
void dense_level_block(const DenseRange& d, std::int64_t irow0, int q, double zero, BlockInverses& m,
                       BlockTally& t) {
  const std::int64_t i0 = irow0 - d.first;
  auto at = [&](std::int64_t a, std::int64_t b) { return d.block[ijdense(i0 + a, i0 + b, d.n) - 1]; };
  for (int j = 1; j <= q; ++j) m.blklim(irow0 + j) = static_cast<std::int32_t>(irow0 + q);
  if (q == 1) {
    const double v = at(1, 1);
    if (std::abs(v) <= zero) {
      t.zero_diag.emplace_back(irow0 + 1, v);
      m.diainv(irow0 + 1) = 0.0;
    } else {
      m.diainv(irow0 + 1) = 1.0 / v;
    }
    return;
  }
  DenseBlock b;
  b.first = irow0;
  b.size = q;
  b.nn = q;
  b.ivec_at = static_cast<std::int64_t>(m.ivec.size());
  b.h_at = static_cast<std::int64_t>(m.hinv.size());
  std::vector<double> hh;
  for (int a = 1; a <= q; ++a) {
    m.ivec.push_back(a);
    m.diainv(irow0 + a) = 0.0;
    for (int c = a; c <= q; ++c) hh.push_back(at(a, c));
  }
  double det = 0.0;
  int nrank = 0;
  dxjxhf(hh.data(), det, zero, nrank, q, false);
  m.hinv.insert(m.hinv.end(), hh.begin(), hh.end());
  m.dense.push_back(b);
}

}  // namespace

int s1diablox_setup(const ZhzView& c, const DenseRange& d, const std::vector<BlockRun>& runs, S1Precond how,
                    double zero, BlockInverses& m, BlockTally& t, double* chol) {
  // set up
  precond_begin(c.n, m);
  auto dense_diag = [&d](std::int64_t e) { return d.block[ijdense(e - d.first, e - d.first, d.n) - 1]; };

  // compute: the plain diagonal
  if (how == S1Precond::diagonals) {
    for (std::int64_t e = 1; e <= c.n; ++e) {
      m.blklim(e) = static_cast<std::int32_t>(e);
      const double v = d.n > 0 && d.holds(e) ? dense_diag(e) : c.dia[e - 1];
      if (!(v > zero)) {
        t.zero_diag.emplace_back(e, v);
        m.diainv(e) = 0.0;
      } else {
        m.diainv(e) = 1.0 / v;
      }
    }
    return 0;
  }

  // compute: run by run; the levels of a run that lie in the dense range
  // come from the dense block, or (genoblock) are left to its factor
  for (const BlockRun& b : runs) {
    std::int64_t nd = 0;
    if (d.n > 0 && d.holds(b.first + 1))
      nd = std::min<std::int64_t>(b.count, (d.first + d.n - b.first + b.size - 1) / b.size);
    if (how == S1Precond::diagblock)
      for (std::int64_t l = 0; l < nd; ++l) dense_level_block(d, b.first + l * b.size, b.size, zero, m, t);
    BlockRun rest = b;
    rest.first += nd * b.size;
    rest.count -= nd;
    if (rest.count > 0) precond_add(c, rest, zero, m, t);
  }

  // compute: the whole dense block as one, factorised once
  if (how != S1Precond::genoblock || d.n == 0) return 0;
  for (std::int64_t e = d.first + 1; e <= d.first + d.n; ++e) {
    m.blklim(e) = static_cast<std::int32_t>(d.first + d.n);
    m.diainv(e) = 0.0;
  }
  std::copy(d.block, d.block + d.n * (d.n + 1) / 2, chol);
  return lapack::dpptrf('L', static_cast<int>(d.n), chol);
}

double s1diablox_apply(const BlockInverses& m, const DenseRange& d, const double* chol, S1Precond how,
                       const double* r, double* z, int& info) {
  info = 0;
  if (how != S1Precond::genoblock || d.n == 0) return precond_apply(m, r, z, 1, m.n);

  // compute: the blocks before and after the dense range, then the range
  // by the factor of its block
  double tau = 0.0;
  if (d.first >= 1) tau += precond_apply(m, r, z, 1, d.first);
  const std::int64_t last = d.first + d.n;
  if (last < m.n) tau += precond_apply(m, r, z, last + 1, m.n);
  const auto n = static_cast<int>(d.n);
  std::copy(r + d.first, r + last, z + d.first);
  info = lapack::dpptrs('L', n, 1, chol, z + d.first, n);
  return tau + lapack::ddot(n, r + d.first, z + d.first);
}

// ---- set-up ----------------------------------------------------------------------

void s1step_setup1() {
  // check inputs: genetic groups only as an "IDE" effect
  auto& ss = singlestep;
  const auto& gg = geneticgroups;
  if (gg.gengroups && gg.krndggrp > 0 && cov_option(model.kovrnd(gg.krndggrp)) != CovOption::Ide) {
    errl_set(1, fmt::free("Genetic group effect *not* IDE?"));
    errl_set(2, fmt::free("Covariance option given is \"" + std::string(fmt::trim(model.kovrnd(gg.krndggrp))) + "\"!"));
    write_errlines(1, 2, true);
  }

  // check inputs: one "GIN" effect carries the animals
  ss.krndgin = -1;
  for (int k = 1; k <= numbers.krand; ++k) {
    if (cov_option(model.kovrnd(k)) != CovOption::Gin) continue;
    if (ss.krndgin > 0) {
      errl_set(1, fmt::free("More than one \"GIN\" effect found in model"));
      errl_set(2, fmt::free(" not implemented for S1STEP"));
      write_errlines(1, 2, true);
    }
    ss.krndgin = k;
  }
  if (ss.krndgin < 0 || !ss.itvec.allocated()) {
    errl_set(1, fmt::free("***** ERROR in run option \"--s1step\" : no random effect with covariance option \"GIN\""));
    errl_set(2, fmt::free("      ... the genotyped and non-genotyped animals are the levels of one \"GIN\" effect"));
    write_errlines(1, 2, true);
  }

  // compute: the animals by genotype status (1 or 2, checked on reading)
  const int k = ss.krndgin;
  ss.nan_type[0] = ss.nan_type[1] = 0;
  for (std::int64_t l = 1; l <= levels.rn_nlev(k, 1); ++l) ++ss.nan_type[ss.itvec(l) == 2 ? 1 : 0];
  ss.nanim11 = static_cast<std::int32_t>(ss.nan_type[0]);
  ss.nanim22 = static_cast<std::int32_t>(ss.nan_type[1]);
  numbers.nanim = ss.nanim11 + ss.nanim22;

  // write
  io::screen(fmt::free("No. of non-genotyped animals = ", ss.nan_type[0]));
  io::screen(fmt::free("No. of genotyped animals     = ", ss.nan_type[1]));
  io::screen(fmt::free("Total no. of animals         = ", numbers.nanim));
  levels.rn_nlev(k, 1) = numbers.nanim;
  if (gg.gengroups && gg.krndggrp > 0) levels.rn_nlev(gg.krndggrp, 1) = gg.nggroups;
}

void s1step_setup2() {
  // set up: the inverses, multipliers and the identity map
  auto& ss = singlestep;
  if (options.details) io::screen(fmt::free("Start S1STEP_SETUP2"));
  solver_setup("S1STEP", false);

  // check: the packed block must stay within the 4-byte positions of LAPACK
  const int k = ss.krndgin, q = model.krfit(k);
  ss.kkstart = mudmap.rn_start(k);
  ss.kkeqns = static_cast<std::int64_t>(q) * ss.nanim22;
  ss.kkend = ss.kkstart + ss.kkeqns;
  const std::int64_t nden = ss.kkeqns * (ss.kkeqns + 1) / 2;
  if (nden > 2147483647) {
    errl_set(1, fmt::free("***** ERROR : dense block of the genotyped animals too large for packed LAPACK routines"));
    errl_set(2, fmt::free("      No. of \"dense\" equations =", ss.kkeqns));
    errl_set(3, fmt::free("      ... its triangle must hold fewer than 2**31 elements"));
    write_errlines(1, 3, true);
  }

  // compute: the renumbering and the dense block
  ss.ieqkk.alloc("ieqkk", 1, std::max<std::int64_t>(ss.kkeqns, 1), 0);
  s1step_renumber(ss.itvec, levels.rn_nlev(k, 1), q, ss.kkstart, orders.ieqnew, ss.ieqkk);
  ss.zhzden.alloc("ZHZDEN", 1, std::max<std::int64_t>(nden, 1), 0.0);
  if (s1_precond(ss.how_precond) == S1Precond::genoblock)
    ss.zhzchol.alloc("ZHZCHOL", 1, std::max<std::int64_t>(nden, 1), 0.0);
}

// ---- the solution ------------------------------------------------------------------

namespace {

std::string pad47(std::string_view text, const std::string& value) {
  std::string s(text);
  s.resize(47, ' ');
  return s + "\"" + value + "\"";
}

// Progress of the iterates, with the elapsed seconds of the run.
void s1_pcg_line(int iter, double conver, double devsq, double solsq) {
  const double secs = static_cast<double>(clock_count() - static_cast<std::int64_t>(times.tt0[1])) /
                      static_cast<double>(times.rate);
  io::screen(fmt::X(3) + "PCG" + fmt::I(iter, 6) + fmt::G(conver, 16, 6) + fmt::G(devsq, 16, 6) +
             fmt::G(solsq, 16, 6) + fmt::X(2) + "time" + fmt::F(secs, 18, 1));
}

}  // namespace

void s1step_pcg() {
  // set up: vectors; conjugate gradients keep the search direction and its
  // product side by side in prev
  auto& si = solveits;
  auto& so = solutions;
  auto& ss = singlestep;
  auto& px = px_lnklst;
  const std::int64_t n = mmequations.neqns;
  so.solns.alloc("SOLNS", 1, n, 0.0);
  si.adjold.alloc("ADJOLD", 1, n, 0.0);
  si.adj2.alloc("ADJ2", 1, n, 0.0);
  si.prev.alloc("PREV", 1, 2 * n, 0.0);
  si.gauss = false;
  const S1Precond how = s1_precond(ss.how_precond);
  const IterControl ctl = iter_control(si);
  io::screen(fmt::free(pad47("Pre-conditioning scheme selected:", ss.how_precond)));
  io::screen(fmt::free(pad47("Dense Cholesky factorisation option:", densemme.how_factor)));
  io::screen(fmt::free("Maximum no. of iterates                    =", ctl.maxiter));
  io::screen(fmt::free("Interval (iterates) to reset residuals     =", ctl.pcg_reset));
  io::screen(fmt::free("Convergence criterion: SS deviations       =", ctl.d_conver));
  io::screen(fmt::free("Convergence criterion: SS dev.s/SS sol.s   =", ctl.c_conver));
  zlmtimes(1, 0, "Start PCG iterations");

  // set up: the preconditioner, the dense block factorised once
  const ZhzView c = zhz_view(px, n);
  const DenseRange d{ss.kkstart, ss.kkeqns, ss.zhzden.data()};
  std::vector<BlockRun> runs;
  if (how != S1Precond::diagonals) runs = model_block_runs(si.diagsonly);
  BlockTally t;
  double* chol = how == S1Precond::genoblock ? ss.zhzchol.data() : nullptr;
  const int info = s1diablox_setup(c, d, runs, how, numbers.zero, si.blocks, t, chol);
  for (const auto& [e, v] : t.zero_diag)
    io::screen(fmt::free(how == S1Precond::diagonals ? "zero diag?" : "zero diag ?", e, v));
  if (info != 0) {
    errl_set(1, fmt::free("S1STEP: Cholesky factoriz. -- error code", info));
    errl_set(2, fmt::free("... coeff. matrix must be positive definite"));
    write_errlines(1, 2, true);
  }

  // compute: the measures weigh each equation by its diagonal, those of
  // the dense range from the block
  const std::vector<double> weight = s1_diagonal(c, d);
  const IterResult out = precongrad(
      n, px.zrhs.data(), so.solns.data(), weight.data(),
      [&c, &d](const double* p, double* w, std::int64_t inc) { return s1mult_zhz(c, d, p, w, inc); },
      [&](const double* r, double* z) {
        int code = 0;
        const double tau = s1diablox_apply(si.blocks, d, chol, how, r, z, code);
        if (code != 0) zlm_stop("error dpptrs");
        return tau;
      },
      ctl, si.adjold.data(), si.adj2.data(), si.prev.data(), s1_pcg_line);
  si.iter = out.iter;
  si.conver = out.conver;
  si.devsq = out.devsq;
  si.solsq = out.solsq;

  // write: the outcome
  if (out.status == IterStatus::NotPosdef) {
    errl_set(1, fmt::free("***** ERROR in single-step solution : p'Cp not positive at iterate", out.iter));
    errl_set(2, fmt::free("      ... the coefficient matrix of the mixed model equations is not positive definite"));
    write_errlines(1, 2, true);
  }
  io::screen("");
  io::screen(fmt::equals_line(40, "No. of PCG iterations ", fmt::I(out.iter, 8)));
  if (out.status == IterStatus::MaxIter) {
    errl_set(1, fmt::free("***** WARNING : single-step solution not converged after", ctl.maxiter, "iterates"));
    errl_set(2, fmt::free("      ... the solutions written are those of the last iterate"));
    write_errlines(1, 2, false);
  }
  io::screen(fmt::equals_line(40, "Final SS(solutions)", fmt::G(out.solsq, 22, 10)));
  io::screen(fmt::equals_line(40, "Final SS(deviations)", fmt::G(out.devsq, 22, 10)));
  // No deviation is converged, also where there is no solution to measure
  // it against (a model without equations): 0, not 0/0.
  const double ratio = out.devsq == 0.0 ? 0.0 : out.devsq / out.solsq;
  io::screen(fmt::equals_line(40, "Final SS(dev)/SS(sol)", fmt::G(ratio, 22, 10)));

  // write: the solutions, in the renumbered order the writers map through
  // ieqnew
  px.zdia.dealloc();
  px.zrhs.dealloc();
  px.zhz.dealloc();
  si.adjold.dealloc();
  si.adj2.dealloc();
  si.prev.dealloc();
  so.solsave.alloc("SOLSAVE", 1, std::max<std::int64_t>(n, 1), 0.0);
  std::copy(so.solns.data(), so.solns.data() + n, so.solsave.data());
  so.solserrors = false;
  write_fixsolns();
  write_randsolns();
}

// ---- the run -----------------------------------------------------------------------

void single_step() {
  // check inputs
  if (options.principal) zlm_stop("PC with s1");

  // set up: the animals, the numbering and recoding of every run, the
  // parameter vector, then the dense range
  s1step_setup1();
  equation_nos();
  data_recode();
  // the levels PSEUDOFIX treats as fixed, as every iterative solution
  // checks them
  check_fixed_levels();
  lsq_fixed_values();
  write_modelsum();
  covs2parvec(true, false);
  s1step_setup2();
  auto& ss = singlestep;
  io::screen(fmt::free("how_factor " + densemme.how_factor, ss.kkeqns));
  if (model.anal_type == 3 || model.anal_type == 4) {
    io::screen(fmt::free("RR for s1step not implemented"));
    zlm_notyet();
  }

  // compute: the equations, sparse and dense, then their solution
  llmme_equations(DenseRange{ss.kkstart, ss.kkeqns, ss.zhzden.data()}, false);
  s1step_pcg();
}

}  // namespace zl

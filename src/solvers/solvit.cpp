#include "solvers/solvit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/covpoint.h"
#include "covariance/randomvars.h"
#include "covariance/residualvars.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "mmm/buildmmm.h"
#include "mmm/givenfixed.h"
#include "mmm/setups.h"
#include "output/writesolns.h"
#include "recode/equations.h"
#include "recode/lsqfixed.h"
#include "recode/recfiles.h"
#include "recode/recodedata.h"
#include "solvers/llmme.h"
#include "solvers/mmefiles.h"
#include "mmm/numbering.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/px_lnklst.h"
#include "state/randasfix.h"
#include "state/randomvars_record.h"
#include "state/residualvars_record.h"
#include "state/solutions.h"
#include "state/solveits.h"
#include "state/sparse.h"

namespace zl {

namespace {

// The rows of a symmetric matrix (order n, full, leading dimension n) on
// the screen: the row number in 3 columns, then 8 values a line, each line
// of a row from column 4.
void show_rows(const std::vector<double>& a, int n) {
  for (int i = 1; i <= n; ++i) {
    std::string line = fmt::I(i, 3);
    for (int j = 1; j <= n; ++j) {
      line += fmt::F(a[static_cast<std::size_t>((i - 1) + (j - 1) * n)], 10, 5);
      if (j % 8 == 0 && j < n) {
        io::screen(line);
        line = fmt::X(3);
      }
    }
    io::screen(line);
  }
}

}  // namespace

// ---- what --sweet can take -----------------------------------------------------------

void check_sweet() {
  // check inputs: the route and the analysis
  const int np = numbers.isweet, krand = numbers.krand;
  const std::string opt = "***** ERROR in run option \"--sweet\" : ";
  auto refuse = [](std::initializer_list<std::string> lines) { zlm_stop_lines(lines); };
  auto name = [](int k) { return fmt::quoted_trimmed(model.krandom(k)); };
  if (options.dense_mme)
    refuse({fmt::free(opt + "the paired layout is solved iteratively only"),
            fmt::free("      ... it cannot be combined with the dense route (\"--dense\", \"--solve\")")});
  // "--sweet n" recodes the first 2n random effects of every trait as n
  // pairs
  for (int q = 1; q <= numbers.nq; ++q)
    if (numbers.nrand(q) < 2 * np)
      refuse({fmt::free("Run option \"--sweet" + std::to_string(np) + "\" asks for", np,
                        "factor-analytic pair(s) of random effects"),
              fmt::free("   ... but trait", q, "has", numbers.nrand(q), "random effect(s): needs", 2 * np)});
  // A pair's equations enter with unit variances and no covariance
  // matrix: that is the model only where every equation of a random
  // effect is a principal component of unit variance, with its loadings
  // on the records.
  if (!options.principal)
    refuse({fmt::free(opt + "it solves reduced-rank analyses only (ANALYSIS MUV PC, RR PC or MRR PC;",
                      "one trait: ANALYSIS MUV PC 1)"),
            fmt::free("      ... the pairs' equations enter with unit variances: principal components, whose",
                      "loadings the records carry"),
            fmt::free("      in a reduced-rank analysis; in any other the effects' variances would be lost")});

  // compute: the pairs' effects in order, each with a matrix of its own;
  // each pair one animal's common and specific parts, both on the first
  // effect's relationship inverse and levels; no other effect with a
  // structure between levels
  for (int q = 1; q <= numbers.nq; ++q)
    for (int i = 1; i <= 2 * np; ++i)
      if (model.nranno(i, q) != i)
        refuse({fmt::free(opt + "random effect " + fmt::quoted_trimmed(model.random(i, q)) + " of trait", q,
                          "is not effect", i, "of the pairs"),
                fmt::free("      ... the first", 2 * np, "random effects of every trait are the pairs' effects, in the",
                          "order of the MODEL block,"),
                fmt::free("      each with a VARIANCE block of its own, the blocks in the same order (not a",
                          "correlated pair \"a+b\")")});
  for (int k = 1; k <= 2 * np - 1; k += 2) {
    if (cov_option(model.kovrnd(k)) != CovOption::Nrm)
      refuse({fmt::free(opt + "random effect " + name(k), "opens a pair but is not an \"NRM\" effect"),
              fmt::free("      ... each pair starts with an animal effect fitted with the numerator relationships")});
    if (cov_option(model.kovrnd(k + 1)) != CovOption::Nrm)
      refuse({fmt::free(opt + "random effect " + name(k + 1), "closes a pair but is not an \"NRM\" effect"),
              fmt::free("      ... the second effect of a pair is another part of the same animals: fitted with the",
                        "numerator"),
              fmt::free("      relationships, with the first effect's code in every record")});
  }
  for (int k = 2 * np + 1; k <= krand; ++k) {
    const CovOption o = cov_option(model.kovrnd(k));
    if (o == CovOption::Ide || o == CovOption::Peq) continue;
    refuse({fmt::free(opt + "random effect " + name(k), "is not in the", np, "pair(s)"),
            fmt::free("      ... outside the pairs only \"IDE\" and \"PEQ\" effects can be solved;",
                      "this one would have no equations")});
  }
}

// ---- set-up -----------------------------------------------------------------------------

void ggenmatinv() {
  // set up: the covariance matrix of the groups, in full
  auto& ra = randasfix;
  const int n = ra.ggfit;
  std::vector<double> c(static_cast<std::size_t>(n) * n), w(static_cast<std::size_t>(n) * (n + 1) / 2);
  half2full(ra.covgg.data(), c.data(), n, n);

  // compute: with reduced rank the groups' matrix on the factor's scale,
  // Q C Q' (Q the effect's factor in sigs)
  if (options.principal) {
    std::vector<double> qc(c.size(), 0.0), qcq(c.size(), 0.0);
    auto q = [&](int i, int j) { return randomvars.sigs(i, j, ra.ggrand); };
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) {
        double s = 0.0;
        for (int k = 1; k <= n; ++k) s += q(i, k) * c[static_cast<std::size_t>((k - 1) + (j - 1) * n)];
        qc[static_cast<std::size_t>((i - 1) + (j - 1) * n)] = s;
      }
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) {
        double s = 0.0;
        for (int k = 1; k <= n; ++k) s += qc[static_cast<std::size_t>((i - 1) + (k - 1) * n)] * q(j, k);
        qcq[static_cast<std::size_t>((i - 1) + (j - 1) * n)] = s;
      }
    show_rows(qcq, n);
    c = qcq;
  }
  full2half(c.data(), w.data(), n, n);
  double det = 0.0;
  int nrank = 0;
  dxjxhf(w.data(), det, numbers.zero, nrank, n, false);
  if (nrank < n) {
    open_zlmlog(99);
    errl_set(1, fmt::free("Inverse cov matrix genetic groups not full rank"));
    write_errlines(1, 1, false);
    stopzelmor();
  }

  // write
  half2full(w.data(), c.data(), n, n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      const double x = c[static_cast<std::size_t>((i - 1) + (j - 1) * n)];
      ra.siggg(i, j) = x;
      ra.llziggg(i, j) = x != 0.0;
    }
  show_rows(c, n);
}

void setup_solvit() { solver_setup("SOLVIT", true); }

void solver_setup(const char* run, bool group_inverse) {
  // set up
  const std::string tag = std::string("\"") + run + "\"";
  if (options.details) io::screen(fmt::free(std::string("Start set-up ") + run));
  auto& rv = residualvars;
  auto& rn = randomvars;
  alloc_or_stop("eei", [] { alloc_resids(); });
  if (options.randreg && !rv.eevec.allocated())
    alloc_or_stop("all eevec", [&] {
      rv.eevec.alloc("eevec", 1, numbers.nq * (numbers.nq + 1) / 2, 1, std::max(model.rr_resteps, 1), 0.0);
    });

  // compute: the covariance inverses of the parameter vector
  CovPoint pt = decode_point(estimates.parvec, PointScope::Residual);
  RinvResult rs = rinverse(pt, 0);
  if (rs.invalid()) {
    write_rinverse(rs);
    errl_set(1, fmt::free(tag + ": Invalid matrix of error covariances"));
    write_errlines(1, 1, true);
  }
  const int krand = std::max(numbers.krand, 1), mfit = std::max(numbers.mfit, 1);
  alloc_or_stop("all sigs", [&] {
    rn.detl.alloc("detl", 1, krand, 0.0);
    rn.sigs.alloc("sigs", {1, mfit, 1, mfit, 1, krand}, 0.0);
    rn.detran.alloc("detran", 1, krand, 0.0);
  });
  extend_point(estimates.parvec, pt, PointScope::Random);
  // the given values are the point, as in BLUP: a positive definite matrix
  // has its full inverse, however near singular
  if (g_inverse(pt, 0, InverseRule::AsGiven) == CovStatus::Invalid) {
    errl_set(1, fmt::free(tag + ": Invalid matrix of random effects covariances"));
    write_errlines(1, 1, true);
  }
  if (group_inverse && randasfix.ggmatrix) ggenmatinv();

  // write: the multiplier arrays and the identity map
  dpositions();
  const std::int64_t n = std::max(mmequations.neqns, 1);
  alloc_or_stop("all ieqnew", [&] { orders.ieqnew.alloc("ieqnew", 1, n, 0); });
  for (std::int64_t e = 1; e <= n; ++e) orders.ieqnew(e) = static_cast<std::int32_t>(e);
}

// ---- the blocks of the preconditioner ------------------------------------------------------

std::vector<BlockRun> model_block_runs(bool diagsonly) {
  // set up
  std::vector<BlockRun> runs;
  auto add = [&runs](std::int64_t first, std::int64_t size, std::int64_t count, bool couplings, int effect) {
    if (size > 0 && count > 0)
      runs.push_back(BlockRun{first, static_cast<std::int32_t>(size), count, couplings, effect});
  };
  const int nq = numbers.nq;
  const auto& mu = mudmap;

  // compute: covariables and fixed effects of every trait
  for (int iq = 1; iq <= nq; ++iq) {
    const int kq = options.equal_model ? 1 : iq;
    for (int i = 1; i <= numbers.ncov(iq); ++i) {
      int kk = 1, jj = 0;
      get_cvnest_lev(i, iq, kk, jj);
      add(mu.cv_start(i, iq), model.nreg(i, iq) - model.nreg0(i, iq) + 1, kk, true, 0);
    }
    Arr1<int> ind("ind", 1, std::max(numbers.nfix(kq), 1), 0), jnd("jnd", 1, std::max(numbers.nfix(kq), 1), 0);
    order_fixeff(numbers.nfix(kq), iq, numbers.mfix, ind, jnd);
    for (int p = 1; p <= numbers.nfix(kq); ++p) {
      const int i = ind(p);
      const std::int64_t nlev = levels.fx_nlev(i, iq);
      if (nlev < solveits.mblox)
        add(mu.fx_start(i, iq), nlev, 1, true, 0);
      else
        add(mu.fx_start(i, iq), 1, nlev, true, 0);
    }
  }

  // compute: random effects, level by level
  const int npair = options.sweetfa ? numbers.isweet : 0;
  auto own = [](int k) {
    return cov_option(model.kovrnd(k)) != CovOption::Peq && !(model.semiprnd.allocated() && model.semiprnd(k));
  };
  for (int k = 1; k <= numbers.krand; ++k)
    if (k > 2 * npair && own(k) && cov_option(model.kovrnd(k)) == CovOption::Ide)
      add(mu.rn_start(k), model.krfit(k), levels.rn_nlev(k, 1), !diagsonly, k);
  for (int k = 1; k <= numbers.krand; ++k) {
    if (k <= 2 * npair) {
      if (k % 2 == 1) add(mu.rn_start(k), model.krfit(k) + model.krfit(k + 1), levels.rn_nlev(k, 1), true, k);
    } else if (own(k) && cov_option(model.kovrnd(k)) != CovOption::Ide) {
      add(mu.rn_start(k), model.krfit(k), levels.rn_nlev(k, 1), !diagsonly, k);
    }
  }

  // compute: the trait means, one block after all other equations
  int nmean = 0;
  std::int32_t first_mean = 0;
  for (int q = 1; q <= nq; ++q)
    if (model.mean(q)) {
      if (nmean++ == 0) first_mean = mmequations.neq_mean(q);
    }
  if (nmean > 0) add(first_mean - 1, nmean, 1, true, 0);

  // check: the blocks follow each other over equations 1..neqns
  std::stable_sort(runs.begin(), runs.end(), [](const BlockRun& a, const BlockRun& b) { return a.first < b.first; });
  std::int64_t at = 0;
  for (const BlockRun& r : runs) {
    if (r.first != at) break;
    at += static_cast<std::int64_t>(r.size) * r.count;
  }
  if (at != mmequations.neqns) {
    errl_set(1, fmt::free("***** ERROR : the blocks of the preconditioner do not cover the equations"));
    errl_set(2, fmt::free("      equations =", mmequations.neqns, " covered in order =", at));
    write_errlines(1, 2, true);
  }
  return runs;
}

namespace {

// diablox in its set-up mode: the blocks of every run from the store, the
// counts of record solveits and their screen lines.
void setup_blocks(const ZhzView& c, const std::vector<BlockRun>& runs) {
  // set up
  auto& si = solveits;
  const int krand = std::max(numbers.krand, 1), top = 2 * std::max(numbers.mfit, 1);
  si.mm.alloc("mm", 1, krand, 0);
  si.mmm.alloc("mmm", 0, top, 0);
  precond_begin(c.n, si.blocks);
  BlockTally t;
  auto copy_counts = [&]() {
    for (std::size_t k = 1; k < t.mm.size() && static_cast<std::int64_t>(k) <= si.mm.hi(); ++k)
      si.mm(static_cast<std::int64_t>(k)) = static_cast<int>(t.mm[k]);
    for (std::size_t k = 0; k < t.mmm.size() && static_cast<std::int64_t>(k) <= si.mmm.hi(); ++k)
      si.mmm(static_cast<std::int64_t>(k)) = static_cast<int>(t.mmm[k]);
  };
  auto counts = [&](const char* when, int k) {
    copy_counts();
    std::string a = fmt::free(when, k, "mm");
    for (std::int64_t i = 1; i <= si.mm.hi(); ++i) a += " " + fmt::free_item(static_cast<std::int64_t>(si.mm(i)));
    std::string b = fmt::free("mmm");
    for (std::int64_t i = 0; i <= si.mmm.hi(); ++i) b += " " + fmt::free_item(static_cast<std::int64_t>(si.mmm(i)));
    io::screen(a);
    io::screen(b);
  };

  // compute: run by run
  const bool pairs = options.sweetfa;
  for (const BlockRun& r : runs) {
    const bool pair = pairs && r.effect > 0 && r.effect <= 2 * numbers.isweet;
    if (pair) counts("before", r.effect);
    const std::size_t z0 = t.zero_diag.size();
    precond_add(c, r, numbers.zero, si.blocks, t);
    for (std::size_t k = z0; k < t.zero_diag.size(); ++k)
      io::screen(fmt::free("zero diag ?", t.zero_diag[k].first, t.zero_diag[k].second));
    if (pair) counts("after", r.effect);
  }
  copy_counts();
}

// The progress lines of the two solvers.
void pcg_line(int iter, double conver, double devsq, double solsq) {
  io::screen(fmt::X(3) + "PCG" + fmt::I(iter, 6) + fmt::G(conver, 16, 6) + fmt::G(devsq, 16, 6) +
             fmt::G(solsq, 16, 6) + fmt::X(2) + "time" + fmt::F(cpu_seconds(), 18, 1));
}
void gau_line(int iter, double conver, double devsq, double solsq) {
  io::screen(fmt::X(6) + "GAU" + fmt::I(iter, 6) + fmt::G(conver, 16, 6) + fmt::G(devsq, 16, 6) +
             fmt::G(solsq, 16, 6));
}

// The structure of the equations in the store, with the counts the run
// reports: "MaxNonZeros", the number of elements and the equations
// without couplings and right-hand side.
void structure_pass(RecordWork& w, std::int64_t n, const DenseRange& dense) {
  // set up: the capacity, from "MaxNonZeros" or the estimate
  auto& px = px_lnklst;
  const bool given = set_mzhz(px.mzhz);
  alloc_or_stop("alloc maxzhzits", [&] {
    sparse.xrhs.alloc("XRHS", 1, n, 0.0);
    sparse.xhx.alloc("XhX", 1, std::max(numbers.lim1, 1), 1, std::max(numbers.lim1, 1), 0.0);
  });
  px.nrczhz = 0;

  // compute: the pass, then the rows holding exactly the elements met.
  // The store is sized by what the pass meets, so the estimate of set_mzhz
  // limits nothing; a capacity given in "MaxNonZeros" or at the keyboard
  // is kept to; a file that holds no capacity gives none.
  LlPass pass(given ? px.mzhz : std::numeric_limits<std::int64_t>::max());
  pass.dense_range(dense);
  try {
    build_llmme(pass, w, false);
  } catch (const std::bad_alloc&) {
    zlm_noalloc("JVCOL", 5, {pass.count()});
  }
  if (pass.full()) {
    io::screen(fmt::free("nrczhz", pass.count(), px.mzhz));  // exact after full()
    io::screen(fmt::free(" ... give a larger capacity in file " + fmt::quoted_trimmed(filenames.mzhzfile),
                         "or at the keyboard with run option \"--chooz\""));
    zlm_stop("\"lnkloc\" : dimensions exceeded !!");
  }
  pass.layout(px, n);
  px.mzhz = px.nrczhz;

  // write: the capacity the next run needs, and the counts
  // under a temporary name until complete: a cut file would set the next
  // run's capacity.  The count is that of this route's structure (the
  // paired or interleaved forms and the single-step block hold other
  // elements): the route is named, so that another route finds its own.
  io::open_unit(io::kMaxNonZerosOut, std::string(fmt::trim(filenames.mzhzfile)), io::Mode::Replace);
  io::write_line(io::kMaxNonZerosOut, fmt::free(px.nrczhz));
  io::write_line(io::kMaxNonZerosOut, " " + structure_route());
  io::close_unit(io::kMaxNonZerosOut);
  io::screen(fmt::free("Total no. of equations in MME                    =", n));
  io::screen(fmt::free("No. of non-zero off-diagonal elements (triangle) =", px.nrczhz));
  std::vector<char> coupled(static_cast<std::size_t>(n) + 1, 0);
  for (std::int64_t r = 1; r <= n; ++r)
    for (std::int64_t p = px.jfirst(r); p < px.jfirst(r + 1); ++p) {
      coupled[static_cast<std::size_t>(r)] = 1;
      coupled[static_cast<std::size_t>(px.jvcol(p))] = 1;
    }
  std::int64_t alone = 0;
  for (std::int64_t r = 1; r <= n; ++r)
    if (!coupled[static_cast<std::size_t>(r)] && sparse.xrhs(r) == 0.0) ++alone;
  io::screen(fmt::free("No. of eq.ns w/out off-diag.s & zero RHS         =", alone));
}

// The values of the equations at the places of the structure pass, with
// the equations fixed at zero cleared; the dense block is filled and its
// share of non-zero elements reported.
void value_pass(RecordWork& w, std::int64_t n, const DenseRange& dense, bool dumps) {
  // set up
  auto& px = px_lnklst;
  alloc_or_stop("alloc maxzhzits", [&] {
    px.zhz.alloc("ZHZ", 1, std::max<std::int64_t>(px.nrczhz, 1), 0.0);
    px.zdia.alloc("ZDIA", 1, n, 0.0);
  });
  sparse.xrhs.fill(0.0);
  sparse.xhx.fill(0.0);

  // compute
  setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  const std::int64_t nden = dense.n * (dense.n + 1) / 2;
  std::fill(dense.block, dense.block + (dense.n > 0 ? nden : 0), 0.0);
  LlPass pass(px, n);
  pass.dense_range(dense);
  build_llmme(pass, w, dumps);
  close_recunit(io::kRecRecords);
  close_recunit(io::kRecEquations);
  deall_recdata();
  if (dense.n > 0) {
    const auto nd = static_cast<std::int64_t>(nden - std::count(dense.block, dense.block + nden, 0.0));
    io::screen(fmt::free("No. of \"dense\" equations                         =", dense.n));
    io::screen(fmt::free("... non-zero elements (triangle)                 =", nd,
                         static_cast<std::int64_t>(std::llround(100.0 * static_cast<double>(nd) /
                                                                static_cast<double>(nden))),
                         "%"));
  }
  alloc_or_stop("all zrhs", [&] { px.zrhs.alloc("ZRHS", 1, n, 0.0); });
  std::copy(sparse.xrhs.data(), sparse.xrhs.data() + n, px.zrhs.data());
  sparse.xrhs.dealloc();

  // compute: the equations fixed at zero lose their rows, columns,
  // diagonals and right-hand sides, in one pass over the store
  std::vector<char> zeroed(static_cast<std::size_t>(n) + 1, 0);
  for (std::int32_t k = 1; k <= mmequations.nzero; ++k) {
    const std::int32_t e = mmequations.ieqzero(k);
    const std::int64_t r = e >= 1 && e <= n ? orders.ieqnew(e) : 0;
    if (r <= 0) continue;
    zeroed[static_cast<std::size_t>(r)] = 1;
    px.zdia(r) = 0.0;
    px.zrhs(r) = 0.0;
  }
  std::int64_t nzero = 0;
  for (std::int64_t r = 1; r <= n; ++r)
    for (std::int64_t p = px.jfirst(r); p < px.jfirst(r + 1); ++p) {
      if (zeroed[static_cast<std::size_t>(r)] || zeroed[static_cast<std::size_t>(px.jvcol(p))]) px.zhz(p) = 0.0;
      if (px.zhz(p) == 0.0) ++nzero;
    }
  if (nzero > 0) io::screen(fmt::free("No. of zero elements in ZHZ                      =", nzero));
}

// Solves the equations in the store by the run's solver from zero start
// values, with its screen lines; the solutions in solutions.solns.
void solve_store(std::int64_t n) {
  // set up: the solutions and work vectors
  auto& si = solveits;
  auto& so = solutions;
  // conjugate gradients keep the search direction and its product side
  // by side in prev
  alloc_or_stop("all solns", [&] {
    so.solns.alloc("SOLNS", 1, n, 0.0);
    si.adjold.alloc("ADJOLD", 1, n, 0.0);
    si.adj2.alloc("ADJ2", 1, n, 0.0);
    si.prev.alloc("PREV", 1, si.gauss ? n : 2 * n, 0.0);
  });

  // set up: the preconditioner; Gauss-Seidel solves each block with its
  // couplings, whatever --donly says, or it would solve other equations
  const ZhzView c = zhz_view(px_lnklst, n);
  bool diagsonly = si.diagsonly;
  if (si.gauss && diagsonly) {
    io::screen(fmt::free("Gauss-Seidel solves every block with its couplings: \"--donly\" is not used"));
    diagsonly = false;
  }
  setup_blocks(c, model_block_runs(diagsonly));
  zlmtimes(1, 0, "Start iterations");

  // compute
  const IterControl ctl = iter_control(si);
  IterResult out;
  if (si.gauss) {
    out = gausseidel(c, si.blocks, px_lnklst.zrhs.data(), so.solns.data(), ctl, si.adjold.data(), si.prev.data(),
                     si.adj2.data(), gau_line);
  } else {
    out = precongrad(
        n, px_lnklst.zrhs.data(), so.solns.data(), c.dia,
        [&c](const double* p, double* w, std::int64_t inc) { return mult_zhz(c, p, w, inc); },
        [&blocks = si.blocks, n](const double* r, double* z) { return precond_apply(blocks, r, z, 1, n); }, ctl,
        si.adjold.data(), si.adj2.data(), si.prev.data(), pcg_line);
  }
  si.iter = out.iter;
  si.conver = out.conver;
  si.devsq = out.devsq;
  si.solsq = out.solsq;

  // write
  if (out.status == IterStatus::NotPosdef) {
    errl_set(1, fmt::free("***** ERROR in iterative solution : p'Cp not positive at iterate", out.iter));
    errl_set(2, fmt::free("      ... the coefficient matrix of the mixed model equations is not positive definite"));
    write_errlines(1, 2, true);
  }
  if (si.gauss) {
    io::screen("No. of Gauss-Seidel iterations =" + fmt::I(out.iter, 8));
  } else {
    io::screen("");
    io::screen(fmt::equals_line(40, "No. of PCG iterations ", fmt::I(out.iter, 8)));
  }
  if (out.status == IterStatus::MaxIter) {
    errl_set(1, fmt::free("***** WARNING : iterative solution not converged after", ctl.maxiter, "iterates"));
    errl_set(2, fmt::free("      ... the solutions written are those of the last iterate"));
    write_errlines(1, 2, false);
  }
  io::screen(fmt::equals_line(40, "Final SS(solutions)", fmt::G(out.solsq, 22, 10)));
  io::screen(fmt::equals_line(40, "Final SS(deviations)", fmt::G(out.devsq, 22, 10)));
  // No deviation is converged, also where there is no solution to measure
  // it against (a model without equations): 0, not 0/0.
  const double ratio = out.devsq == 0.0 ? 0.0 : out.devsq / out.solsq;
  io::screen(fmt::equals_line(40, "Final SS(dev)/SS(sol)", fmt::G(ratio, 22, 10)));
}

// The solution files read each random effect's equations level after
// level from its own start, as every other run numbers them.  The pairs of
// "--sweet" were solved with their two effects' equations alternating
// level by level from the first effect's start: the second effect gets its
// own start after the first's levels, and the map of equations to rows
// of the solved system takes each equation to its row in the pair's run.
void unpair_sweet_equations() {
  auto& mu = mudmap;
  auto& ieq = orders.ieqnew;
  for (int k = 1; k <= 2 * numbers.isweet - 1; k += 2) {
    const std::int64_t s = mu.rn_start(k), nlev = levels.rn_nlev(k, 1);
    const int a = model.krfit(k), b = model.krfit(k + 1);
    for (std::int64_t l = 1; l <= nlev; ++l) {
      const std::int64_t row = s + (l - 1) * (a + b);
      for (int j = 1; j <= a; ++j) ieq(s + (l - 1) * a + j) = static_cast<std::int32_t>(row + j);
      for (int j = 1; j <= b; ++j) ieq(s + nlev * a + (l - 1) * b + j) = static_cast<std::int32_t>(row + a + j);
    }
    mu.rn_start(k + 1) = static_cast<std::int32_t>(s + nlev * a);
  }
}

}  // namespace

// ---- the run -----------------------------------------------------------------------------

void llmme_equations(const DenseRange& dense, bool dumps) {
  // set up
  const std::int64_t n = mmequations.neqns;
  RecordWork w;
  w.alloc(numbers.maxnr + (geneticgroups.gengroups ? geneticgroups.nggroups : 0), numbers.lim1);
  setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil2);

  // compute: twice over the data
  structure_pass(w, n, dense);
  value_pass(w, n, dense, dumps);
  w.release();
}

void solvit_equations() { llmme_equations(DenseRange{}, true); }

void solvit_solve() { solve_store(mmequations.neqns); }

void solvit_mme() {
  // check inputs
  for (int q = 1; q <= numbers.nq; ++q)
    if (model.mean(q)) {
      io::screen(fmt::free(" no means option for iterative solutions"));
      zlm_notyet();
    }
  // the covariance inverses and the records' multipliers; then a value
  // PSEUDOFIX fixes that the data cannot tell from the fixed effects has
  // no solution: the iterates would end wherever they drift.  Its columns
  // in a random regression or reduced-rank fit are the records'
  // multipliers of its coefficients
  setup_solvit();
  lsq_fixed_values(true, fixed_value_multipliers());

  // compute: the equations, then their solution
  solvit_equations();
  solvit_solve();

  // write
  const std::int64_t n = mmequations.neqns;
  if (options.writemme) return write_mme(n);
  auto& px = px_lnklst;
  px.zdia.dealloc();
  px.zrhs.dealloc();
  px.zhz.dealloc();
  solveits.adjold.dealloc();
  solveits.adj2.dealloc();
  solveits.prev.dealloc();
  auto& so = solutions;
  alloc_or_stop("all solsave", [&] { so.solsave.alloc("SOLSAVE", 1, std::max<std::int64_t>(n, 1), 0.0); });
  std::copy(so.solns.data(), so.solns.data() + n, so.solsave.data());
  so.solserrors = false;
  write_fixsolns();
  if (options.sweetfa) unpair_sweet_equations();
  write_randsolns();
}

}  // namespace zl

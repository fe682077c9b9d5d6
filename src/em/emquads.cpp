/*
 * Forms the EM estimate (trace + quadratic) / n of the covariance matrix of each random effect.
 * em_quadratics and em_mmmtraces add u'Gu from the solutions and tr(GC) from the inverse
 * coefficient matrix, G being the inverse relationship matrix, to column k of quads and traces;
 * em_covariances then combines the two columns, so it runs last. Both columns hold the upper
 * triangle of the trait matrix row by row and are added to without being cleared, so they must
 * start at zero. The kernels handle one inverse element or one level at a time, and set_ijndx
 * separately numbers the unknowns of the expansion equations.
 */
#include "em/emquads.h"

#include <algorithm>
#include <cstring>

#include "base/zlmroutines.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "em/empxem.h"
#include "io/fmt.h"
#include "io/units.h"
#include "likelihood/iterates.h"
#include "mmm/mmmpeds.h"
#include "pedigree/nrmfiles.h"
#include "state/estimates_record.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/nrminverse_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/pxempc.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/solutions.h"

namespace zl {

EmEffect em_effect(int k) {
  EmEffect e{k,
             model.krfit(k),
             levels.rn_nlev(k, 1),
             mudmap.rn_start(k),
             model.diagonal.allocated() && model.diagonal(k) != 0,
             orders.ieqnew,
             {}};
  // Such an effect is counted in coefficients, not levels, so both the count and the row map are
  // replaced. The non-empty base later also selects the branch that walks the inverse elements.
  if (semip_effect(k)) {
    SemipLayout l = semip_layout(k);
    e.nlev = l.ncoef;
    e.base = std::move(l.base);
  }
  return e;
}

// ---- kernels -------------------------------------------------------------------------

void gather_uu(const EmEffect& e, const Arr1<double>& solns, Arr2<double>& uu) {
  for (std::int64_t l = 1; l <= e.nlev; ++l)
    for (int j = 1; j <= e.m; ++j) {
      const std::int64_t r = e.row(l, j);
      // A coefficient without a row in the ordered system counts as zero, so the kernels need no
      // test for it.
      uu(j, l) = r > 0 ? solns(r) : 0.0;
    }
}

// Adds one stored element aa of the symmetric inverse. An off-diagonal element is expected once
// and stands for (ii,jj) and (jj,ii), hence both cross products; passing both halves would double
// its share.
void add2quads(double* q, const EmEffect& e, std::int64_t ii, std::int64_t jj, double aa, const Arr2<double>& uu) {
  const int m = e.m;
  int ij = 0;
  for (int i = 1; i <= m; ++i)
    for (int j = i; j <= m; ++j, ++ij) {
      // The loop header still advances ij here, so skipped covariances keep their places in the
      // packed triangle.
      if (i < j && e.diagonal) continue;
      if (ii == jj)
        q[ij] += aa * uu(i, ii) * uu(j, ii);
      else
        q[ij] += aa * (uu(i, ii) * uu(j, jj) + uu(i, jj) * uu(j, ii));
    }
}

// Uses the factored form of the inverse: the sum over levels of w times the square of u less its
// parents' shares, with no element list read. With u = 3, sire 2, dam 1, f = 0.5 and w = 2, the
// deviation is 3 - 1 - 0.5 = 1.5 and adds 4.5. uu is overwritten with the deviations, so it cannot
// be reused as solutions.
void nrm_quads(double* q, const EmEffect& e, Arr2<double>& uu, const std::int32_t* sire, const std::int32_t* dam,
               const double* w, double f) {
  const int m = e.m;
  for (std::int64_t a = e.nlev; a >= 1; --a) {
    // Mendelian-sampling term: the parents' columns are still untouched,
    // as parents come before their offspring
    const std::int32_t s = sire[a - 1], d = dam[a - 1];
    double* ua = uu.ptr(1, a);
    // Parent code 0 means unknown and subtracts nothing.
    if (s > 0) {
      const double* us = uu.ptr(1, s);
      for (int i = 0; i < m; ++i) ua[i] -= 0.5 * us[i];
    }
    if (d > 0) {
      const double* ud = uu.ptr(1, d);
      for (int i = 0; i < m; ++i) ua[i] -= f * ud[i];
    }
    const double wa = w[a - 1];
    if (!(wa > 0.0)) continue;
    int ij = 0;
    for (int i = 0; i < m; ++i)
      for (int j = i; j < m; ++j, ++ij) {
        if (i < j && e.diagonal) continue;
        q[ij] += wa == 1.0 ? ua[i] * ua[j] : ua[i] * ua[j] * wa;
      }
  }
}

// Trace counterpart of add2quads. An inverse element that reads as exactly 0 is taken as absent
// from the sparse store: it adds nothing and is counted, and the count is returned so that the
// caller can flag the traces as approximate.
int add2traces(double* t, const PatternMatrix& c, const EmEffect& e, std::int64_t ii, std::int64_t jj, double aa,
               std::vector<std::string>* notes) {
  const int m = e.m;
  int missing = 0;
  auto note = [&](const char* tag, int ij, int i, int j, std::int64_t r1, std::int64_t r2) {
    ++missing;
    if (notes) notes->push_back(fmt::free(tag, e.k, ij, ii, jj, i, j, r1, r2));
  };
  int ij = 0;
  if (ii == jj) {
    for (int i = 1; i <= m; ++i)
      for (int j = i; j <= m; ++j) {
        ++ij;
        if (i < j && e.diagonal) continue;
        const std::int64_t r1 = e.row(ii, i), r2 = e.row(ii, j);
        const double x = get_lhselm(c, r1, r2);
        if (x == 0.0)
          note("add2tr", ij, i, j, r1, r2);
        else
          t[ij - 1] += aa * x;
      }
    return missing;
  }
  for (int i = 1; i <= m; ++i) {
    ++ij;
    {
      const std::int64_t r1 = e.row(ii, i), r2 = e.row(jj, i);
      const double x = get_lhselm(c, r1, r2);
      // For equal traits the two mirrored elements are the same number, so one lookup is doubled.
      if (x == 0.0)
        note("add2tr1", ij, i, i, r1, r2);
      else
        t[ij - 1] += 2.0 * aa * x;
    }
    for (int j = i + 1; j <= m; ++j) {
      ++ij;
      if (e.diagonal) continue;
      const std::int64_t r1 = e.row(ii, i), r2 = e.row(jj, j);
      const std::int64_t r3 = e.row(ii, j), r4 = e.row(jj, i);
      // For different traits the mirrored elements are distinct places in the store, so each is
      // looked up and counted on its own; if one is absent the other still contributes.
      double x = get_lhselm(c, r1, r2);
      if (x == 0.0) note("add2tr3a", ij, i, j, r1, r2);
      const double y = get_lhselm(c, r3, r4);
      if (y == 0.0) note("add2tr3b", ij, i, j, r3, r4);
      x += y;
      if (x != 0.0) t[ij - 1] += aa * x;
    }
  }
  return missing;
}

// An identity inverse has only unit diagonal elements, so just the within-level blocks of C are
// summed. Absent elements are skipped here without being counted.
void ide_traces(double* t, const PatternMatrix& c, const EmEffect& e) {
  const int m = e.m;
  for (std::int64_t l = 1; l <= e.nlev; ++l) {
    int ij = 0;
    for (int i = 1; i <= m; ++i)
      for (int j = i; j <= m; ++j, ++ij) {
        if (i < j && e.diagonal) continue;
        const double x = get_lhselm(c, e.row(l, i), e.row(l, j));
        if (x != 0.0) t[ij] += x;
      }
  }
}

// ---- the round's steps ------------------------------------------------------------------

namespace {

[[noreturn]] void nrm_file_error(const std::string& name, std::int64_t at, std::int64_t of) {
  errl_set(1, fmt::free("***** ERROR reading relationship inverse file " + fmt::quoted(name)));
  if (of > 0)
    errl_set(2, fmt::free("      the file ends or cannot be read at element", at, "of", of));
  else
    errl_set(2, fmt::free("      its diagonal record cannot be read"));
  write_errlines(1, 2, true);
  stopzelmor();
}

// Opens the relationship inverse of effect k and reads its diagonal record
// into nrminverse.nrmdiag(1 .. L).
void open_with_diagonal(int k, int& iirand, std::int32_t& nnrm, std::int64_t nlev, NrmReader& f) {
  double detl = 0.0;
  open_nrm44(k, iirand, nnrm, detl, false, f);
  auto& d = nrminverse.nrmdiag;
  // The shared buffer only grows, so after a larger effect the entries beyond nlev are left over
  // and must not be read.
  if (!d.allocated() || d.hi() < nlev) d.alloc("nrmdiag", 1, std::max<std::int64_t>(nlev, 1), 0.0);
  if (!f.diagonal(d.data(), nlev)) {
    f.close();
    nrm_file_error(f.name(), 0, 0);
  }
}

// Kinds whose inverse follows from two parent codes and a diagonal weight, as nrm_quads requires;
// for other kinds the elements are read one by one.
bool recursion_applies(std::int32_t kind) {
  return kind == 0 || kind == kNrmAutosomal || kind == kNrmSire || kind == kNrmSireMgd;
}

}  // namespace

void em_quadratics(int k, int& iirand, Arr2<double>& quads) {
  // set up: the solutions by level
  const EmEffect e = em_effect(k);
  // A local copy, because nrm_quads destroys it; the solutions themselves stay intact.
  Arr2<double> uu;
  uu.alloc("uu", 1, e.m, 1, std::max<std::int64_t>(e.nlev, 1), 0.0);
  gather_uu(e, solutions.solns, uu);
  double* q = quads.ptr(1, k);

  // compute: by the covariance option
  const CovOption opt = cov_option(fmt::trim(model.kovrnd(k)));
  if (opt == CovOption::Ide) {
    for (std::int64_t l = 1; l <= e.nlev; ++l) add2quads(q, e, l, l, 1.0, uu);
  } else if (pedigree_based(opt)) {
    NrmReader f;
    std::int32_t nnrm = 0;
    open_with_diagonal(k, iirand, nnrm, e.nlev, f);
    if (recursion_applies(f.kind())) {
      f.close();
      const double fd = options.siremodel ? 0.25 : 0.5;
      // The parent columns are picked with iirand as it stands after the open, so the file must be
      // opened first even though its elements are not read on this route.
      nrm_quads(q, e, uu, pedigreelist.jdwec.ptr(1, iirand), pedigreelist.kdwec.ptr(1, iirand),
                nrminverse.nrmdiag.data(), fd);
    } else {
      // X-linked and dosage-compensated inverses: their own elements
      for (std::int32_t n = 1; n <= nnrm; ++n) {
        std::int32_t j = 0, i = 0;
        double a = 0.0;
        if (!f.next(j, i, a)) {
          f.close();
          nrm_file_error(f.name(), n, nnrm);
        }
        add2quads(q, e, i, j, a, uu);
      }
      f.close();
    }
  } else if (opt == CovOption::Gin || !e.base.empty()) {
    for_each_inverse_element(k, [&](std::int64_t i, std::int64_t j, double a, bool) {
      add2quads(q, e, i, j, a, uu);
      return true;
    });
  }
}

// Walks the element list for every pedigree kind, since the recursion of nrm_quads works on
// solutions and not on elements of C. The matrix from lhs_matrix must already hold the inverse.
void em_mmmtraces(int k, int& iirand, Arr2<double>& traces) {
  // set up
  const EmEffect e = em_effect(k);
  const PatternMatrix c = lhs_matrix();
  double* t = traces.ptr(1, k);
  std::vector<std::string> notes;
  std::vector<std::string>* np = options.details ? &notes : nullptr;
  std::int64_t missing = 0;
  auto flush = [&]() {
    for (const auto& s : notes) io::screen(s);
    notes.clear();
  };

  // compute
  const CovOption opt = cov_option(fmt::trim(model.kovrnd(k)));
  if (opt == CovOption::Ide) {
    ide_traces(t, c, e);
  } else if (pedigree_based(opt)) {
    NrmReader f;
    std::int32_t nnrm = 0;
    open_with_diagonal(k, iirand, nnrm, e.nlev, f);
    for (std::int32_t n = 1; n <= nnrm; ++n) {
      std::int32_t j = 0, i = 0;
      double a = 0.0;
      if (!f.next(j, i, a)) {
        f.close();
        nrm_file_error(f.name(), n, nnrm);
      }
      missing += add2traces(t, c, e, i, j, a, np);
      // Flushing after each element keeps the notes from piling up over a long inverse.
      if (np) flush();
    }
    f.close();
  } else if (opt == CovOption::Gin || !e.base.empty()) {
    for_each_inverse_element(k, [&](std::int64_t i, std::int64_t j, double a, bool) {
      missing += add2traces(t, c, e, i, j, a, np);
      if (np) flush();
      return true;
    });
  }
  // The flag is only raised here, never cleared, so it carries over from one effect to the next.
  if (missing > 0) runresults.approx_px = true;
}

// The estimate has one of three destinations: pxempc.alpha for reduced rank, pxempc.hh when an
// expansion step is to follow, or directly the parameter vector for plain EM.
void em_covariances(int k, double n, int& ibegin, const Arr2<double>& quads, const Arr2<double>& traces,
                    bool skip_px) {
  // set up
  const EmEffect e = em_effect(k);
  const int m = e.m;
  auto& px = pxempc;
  if (options.principal) px.alpha.fill(0.0);
  const bool to_hh = !options.principal && options.pxem && !skip_px && !e.diagonal;

  // compute and write
  int ij = 0, pos = ibegin;
  for (int i = 1; i <= m; ++i)
    for (int j = i; j <= m; ++j) {
      ++ij;
      const double x = (traces(ij, k) + quads(ij, k)) / n;
      if (options.principal) {
        if (options.verbose) io::screen(" " + fmt::A("var(u*)", 7) + fmt::I(i, 3) + fmt::I(j, 3) + fmt::F(x, 15, 6));
        px.alpha(i, j) = px.alpha(j, i) = x;
      } else if (to_hh) {
        px.hh(i, j) = px.hh(j, i) = x;
      } else {
        // ij counts the whole triangle but pos only stored parameters: a diagonal effect with m =
        // 3 reads entries 1, 4 and 6 and writes to ibegin + 1, + 2 and + 3.
        if (e.diagonal && i != j) continue;  // the block holds the variances only
        ++pos;
        print_estimates(pos, 0, estimates.parvec(pos), x);
        // fixed by the user, or a covariance the data carry no information on
        if (!parameter_held(pos)) estimates.parvec(pos) = x;
      }
    }
  // Moves past the block of effect k on every route, also when nothing was written to the
  // parameter vector.
  ibegin += estimates.nnparm.allocated() ? estimates.nnparm(k) : m * (m + 1) / 2;
}

// Numbers the elements of the expansion matrices or loadings as unknowns; 0 marks an element that
// is not estimated. With pxemall the numbers run on across effects for one joint system, otherwise
// they restart at 1 for each effect.
int set_ijndx(bool pxemall) {
  // set up
  const int krand = numbers.krand, mfit = std::max(numbers.mfit, 1);
  auto& ix = pxempc.ijndx;
  ix.alloc("ijndx", {1, mfit, 1, mfit, 0, krand}, 0);
  int c = 0;

  // compute
  for (int k = 1; k <= krand; ++k) {
    const int r = model.krfit(k), q = model.kkfit(k);
    const bool diag = model.diagonal(k) != 0;
    if (!pxemall) c = 0;
    // a wholly fixed effect and the "PEQ" effect take no part in the
    // expansion: no parameters, and no terms in the joint equations
    if (wholly_fixed(k) || k == residualvars.krndpeq) continue;
    if (options.principal) {
      for (int j = 1; j <= r; ++j)
        for (int i = j; i <= q; ++i) {
          if (diag && i != j) continue;
          ix(i, j, k) = ++c;
        }
    } else {
      if (diag) continue;  // no expansion of a diagonal structure; the driver runs plain EM
      for (int j = 1; j <= r; ++j)
        for (int i = 1; i <= q; ++i) ix(i, j, k) = c + (i - 1) * q + j;
      if (pxemall) c += r * q;
    }
  }
  // The size needed is the largest number given, not the last c, which restarts per effect without
  // pxemall. It is 0 when no effect takes part.
  int mmparm = 0;
  for (std::int64_t p = 0; p < ix.size(); ++p) mmparm = std::max(mmparm, ix.data()[p]);
  return mmparm;
}

}  // namespace zl

/*
 * Builds the mixed model equations of random regression models one subject at a time, along with
 * the log determinant and trace terms of the residual matrix R. A layout taken once per pass says
 * where the coefficients of each effect sit. For each subject the pass loads the records, inverts
 * R, fills the multipliers, turns each record into a weighted row and hands the accumulated block
 * to the caller's sink. The steps meet in ddvecs (zig, dd and their flags), which holds the
 * current subject alone, so their order is fixed. In a derivative pass -R^-1 dR R^-1 takes the
 * place of R^-1 in zig, and the same row code serves both.
 */
#include "mmm/rrchain.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "data/datapass.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "mmm/weights.h"
#include "recode/recfiles.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/estimates_record.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/phimat.h"
#include "state/randomvars_record.h"
#include "state/residualvars_record.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace zl {

// ---- layout ----------------------------------------------------------------------

RrLayout rr_layout(bool principal) {
  // set up
  RrLayout lay;
  const int nq = numbers.nq;
  lay.nq = nq;
  lay.principal = principal;
  lay.res_identity = residualvars.res_identity;
  lay.mrand = std::max(numbers.mrand, 1);
  lay.ctrl0 = model.kkmeta.allocated() ? model.kkmeta(0) : 0;
  lay.eff.assign(static_cast<std::size_t>(lay.mrand) * nq, RrEffect{});
  const auto& se = socialeffects;
  const auto& kkst = ddvecs.kkst;

  // compute: per effect of each trait
  for (int q = 1; q <= nq; ++q)
    for (int i = 1; i <= numbers.nrand(q); ++i) {
      // Effects are stored trait by trait with mrand slots each, so a trait with fewer effects
      // leaves default entries behind its last one.
      RrEffect& e = lay.eff[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(lay.mrand) * (q - 1)];
      e.skip = fmt::trim(model.covrand(i, q)) == "PEQ";
      e.jrand = model.nranno(i, q);
      // An effect without a number in nranno may have one in nranno2. It is then marked pair2,
      // which the identity-residual path of get_row_rreg refuses.
      if (e.jrand == 0 && model.nranno2.allocated()) {
        e.pair2 = true;
        e.jrand = model.nranno2(i, q);
      }
      // With no matrix number under either table there is nothing to index below, so the entry is
      // closed here with its counts at their defaults.
      if (e.jrand < 1) {
        e.skip = true;
        continue;
      }
      e.social = se.social.allocated() && se.social(i, q) != 0;
      e.kbegin = kkst.allocated() ? kkst(i, q) : 0;
      const bool ksigam = model.ksigam.allocated() && model.ksigam(e.jrand) != 0;
      const int kz = model.kzfit.allocated() ? model.kzfit(i, q) : 0;
      e.kkx = e.pair2 ? kz : model.ksfit(e.jrand, q);
      e.nfun = ksigam ? kz : model.ksfit(e.jrand, q);
      e.rank = model.krfit(e.jrand);
      // sigoff is the number of matrix rows ahead of this trait's own. Without ksigam the rows run
      // trait after trait: with ksfit 3 and 2 for traits 1 and 2, trait 3 starts at offset 5.
      if (ksigam) {
        e.sigoff = model.add_sigam(i, q);
      } else {
        for (int p = 1; p < q; ++p) e.sigoff += model.ksfit(e.jrand, p);
      }
      // A social effect reserves room for the largest group, less the animal itself: mxmates 5 and
      // kkx 3 give 12 positions. Smaller groups leave the rest at zero multipliers, which the row
      // code passes over.
      if (e.social)
        e.npos = (se.mxmates - 1) * e.kkx;
      else
        e.npos = principal ? e.rank : e.kkx;
      e.set = model.kkmeta(e.jrand);
      // A set number outside 1..nphi falls back to control variable 0 instead of reading past
      // kkphi.
      e.ctrl = e.set >= 1 && e.set <= phimat.nphi ? phimat.kkphi(1, e.set) : 0;
      if (e.social && !e.skip) lay.any_social = true;
    }
  return lay;
}

// ---- residual matrix -------------------------------------------------------------

double mevar(int iq, int jq, int iage, int jage, const ResidualVars& rv, bool& ok) {
  // Residuals covary only within one level of the control variable. This is what lets
  // get_rinv_rreg invert R block by block. A residual structure not covered below gives NaN with
  // ok false.
  ok = true;
  if (iage != jage) return 0.0;
  // The packed matrix holds one triangle, so the traits are put in ascending order before
  // indexing.
  const std::int64_t k = ihmssf(std::min(iq, jq), std::max(iq, jq), numbers.nq);
  switch (res_structure(model.rr_resvar)) {
    case ResStructure::Hom:
      return rv.eevec(k, 1);
    case ResStructure::Het:
    case ResStructure::Ind:
      return rv.eevec(k, model.me_runno(iage));
    default:
      ok = false;
      return std::nan("");
  }
}

namespace {

// The records of the subject grouped by their level of the residual's
// control variable: R is block diagonal over these groups.
struct RecordGroups {
  std::vector<int> order;  // records, level by level (record order within a level)
  std::vector<int> start;  // start of each block in order, and one past the end
};

// Sorts record numbers by level and marks where each level begins. Levels 30, 10, 30 of records 1
// to 3 give order 2, 1, 3 and start 0, 1, 3: block k runs from start[k] up to start[k + 1], and
// the final entry closes the last block.
void group_records_by_level(const DataVecs& d, int ctrl0, RecordGroups& b) {
  const int n = d.nobs;
  b.order.resize(static_cast<std::size_t>(n));
  for (int r = 0; r < n; ++r) b.order[static_cast<std::size_t>(r)] = r + 1;
  // A stable sort keeps records of one level in ascending number, so the layout of a block does
  // not depend on the sorting algorithm.
  std::stable_sort(b.order.begin(), b.order.end(), [&](int x, int y) { return d.imeta(ctrl0, x) < d.imeta(ctrl0, y); });
  b.start.clear();
  for (int k = 0; k < n; ++k)
    if (k == 0 || d.imeta(ctrl0, b.order[static_cast<std::size_t>(k)]) !=
                      d.imeta(ctrl0, b.order[static_cast<std::size_t>(k - 1)]))
      b.start.push_back(k);
  b.start.push_back(n);
}

}  // namespace

// Leaves R^-1 in dv.zig, then for iparm > 0 goes on to dR, R^-1 dR in dv.rdrr and, with derivs2nd,
// -R^-1 dR R^-1 over R^-1 in zig. With calcsige false and d1only false, zig and llzig must already
// hold this subject's R^-1. A call with derivs2nd destroys it, so the next parameter needs
// calcsige again.
MmmStatus get_rinv_rreg(int iparm, bool derivs2nd, bool calcsige, bool d1only, const RrLayout& lay, ResidualVars& rv,
                        DdVecs& dv, const DataVecs& d, RrReport& rep) {
  // check inputs
  const int n = d.nobs, nq = numbers.nq;
  // The counts are for this call alone. A caller that wants them over several subjects has to add
  // them up itself.
  rep.same_pairs = rep.nneg = 0;
  auto trait = [&](int r) { return nq > 1 ? d.ynq(r) : 1; };
  auto level = [&](int r) { return d.imeta(lay.ctrl0, r); };
  const ResStructure rs = res_structure(model.rr_resvar);
  const bool known = rs == ResStructure::Hom || rs == ResStructure::Het || rs == ResStructure::Ind;
  if (!known && (calcsige || iparm > 0)) {
    rep.text = "FUN not yet";
    return MmmStatus::NotHandled;
  }

  // set up: the blocks of equal level, and what the derivative matches
  static thread_local RecordGroups b;
  group_records_by_level(d, lay.ctrl0, b);
  int pclass = 0, pk = 0;
  bool cholesky = false;
  if (iparm > 0) {
    const ParForm form = estimates.para_form(0);
    if (form == ParForm::Cholesky) {
      cholesky = true;
    } else if (form != ParForm::Variance && form != ParForm::Original) {
      rep.text = "not impl222";
      return MmmStatus::NotHandled;
    }
    // A class number below 1 is read as 1, the class that klass gives to every level under a
    // homogeneous structure. pk is the packed position of the parameter's trait pair.
    pclass = std::max(estimates.iparnos(4, iparm), 1);
    pk = static_cast<int>(ihmssf(estimates.iparnos(2, iparm), estimates.iparnos(3, iparm), nq));
  }
  auto klass = [&](int a) { return rs == ResStructure::Hom ? 1 : model.me_runno(a); };
  // entry of dR for records i, j on one level a (traits qi <= qj)
  auto deriv = [&](int qi, int qj, int a) -> double {
    if (klass(a) != pclass) return 0.0;
    // A Cholesky parameter can move several covariances of its class, so the derivative comes from
    // a table. On the variance scale the parameter is itself one element of R, with derivative 1
    // there and 0 elsewhere; its traits must be stored in ascending order to match qi <= qj.
    if (cholesky) return rv.qqemat(qi, qj, pk, pclass);  // every parameter of the class
    return estimates.iparnos(2, iparm) == qi && estimates.iparnos(3, iparm) == qj ? 1.0 : 0.0;
  };

  // compute: R^-1 block by block
  static thread_local std::vector<double> ww, hh, rw;
  if (calcsige) {
    // Elements between blocks are not visited below, so zeros must be laid down first or values of
    // the previous subject would remain.
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) dv.zig(i, j) = 0.0;
    for (std::size_t bk = 0; bk + 1 < b.start.size(); ++bk) {
      const int s0 = b.start[bk], m = b.start[bk + 1] - s0;
      const int* rec = b.order.data() + s0;
      ww.assign(static_cast<std::size_t>(m) * (m + 1) / 2, 0.0);
      const int a = level(rec[0]);
      for (int x = 0; x < m; ++x)
        for (int y = x; y < m; ++y) {
          const int i = std::min(rec[x], rec[y]), j = std::max(rec[x], rec[y]);
          double v = 0.0;
          bool ok = true;
          if (x == y) {
            v = mevar(trait(i), trait(i), a, a, rv, ok);
          } else if (trait(i) == trait(j)) {
            // Under repeat_rr0 two records of one trait at one level keep a zero covariance, so
            // they count as independent measurements. Otherwise they get the full variance as
            // covariance, which makes their rows equal and the block singular.
            if (rv.repeat_rr0) continue;
            ++rep.same_pairs;
            v = mevar(trait(i), trait(j), a, a, rv, ok);
          } else {
            v = mevar(trait(i), trait(j), a, a, rv, ok);
          }
          ww[static_cast<std::size_t>(ihmssf(x + 1, y + 1, m) - 1)] = v;
        }
      double det = 0.0;
      int nrank = 0, nneg = 0;
      // Inverts the packed block in place and returns its log determinant, rank and number of
      // negative pivots.
      dxjxhf(ww.data(), det, numbers.zero, nrank, m, false, &nneg);
      if (nrank < m) {
        // the rank of the whole matrix: the other blocks at full rank
        rep.nobs = n;
        // Only the failing block's shortfall is known, as later blocks have not been tried: 10
        // records with a block of 4 at rank 3 are reported as rank 9.
        rep.nrank = n - (m - nrank);
        return MmmStatus::RankDeficient;
      }
      // a negative pivot: no covariance matrix, whose log determinant the
      // absolute pivots would misstate; counted for the caller
      rep.nneg += nneg;
      // R is block diagonal, so its log determinant is the sum over blocks, here over subjects
      // too. Derivative passes repeat the inversion but must not add it again.
      if (iparm == 0) rv.detres(1) += det;
      for (int x = 0; x < m; ++x)
        for (int y = x; y < m; ++y) {
          const double v = ww[static_cast<std::size_t>(ihmssf(x + 1, y + 1, m) - 1)];
          dv.zig(rec[x], rec[y]) = v;
          dv.zig(rec[y], rec[x]) = v;
        }
    }
    // Written as a negated equality so that a NaN is flagged as non-zero and carried on, not
    // dropped.
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) dv.llzig(i, j) = !(dv.zig(i, j) == 0.0);
  }
  if (iparm < 1) return MmmStatus::Ok;

  // compute: dR, block by block; nothing when the subject does not depend on it
  hh.assign(static_cast<std::size_t>(n) * n, 0.0);
  auto H = [&](int i, int j) -> double& { return hh[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(n) * (j - 1)]; };
  int nnz = 0;
  for (std::size_t bk = 0; bk + 1 < b.start.size(); ++bk) {
    const int s0 = b.start[bk], m = b.start[bk + 1] - s0;
    const int* rec = b.order.data() + s0;
    const int a = level(rec[0]);
    // The parameter belongs to one residual class, and levels of other classes do not change with
    // it.
    if (klass(a) != pclass) continue;
    for (int x = 0; x < m; ++x)
      for (int y = x; y < m; ++y) {
        const int i = std::min(rec[x], rec[y]), j = std::max(rec[x], rec[y]);
        const int qi = trait(i), qj = trait(j);
        // Must match the rule used for R above, or the derivative would contain covariances that R
        // does not have.
        if (x != y && qi == qj && rv.repeat_rr0) continue;
        const double v = deriv(std::min(qi, qj), std::max(qi, qj), a);
        if (v == 0.0) continue;
        H(i, j) = v;
        H(j, i) = v;
        nnz += x == y ? 1 : 2;
      }
  }
  // Every later product contains dR as a factor, so the caller can leave the subject out. At this
  // point zig still holds R^-1 and rdrr is untouched.
  if (nnz == 0) return MmmStatus::NoContrib;
  // the subject's block only: the readers take rdrr over its records
  for (int j = 1; j <= n; ++j) std::fill(dv.rdrr.ptr(1, j), dv.rdrr.ptr(1, j) + n, 0.0);
  // Here rdrr receives dR itself, not R^-1 dR, and the trace is not gathered.
  if (d1only) {
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) dv.rdrr(i, j) = H(i, j);
    return MmmStatus::Ok;
  }

  // compute: R^-1 dR (R^-1 and dR share the blocks)
  for (int j = 1; j <= n; ++j)
    for (int k = 1; k <= n; ++k) {
      // dR is sparse, so the loop runs over its non-zeros. zig is symmetric, and reading zig(k, i)
      // in place of zig(i, k) lets the flags be tested in the same order.
      const double h = H(k, j);
      if (h == 0.0) continue;
      for (int i = 1; i <= n; ++i)
        if (dv.llzig(k, i)) dv.rdrr(i, j) += h == 1.0 ? dv.zig(k, i) : dv.zig(k, i) * h;
    }
  // the trace term: in the trace mode, and in the derivative assembly,
  // whose pass gathers it for the first derivatives
  double tr = 0.0;
  // tr(R^-1 dR) is the derivative of log|R|. It adds up over subjects in trres1, which has to be
  // cleared before the first one.
  for (int i = 1; i <= n; ++i) tr += dv.rdrr(i, i);
  rv.trres1(iparm, 1) += tr;
  if (!derivs2nd) return MmmStatus::Ok;

  // compute: -R^-1 dR R^-1 into zig
  rw.assign(static_cast<std::size_t>(n) * n, 0.0);
  auto W = [&](int i, int j) -> double& { return rw[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(n) * (j - 1)]; };
  // W(j, i) sums (R^-1 dR)(i, k) times R^-1(k, j). The product is symmetric, so j starts at i and
  // the other triangle is filled by copying. It needs its own array because zig is still being
  // read.
  for (int i = 1; i <= n; ++i)
    for (int k = 1; k <= n; ++k) {
      const double r = dv.rdrr(i, k);
      if (r == 0.0) continue;
      for (int j = i; j <= n; ++j)
        if (dv.llzig(j, k)) W(j, i) += r * dv.zig(j, k);
    }
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) {
      // The minus sign makes this the derivative of R^-1 with respect to the parameter.
      dv.zig(j, i) = -W(j, i);
      dv.zig(i, j) = -W(j, i);
    }
  // The product can have zeros where R^-1 had none, such as blocks of other classes, so the flags
  // are set again before get_row_rreg uses them.
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) dv.llzig(i, j) = !(dv.zig(i, j) == 0.0);
  return MmmStatus::Ok;
}

// Prints the message once for each pair, so a level with three records of one trait gives it three
// times.
void write_rr_pairs(const RrReport& rep) {
  for (int k = 0; k < rep.same_pairs; ++k) {
    io::screen("found records for the same trait &");
    io::screen("the same value of RRC variable ");
    io::screen(" ... this may result in a residual ");
    io::screen("     covariance matrix of reduced rank!");
  }
}

// Fills the error lines and returns the number of the last one: 4, or 9 when records share trait
// and level and the remedy is added.
int rr_rank_lines(std::int64_t isubj, const RrReport& rep) {
  // the passes know the subject by its running number; the user by its
  // code, which one more reading of the data file finds
  const std::int64_t code = subject_code(isubj);
  errl_set(1, "Residual covariance matrix not of full rank !");
  errl_set(2, code > 0 ? fmt::free("   Animal (code)       =", code) : fmt::free("   Subject no.         =", isubj));
  errl_set(3, fmt::free("   No. of observations =", rep.nobs));
  errl_set(4, fmt::free("   Rank found          =", rep.nrank));
  int last = 4;
  if (rep.same_pairs > 0) {
    errl_set(++last, " ... two records or more of one trait of this animal have the same value of the");
    errl_set(++last, "     control variable of the residual classes (RRC), so their residuals would be one");
    errl_set(++last, "     and the same.  To take such records as independent measurements, each with the");
    errl_set(++last, "     residual variance of its class, add the line  RRCRPT0  to the SPECIAL block of");
    errl_set(++last, "     the parameter file.");
  }
  return last;
}

void stop_rr_rank(std::int64_t isubj, const RrReport& rep) {
  write_errlines(1, rr_rank_lines(isubj, rep), true);
  stopzelmor();
}

// The invalid mark is set on every call, but the details stay those of the first failure: a
// positive own_nobs shows that one is already recorded.
void note_rr_rank(std::int64_t isubj, const RrReport& rep) {
  auto& rv = residualvars;
  rv.own_invalid = true;
  if (rv.own_nobs > 0) return;
  rv.own_nobs = rep.nobs;
  rv.own_nrank = rep.nrank;
  rv.own_work.clear();
  rv.own_rr_subject = isubj;
  rv.own_rr_pairs = rep.same_pairs;
}

// Rebuilds a report from what note_rr_rank stored, so that the failure can be printed after the
// pass has returned. The count of negative pivots is not stored.
RrReport own_rr_report() {
  const auto& rv = residualvars;
  RrReport rep;
  rep.nobs = rv.own_nobs;
  rep.nrank = rv.own_nrank;
  rep.same_pairs = rv.own_rr_pairs;
  return rep;
}

// ---- multipliers -------------------------------------------------------------------

MmmStatus get_dilution(int nn, int iq, double& f, std::string& text) {
  // f scales the mates' coefficients by group size. The group must have at least two animals,
  // since both modes divide by nn - 1; get_dvec_rreg leaves smaller groups out before calling.
  const auto& se = socialeffects;
  f = 1.0;
  if (se.dilution == 0.0) return MmmStatus::Ok;
  double b = 0.0;
  const std::string mode(fmt::trim(se.dilmode));
  if (mode == "NTWO") {
    // A group of 5 gives b = 0.25, and a dilution of 0.5 turns that into f = 0.5.
    b = 1.0 / (nn - 1);
  } else if (mode == "NBAR") {
    // Relative to the mean size of the trait: a mean of 9 and a group of 5 give b = 8 / 4 = 2,
    // while a group of mean size gives 1.
    b = (se.sgrbar(iq) - 1.0) / (nn - 1);
  } else {
    text = "dilmode";
    return MmmStatus::NotHandled;
  }
  // A dilution of 1 or more uses b unchanged, without the power.
  f = se.dilution < 1.0 ? std::pow(b, se.dilution) : b;
  return MmmStatus::Ok;
}

// Sets the multipliers of the loaded subject's design in dv.dd, one column per record, and the
// flags that tell later steps which are zero or exactly one. Positions follow kbegin and the
// counts in the layout, so lay must come from the same model state.
MmmStatus get_dvec_rreg(const RrLayout& lay, DdVecs& dv, const DataVecs& d, std::string& text) {
  // set up: only the records of this subject are read afterwards, but the
  // flags are for the whole arrays
  dv.dd.fill(0.0);
  const auto& ph = phimat;
  const auto& sigs = randomvars.sigs;
  const auto& se = socialeffects;

  // compute
  for (int iobs = 1; iobs <= d.nobs; ++iobs) {
    const int q = lay.nq > 1 ? d.ynq(iobs) : 1;
    for (int k = 1; k <= numbers.nfxx(q); ++k) dv.dd(k, iobs) = 1.0;
    for (int i = 1; i <= numbers.nrand(q); ++i) {
      const RrEffect& e = lay.at(i, q);
      if (e.skip) continue;
      const int a = d.imeta(e.ctrl, iobs), s = e.set;
      if (!e.social) {
        if (!lay.principal) {
          for (int t = 1; t <= e.nfun; ++t) dv.dd(e.kbegin + t, iobs) = ph.phi(a, t, s);
        } else {
          // Under principal components the regression is on the factors, so each multiplier is the
          // record's function values times column t of sigs. sigoff picks the rows of this
          // record's trait.
          for (int t = 1; t <= e.rank; ++t) {
            double x = 0.0;
            for (int k = 1; k <= e.nfun; ++k)
              if (ph.llphi(a, k, s)) x += ph.phi(a, k, s) * sigs(e.sigoff + k, t, e.jrand);
            dv.dd(e.kbegin + t, iobs) = x;
          }
        }
        continue;
      }
      // the social effect: the mates' coefficients at the record's own level
      const int g = d.igroup(iobs), nn = se.nmates(g, q);
      // An animal alone in its group has no mates, and the multipliers stay zero.
      if (nn <= 1) continue;
      double f = 1.0;
      if (get_dilution(nn, q, f, text) != MmmStatus::Ok) return MmmStatus::NotHandled;
      const int imate = d.iraand(se.ksocial(q), iobs);
      int p = e.kbegin;
      for (int k = 1; k <= nn; ++k) {
        // The animal itself is passed over without moving p, so the mates stay contiguous. In a
        // group of 3 with kkx 2 whose second member is the animal, mate 1 takes positions 1 and 2
        // and mate 3 takes 3 and 4, counted from kbegin.
        if (socialeffects.mate(k, g, q) == imate) continue;
        for (int l = 1; l <= e.kkx; ++l) dv.dd(++p, iobs) = ph.phi(a, l, s) * f;
      }
    }
  }

  // write: the flags over the whole arrays
  const std::int64_t size = dv.dd.size();
  // The arrays are walked as flat storage, which relies on lldd and l1dd having the same shape as
  // dd.
  const double* x = dv.dd.data();
  int* ll = dv.lldd.data();
  int* l1 = dv.l1dd.data();
  for (std::int64_t k = 0; k < size; ++k) {
    ll[k] = !(x[k] == 0.0);
    l1[k] = x[k] == 1.0;
  }
  return MmmStatus::Ok;
}

// ---- design row ------------------------------------------------------------------------

MmmStatus get_row_rreg(int iobs, int iq, const RrLayout& lay, const RecordChain& rc, const DataVecs& d,
                       const DdVecs& dv, RecordWork& w, std::string& text) {
  // set up
  const int lim1 = rc.lim1, top = lim1 + std::max(d.nrgg, d.nr);
  // Element 0 collects the right-hand side, 1 to lim1 the covariables, and those from lim1 + 1 the
  // subject's own equations. Stale values of the previous record are cleared over the whole length
  // in use.
  double* row = w.row.ptr(0);
  std::fill(row, row + top + 1, 0.0);

  // compute: the records coupled with iobs, each from its own column
  auto add_obs = [&](int j, double e, int jq, bool identity) -> bool {
    // Adds e times the data and design of record j to the row. Called over the records coupled
    // with iobs, it yields row iobs of the weight matrix times [y X Z].
    const int c = j;
    row[0] += e * d.yvec(j);
    for (int k = 1; k <= rc.nfr(jq); ++k) {
      const double x = d.xcov(k, c);
      if (x != 0.0) row[d.icov(k, c) - rc.cv_minus] += e * x;
    }
    for (int k = 1; k <= rc.nfxx(jq); ++k) {
      // An equation number of zero or less means the effect has no equation in the system, so it
      // adds nothing.
      const int p = d.ieqnr(k, c);
      if (p > 0 && dv.lldd(k, j)) row[lim1 + p] += dv.dd(k, j) == 1.0 ? e : e * dv.dd(k, j);
    }
    for (int i = 1; i <= rc.nrand(jq); ++i) {
      const RrEffect& ef = lay.at(i, jq);
      if (ef.jrand < 1) continue;
      if (identity && ef.pair2) return false;
      const int m = identity ? (lay.principal ? ef.rank : ef.kkx) : ef.npos;
      for (int p = ef.kbegin + 1; p <= ef.kbegin + m; ++p)
        if (dv.lldd(p, j))
          if (const int at = d.ieqnr(p, c); at > 0) row[lim1 + at] += e * dv.dd(p, j);
    }
    return true;
  };
  // The result of add_obs can be ignored in this branch, because it fails only in identity mode.
  // With an identity residual the record is coupled with itself alone, at weight 1.
  if (!lay.res_identity) {
    for (int j = 1; j <= d.nobs; ++j)
      if (dv.llzig(j, iobs)) add_obs(j, dv.zig(j, iobs), lay.nq > 1 ? d.ynq(j) : 1, false);
  } else if (!add_obs(iobs, 1.0, iq, true)) {
    text = "sigam res-iden";
    return MmmStatus::NotHandled;
  }

  // write: flags and the list of non-zeros
  w.nz.clear();
  // Ascending order of m leaves nz sorted, with the right-hand side first when it is non-zero.
  int* lrow = w.lrow.ptr(0);
  for (int m = 0; m <= top; ++m) {
    lrow[m] = !(row[m] == 0.0);
    if (lrow[m]) w.nz.push_back(m);
  }
  return MmmStatus::Ok;
}

// ---- record loop -----------------------------------------------------------------------

void rreg_record_pass(int iparm, RecordChain& rc, MmmStore& s, RecordWork& w, const std::function<bool()>& sink) {
  // check inputs: what the chain leaves open
  RrLayout lay = rr_layout(options.principal);
  // Social effects are handled neither with principal components nor with an identity residual,
  // and the run stops before any data are read.
  if (lay.any_social && (lay.principal || lay.res_identity)) zlm_notyet();

  // set up
  auto& rv = residualvars;
  const bool derivs2nd = iparm > 0;
  // A pass with iparm 0 starts the determinant and all traces afresh. A derivative pass clears its
  // own trace only, so results of other parameters survive.
  if (iparm == 0) {
    if (rv.detres.allocated()) rv.detres.fill(0.0);
    if (rv.trres1.allocated()) rv.trres1.fill(0.0);
  } else if (rv.trres1.allocated()) {
    rv.trres1(iparm, 1) = 0.0;  // gathered anew by this pass
  }
  auto& d = datavecs;
  auto& dv = ddvecs;
  RrReport rep;
  std::string text;
  WeightReport wrep;

  // compute: subject by subject
  for (std::int64_t isub = 1; isub <= numbers.nsubject; ++isub) {
    get_recdata(isub, io::kRecRecords, io::kRecEquations);
    // R^-1 is computed again even in a derivative pass, since the previous subject's call left a
    // derivative in zig.
    MmmStatus st = get_rinv_rreg(iparm, derivs2nd, true, false, lay, rv, dv, d, rep);
    write_rr_pairs(rep);
    if (st == MmmStatus::RankDeficient) {
      // the point is invalid; whoever assembles judges it (the likelihood
      // refuses a trial point and stops at the start, a solve stops)
      note_rr_rank(isub, rep);
      // Leaving here means detres, the traces and whatever the sink has taken cover only the
      // subjects so far, so a caller must look at own_invalid before using them.
      return;
    }
    if (st == MmmStatus::NotHandled) zlm_stop(rep.text);
    if (rep.nneg > 0) {
      // the point is invalid, as a rejected pivot makes it
      rv.own_invalid = true;
      return;
    }
    // Arises only in derivative passes. The sink is not called for such a subject, so it cannot
    // rely on seeing each one.
    if (st == MmmStatus::NoContrib) continue;
    if (get_dvec_rreg(lay, dv, d, text) != MmmStatus::Ok) zlm_stop(text);
    if (options.weighted) scale_obs_stage(0, isub, wrep);
    // The subject's block must start at zero, because row2qhq adds each record's row into it.
    clear_qhq(rc, d, w);
    for (int iobs = 1; iobs <= d.nobs; ++iobs) {
      const int iq = d.ynq(iobs);
      if (get_row_rreg(iobs, iq, lay, rc, d, dv, w, text) != MmmStatus::Ok) zlm_stop(text);
      row2qhq(iobs, iq, rc, d, dv, w, s);
    }
    // A sink that returns false ends the pass at once, with the remaining subjects unread.
    if (!sink()) return;
  }
}

// Runs the record pass with a sink that moves each finished subject block into the mixed model
// matrix. redo_adj is set to true on a missing place but never to false, so the caller has to
// clear it beforehand; when it comes back true, the matrix is only partly filled.
void mmm_data_rreg(int iparm, bool& redo_adj, RecordWork& w) {
  // set up
  if (options.details) io::screen(fmt::free("start mmm_data_rreg"));
  RecordChain rc = record_chain();
  MmmStore s = mmm_store();
  PlaceMiss miss;

  // compute: a subject without a place for one of its elements ends the
  // pass, so that the caller re-orders
  rreg_record_pass(iparm, rc, s, w, [&] {
    if (qhq2mmm(true, rc, datavecs, w, s, miss) != MmmStatus::NoPlace) return true;
    report_place_miss(miss);
    redo_adj = true;
    return false;
  });
}

}  // namespace zl

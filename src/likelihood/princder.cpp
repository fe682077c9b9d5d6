/*
 * Builds the derivative of the mixed model matrix for one parameter of a random effect whose
 * factor enters through the design. The factor derivative hh becomes derivative multipliers per
 * record, held in a table by trait combination, or formed subject by subject in random regression.
 * Each pass then reads a subject, forms each affected record's design row, and adds the row times
 * those multipliers to the work matrix, which is moved to the sparse or dense store before the
 * next subject. The shared records ddvecs and datavecs hold one subject at a time, so the tables
 * must be set up before the pass and a subject finished before the next read.
 */
#include "likelihood/princder.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/combiresid.h"
#include "io/fmt.h"
#include "io/units.h"
#include "mmm/densecalc.h"
#include "mmm/rrchain.h"
#include "mmm/weights.h"
#include "recode/recfiles.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/phimat.h"
#include "state/randomvars_record.h"
#include "state/residualvars_record.h"

namespace zl {

// A running counter gives each record its position within the combination, and all records of one
// trait receive the same row of hh. With 2 records of trait 1 and 1 of trait 2, trait 1 fills
// positions 1 and 2 and trait 2 position 3.
void d1vec_combs_muv(int irand, int kfit, int mfit, const Arr2<double>& hh) {
  // set up
  auto& dv = ddvecs;
  const int nq = numbers.nq;
  const int meff = std::max(numbers.meff, 1);
  if (!dv.d1_all.allocated()) {
    const std::vector<int> records = combination_orders();
    try {
      dv.d1_all.alloc("D1_ALL", meff, records, 0.0);
    } catch (const Stop&) {
      std::int64_t all = 0;
      for (int n : records) all += n;
      zlm_noalloc("D1_ALL", 6, {meff, all});
    }
  }
  // The table is kept between calls and the loops write only this effect's positions, so values
  // left by an earlier effect must be cleared first.
  dv.d1_all.fill(0.0);
  (void)kfit;

  // compute: combination by combination, the records trait by trait
  for (int c = 1; c <= combinations.ncombi; ++c) {
    int counter = 0;
    for (int q = 1; q <= nq; ++q) {
      const int start = counter, nrec = combinations.nqcombi(q, c);
      const int jr = model.kranno(irand, q);
      if (jr > 0) {
        const int r = model.iqrun(q, jr);
        for (int k = 1; k <= nrec; ++k) {
          ++counter;
          for (int j = 1; j <= mfit; ++j) dv.d1_all(dv.kkst(jr, q) + j, counter, c) = hh(r, j);
        }
      } else {
        // A trait without this effect still takes up its record positions; without the step, later
        // traits would be written to the wrong records.
        counter += nrec;
      }
      if (options.sigam && model.kranno2.allocated()) {
        const int jr2 = model.kranno2(irand, q);
        if (jr2 > 0) {
          // The second part belongs to the same records as the first, so the counter goes back to
          // the trait's start; only the position in the effect list and the row of hh differ.
          counter = start;
          const int r = model.add_sigam(jr2, q) + model.iqrun(q, jr2);
          for (int k = 1; k <= nrec; ++k) {
            ++counter;
            for (int j = 1; j <= mfit; ++j) dv.d1_all(dv.kkst(jr2, q) + j, counter, c) = hh(r, j);
          }
        }
      }
      counter = start + nrec;
    }
  }
}

void get_d1vec_rreg(int irand, const Arr2<double>& hh, DdVecs& dv, const DataVecs& d) {
  // set up
  dv.d1vec.fill(0.0);
  const auto& ph = phimat;
  const int jmeta = model.kkmeta(irand), ctrl = ph.kkphi(1, jmeta);
  const bool ksigam = model.ksigam.allocated() && model.ksigam(irand) != 0;

  // one record and one effect part: basis row times each column of hh
  auto add2d1vec = [&](int iobs, int jrand, int iq, int kxfit, int kk, int iage) {
    // One multiplier per component j: the sum over k of phi(iage, k) times hh(kk + k, j). Basis
    // values 1 and 0.5 with hh entries 2 and 4 give 1*2 + 0.5*4 = 4.
    for (int j = 1; j <= model.krfit(irand); ++j) {
      double s = 0.0;
      for (int k = 1; k <= kxfit; ++k) {
        if (!ph.llphi(iage, k, jmeta)) continue;
        const double h = hh(kk + k, j);
        if (h == 1.0)
          s += ph.phi(iage, k, jmeta);
        else if (h != 0.0)
          s += ph.phi(iage, k, jmeta) * h;
      }
      dv.d1vec(dv.kkst(jrand, iq) + j, iobs) = s;
    }
  };

  // compute
  for (int i = 1; i <= d.nobs; ++i) {
    const int q = d.ynq(i), iage = d.imeta(ctrl, i), jr = model.kranno(irand, q);
    if (jr > 0) {
      int kxfit = 0, kk = 0;
      if (ksigam) {
        kxfit = model.kzfit(jr, q);
        kk = model.add_sigam(jr, q);
      } else {
        kxfit = model.ksfit(irand, q);
        // Rows of hh are stacked trait by trait, so kk skips those of earlier traits: with 3 and 2
        // rows for traits 1 and 2, trait 2 starts at kk = 3 and uses rows 4 and 5.
        for (int l = 1; l < q; ++l) kk += model.ksfit(irand, l);
      }
      add2d1vec(i, jr, q, kxfit, kk, iage);
    }
    if (ksigam && model.kranno2.allocated()) {
      const int jr2 = model.kranno2(irand, q);
      if (jr2 != 0) add2d1vec(i, jr2, q, model.kzfit(jr2, q), model.add_sigam(jr2, q), iage);
    }
  }
}

void d1_row2qhq(int irand, int jrand, int iq, int iobs, const RecordChain& rc, const DataVecs& d, const DdVecs& dv,
                RecordWork& w) {
  if (jrand <= 0) return;
  const int top = rc.lim1 + d.nr;
  const double* row = w.row.ptr(0);
  // The same offset, kkst plus component, is used where the multipliers are stored, so the two
  // must change together.
  const int base = dv.kkst(jrand, iq);
  for (int k = base + 1; k <= base + model.krfit(irand); ++k) {
    const double f = dv.d1vec(k, iobs);
    const int col = d.ieqnr(k, iobs);
    if (f == 0.0 || col <= 0) continue;
    double* q = w.qhq.ptr(0, col);
    for (std::int32_t m : w.nz) {
      // Leaving the loop here, rather than skipping one entry, relies on w.nz being in ascending
      // order.
      if (m > top) break;
      q[m] += f == 1.0 ? row[m] : row[m] * f;
    }
  }
}

Arr2<double> princ_factor_derivative(int iparm, int klfit, int mmfit) {
  // Extents of at least 1 keep the array valid when a dimension is zero; the loops below then copy
  // nothing.
  Arr2<double> hh("hh", 1, std::max(klfit, 1), 1, std::max(mmfit, 1), 0.0);
  for (int j = 1; j <= mmfit; ++j)
    for (int k = 1; k <= klfit; ++k) hh(k, j) = randomvars.td0(k, j, iparm);
  return hh;
}

void princ_multipliers() {
  auto& detres = residualvars.detres;
  // An unallocated detres gives an empty copy, and nothing is put back afterwards.
  std::vector<double> keep(detres.allocated() ? detres.data() : nullptr,
                           detres.allocated() ? detres.data() + detres.size() : nullptr);
  dvec_combs_muv(true);
  if (!keep.empty()) std::copy(keep.begin(), keep.end(), detres.data());
}

PrincSubjects::PrincSubjects(int iparm, int irand, const Arr2<double>& hh)
    : iparm_(iparm), irand_(irand), hh_(hh), rreg_(model.anal_type >= 3), plan_(dvec_plan(iparm)) {
  // The layout is filled only in random regression; otherwise it stays default-constructed and
  // must not be used.
  if (rreg_) lay_ = rr_layout(true);
}

void PrincSubjects::read(std::int64_t isub) {
  // read the subject
  auto& d = datavecs;
  auto& dv = ddvecs;
  get_recdata(isub, io::kRecRecords, io::kRecEquations);

  // compute: multipliers, R^-1 and, in random regression, the derivative
  // multipliers of the subject's records
  if (!rreg_) {
    // Multipliers that cannot be formed end the run, with the returned text as the message if
    // there is one.
    if (get_dvec_muv(iparm_, d.icombi, plan_, dv, d, text_) == MmmStatus::NotHandled) {
      if (text_.empty()) stopzelmor();
      zlm_stop(text_);
    }
    if (get_rinv_muv(0, d.icombi, d.nobs, options.carry_tvar, residualvars, dv, d, rep_) ==
        MmmStatus::RankDeficient) {
      write_rank_report(rep_);
      stopzelmor();
    }
  } else {
    if (get_dvec_rreg(lay_, dv, d, text_) != MmmStatus::Ok) zlm_stop(text_);
    const MmmStatus st = get_rinv_rreg(0, false, true, false, lay_, residualvars, dv, d, rrep_);
    if (st == MmmStatus::RankDeficient) stop_rr_rank(isub, rrep_);
    if (st == MmmStatus::NotHandled) zlm_stop(rrep_.text);
    get_d1vec_rreg(irand_, hh_, dv, d);
  }
  if (options.weighted) scale_obs_stage(iparm_, isub, wrep_);
}

void mmm_princ_der1(int iparm, int irand, int klfit, int mmfit) {
  // check inputs
  if (options.canrreg) {
    io::screen("canrreg princ_der1");
    log_line("canrreg princ_der1", false, false);
    zlm_notyet();
  }
  const int atype = model.anal_type;
  if (atype < 1 || atype > 4) zlm_stop("error mm_prince");
  const bool rreg = atype >= 3;

  // set up: the multipliers at the current factors, whatever was assembled
  // last
  const Arr2<double> hh = princ_factor_derivative(iparm, klfit, mmfit);
  // Random regression needs no table here, since read() forms its derivative multipliers for each
  // subject.
  if (!rreg) {
    princ_multipliers();
    d1vec_combs_muv(irand, klfit, mmfit, hh);
  }
  RecordChain rc = record_chain();
  MmmStore s = mmm_store();
  auto& d = datavecs;
  auto& dv = ddvecs;
  RecordWork w;
  w.alloc(numbers.maxnr + (rc.nggroups > 0 ? rc.nggroups : 0), numbers.lim1);
  std::string text;
  PlaceMiss miss;
  // Keeps a reference to hh, which is declared earlier in this function and so outlives it.
  PrincSubjects subjects(iparm, irand, hh);
  setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil3);

  // compute: subject by subject
  for (std::int64_t isub = 1; isub <= numbers.nsubject; ++isub) {
    subjects.read(isub);
    clear_qhq(rc, d, w);
    for (int i = 1; i <= d.nobs; ++i) {
      const int q = d.ynq(i);
      const int jr = model.kranno(irand, q);
      const int jr2 = options.sigam && model.kranno2.allocated() ? model.kranno2(irand, q) : 0;
      // Records whose trait does not carry the effect have a zero derivative, so their design row
      // is not even formed.
      if (jr == 0 && jr2 == 0) continue;
      if (rreg) {
        if (get_row_rreg(i, q, subjects.layout(), rc, d, dv, w, text) != MmmStatus::Ok) zlm_stop(text);
      } else {
        get_row(i, q, rc, d, dv, w);
      }
      d1_row2qhq(irand, jr, q, i, rc, d, dv, w);
      if (options.sigam) d1_row2qhq(irand, jr2, q, i, rc, d, dv, w);
    }
    if (s.zdense)
      qhq2dense(false, rc, d, w, s);
    else
      qhq2mmm(false, rc, d, w, s, miss);
  }

  // write: the diagonal received one half
  close_recunit(io::kRecRecords);
  close_recunit(io::kRecEquations);
  w.release();
  // An off-diagonal element gets its two product-rule terms from two different columns, but a
  // diagonal element gets only one. For w = 3, dw = 1 and unit residual variance the pass adds 3,
  // while the derivative of w squared is 2*3*1 = 6. Doubling must therefore wait until all
  // subjects are in, and be done once.
  if (s.zdense) {
    for (std::int64_t i = 1; i <= s.nsrow; ++i) (*s.zdense)(ijdense(i, i, s.nsrow)) *= 2.0;
  } else {
    for (std::int64_t i = 1; i <= s.dia.hi(); ++i) s.dia(i) *= 2.0;
  }
}

}  // namespace zl

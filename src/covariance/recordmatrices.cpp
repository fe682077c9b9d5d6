// Record-level residual matrices of a subject or combination, with the
// pairing rule and the PEQ placement they share with the bound of
// repeated records.
#include "covariance/recordmatrices.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/residualvars.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/residualvars_record.h"

namespace zl {

namespace residual_detail {

Repeats repeat_option(const std::string& opt) {
  if (opt == "INDESCR") return Repeats::Indescr;
  if (opt == "ALIGNED") return Repeats::Aligned;
  if (opt == "TSELECT") return Repeats::Tselect;
  if (opt == "ZEROALL") return Repeats::Zeroall;
  return Repeats::Default;  // "XXXXXXX"
}

std::vector<int> trait_offsets(int nq, const int* mark) {
  std::vector<int> off(static_cast<std::size_t>(nq) + 2, 0);
  for (int iq = 1; iq <= nq; ++iq) off[iq + 1] = off[iq] + mark[iq - 1];
  return off;
}

void mult_abt(const double* a, const double* b, std::int64_t lda, int n, int m, double* c) {
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      for (int k = 0; k < m; ++k) s += a[i + k * lda] * b[j + k * lda];
      c[i + j * n] = s;
    }
}

void place_peq(const double* ww, std::int64_t ldw, double* sigr, std::int64_t ld) {
  const int kp = residualvars.krndpeq;
  const int kpeq = model.kkfit(kp);
  auto at = [&](int i, int j) -> double& { return sigr[(i - 1) + (j - 1) * ld]; };
  for (int i = 1; i <= kpeq; ++i)
    for (int j = 1; j <= kpeq; ++j) {
      const int ti = kpeq == numbers.nq ? i : model.kqrun(i, kp);
      const int tj = kpeq == numbers.nq ? j : model.kqrun(j, kp);
      at(ti, tj) = ww[(i - 1) + (j - 1) * ldw];
    }
  // traits without repeated records get no PEQ variance and no PEQ
  // covariance among themselves
  for (int i = numbers.nq_repeats + 1; i <= kpeq; ++i)
    for (int j = numbers.nq_repeats + 1; j <= kpeq; ++j) at(i, j) = 0.0;
}

}  // namespace residual_detail

namespace {

// The time code of record n of the current subject.
std::int32_t subject_time(int n) { return residualvars.iitime(n); }

}  // namespace

void get_sigres(int nobs, int mobs, int nq, int kk, const int* mark, const double* sige, const double* sigr,
                double* sigres) {
  using namespace residual_detail;
  record_pairs(repeat_option(residualvars.repeat_resids), nq, kk, mark, sige, sigr, subject_time, sigres);
}

void get_wwrdr(int icombi, int irand, int kfit, int nobs, int mobs, const int* nqcomb, const double* hh,
               double* ww) {
  using namespace residual_detail;
  // check inputs
  const int nq = numbers.nq;
  if (kfit != nq) zlm_stop("get_wwrdr");

  // set up
  const Repeats opt = repeat_option(residualvars.repeat_resids);
  std::fill(ww, ww + static_cast<std::size_t>(mobs) * mobs, 0.0);
  auto H = [&](int i, int j) { return hh[(i - 1) + (j - 1) * kfit]; };
  auto put = [&](int a, int b, double x) {
    ww[(a - 1) + (b - 1) * mobs] = x;
    ww[(b - 1) + (a - 1) * mobs] = x;
  };
  const std::vector<int> off = trait_offsets(nq, nqcomb);

  // compute: a pair takes the derivative exactly where the record-level
  // matrix takes the trait-level element
  for (int iq = 1; iq <= nq; ++iq)
    for (int k = 1; k <= nqcomb[iq - 1]; ++k) {
      const int iobs = off[iq] + k;
      put(iobs, iobs, H(iq, iq));
      if (irand > 0)
        for (int l = k + 1; l <= nqcomb[iq - 1]; ++l) put(iobs, off[iq] + l, H(iq, iq));
      for (int jq = iq + 1; jq <= nq; ++jq)
        for (int j = 1; j <= nqcomb[jq - 1]; ++j) {
          const int jobs = off[jq] + j;
          const bool on = irand > 0 ? cross_peq(opt) : cross_residual(opt, k, j, iobs, jobs, subject_time);
          if (on) put(iobs, jobs, H(jq, iq));
        }
    }
}

}  // namespace zl

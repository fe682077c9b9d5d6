// What the residual matrices of the point and the bound of repeated
// records share: the RPTCOV code decoded, the pairing rule of which records
// of a subject take which trait-level covariances (record_pairs), and the
// place of the PEQ matrix among the traits.  recordmatrices.cpp holds them
// with the record-level matrices of the likelihood (get_sigres and
// get_wwrdr, declared in residualvars.h); residualvars.cpp,
// repeatbound.cpp and recordinverse.cpp (the structure of the inverse)
// use them, and the simulation's planning places its PEQ matrix by
// place_peq.  Included by these five files only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/residualvars_record.h"

namespace zl::residual_detail {

// The repeated-records option, decoded once per matrix: how records of
// different traits are correlated.
enum class Repeats { Default, Indescr, Aligned, Tselect, Zeroall };

// repeat_option: the option of the RPTCOV code opt ("XXXXXXX" or any
// other code: Default).
Repeats repeat_option(const std::string& opt);

// Whether records of different traits share the residual covariance.  k
// and j are the positions of the two records among their trait's records,
// iobs and jobs their numbers among the subject's records, time_of(n) the
// time code of record n (asked under TSELECT only).
template <class TimeOf>
bool cross_residual(Repeats opt, int k, int j, int iobs, int jobs, const TimeOf& time_of) {
  switch (opt) {
    case Repeats::Aligned:
      return j == k;
    case Repeats::Tselect:
      return time_of(iobs) == time_of(jobs);
    case Repeats::Zeroall:
      return false;
    default:
      return true;
  }
}

// Whether records of different traits share the PEQ covariance; the
// default option takes the residual covariance only.
inline bool cross_peq(Repeats opt) { return opt != Repeats::Default && opt != Repeats::Zeroall; }

// First record number (minus one) of every trait in a combination ordered
// trait by trait.
std::vector<int> trait_offsets(int nq, const int* mark);

// record_pairs: get_sigres under the pairing opt with the time code of
// record n given by time_of(n): the one statement of which record pairs
// take which trait-level covariances, for the likelihood and for the
// bound of the starting values and of the search alike.  The records of a
// random regression at one value of the control variable under RRCRPT0
// pair as under INDESCR without a PEQ matrix.
template <class TimeOf>
void record_pairs(Repeats opt, int nq, int kk, const int* mark, const double* sige, const double* sigr,
                  const TimeOf& time_of, double* sigres) {
  // set up
  const bool peq_across = cross_peq(opt);
  auto E = [&](int i, int j) { return sige[(i - 1) + (j - 1) * kk]; };
  auto R = [&](int i, int j) { return sigr[(i - 1) + (j - 1) * kk]; };
  const std::vector<int> off = trait_offsets(nq, mark);

  // compute: pairs in half-stored row order
  std::int64_t ij = 0;
  for (int iq = 1; iq <= nq; ++iq)
    for (int k = 1; k <= mark[iq - 1]; ++k) {
      const int iobs = off[iq] + k;
      sigres[ij++] = E(iq, iq) + R(iq, iq);
      for (int l = k + 1; l <= mark[iq - 1]; ++l) sigres[ij++] = R(iq, iq);
      for (int jq = iq + 1; jq <= nq; ++jq)
        for (int j = 1; j <= mark[jq - 1]; ++j) {
          double x = 0.0;
          if (cross_residual(opt, k, j, iobs, off[jq] + j, time_of)) x += E(jq, iq);
          if (peq_across) x += R(jq, iq);
          sigres[ij++] = x;
        }
    }
}

// c = a * b' for the leading n x m blocks of a and b (leading dimension
// lda), c of order n with leading dimension n.
void mult_abt(const double* a, const double* b, std::int64_t lda, int n, int m, double* c);

// place_peq: the PEQ matrix ww (order kpeq, leading dimension ldw) at the
// positions of its traits in sigr (leading dimension ld).
void place_peq(const double* ww, std::int64_t ldw, double* sigr, std::int64_t ld);

}  // namespace zl::residual_detail

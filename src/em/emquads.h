// Per random effect, the sums an EM round forms its new covariance matrix
// from: the quadratic forms u_i' A^-1 u_j of the effect's solutions with
// the inverse of its relationship structure, and the traces
// tr(A^-1 C^ij) of the blocks of the inverse coefficient matrix C that
// belong to its equations; then (q + t)/n as the new matrix.
//
// Sums are held per effect k in column k of (mfit(mfit+1)/2, krand)
// arrays, row ij for the pair i <= j counted row by row over the effect's
// columns.  Pair rule: every accumulation runs over all pairs with a
// running ij; a pair i < j gets a term only for a structure that is not
// diagonal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "em/emaccess.h"
#include "state/arrays.h"

namespace zl {

// The equations of one random effect: column j of level l is equation
// rn_start + m (l-1) + j, at row ieqnew of it (0: not in the system).  The
// random part of a B-spline covariable has no equations of its own: its
// levels are the spline's coefficients, column j of level l equation
// base[j-1] + l on the covariable of the effect's j-th trait.
struct EmEffect {
  int k = 0;                 // random effect
  int m = 1;                 // columns per level (krfit)
  std::int64_t nlev = 0;     // levels
  std::int32_t rn_start = 0;
  bool diagonal = false;
  const Arr1<std::int32_t>& ieqnew;
  std::vector<std::int32_t> base;  // B-spline random part only
  std::int64_t row(std::int64_t level, int j) const {
    if (!base.empty()) return ieqnew(base[static_cast<std::size_t>(j - 1)] + level);
    return ieqnew(rn_start + static_cast<std::int64_t>(m) * (level - 1) + j);
  }
};
// em_effect: the effect's description from model, levels, mudmap, orders.
EmEffect em_effect(int k);

// ---- kernels -------------------------------------------------------------------

// gather_uu: uu(j, l) = the solution of column j of level l (solns by row).
void gather_uu(const EmEffect& e, const Arr1<double>& solns, Arr2<double>& uu);

// add2quads: one element aa of a general inverse at levels (ii, jj) against
// the solutions uu (m, levels), into q[0 .. m(m+1)/2-1].  An element off
// the diagonal stands for both (ii, jj) and (jj, ii).
void add2quads(double* q, const EmEffect& e, std::int64_t ii, std::int64_t jj, double aa, const Arr2<double>& uu);

// nrm_quads: the quadratic forms of a numerator relationship inverse by the
// pedigree recursion, no element of the inverse needed: for animal a = L
// down to 1 the column of uu becomes its Mendelian-sampling term
// u_a - u_sire/2 - f u_dam (uu is overwritten), weighted by w(a) (the
// diagonal record of the inverse file, the reciprocal of the sampling
// variance; a value <= 0 adds nothing).  sire, dam: running numbers by
// animal (0 unknown), parents before their offspring; f 0.5, or 0.25 when
// the dam column holds the maternal grandsire.
void nrm_quads(double* q, const EmEffect& e, Arr2<double>& uu, const std::int32_t* sire, const std::int32_t* dam,
               const double* w, double f);

// add2traces: one element aa of the relationship inverse at levels
// (ii, jj): adds aa times the matching elements of C into t.  An element
// of C that is 0 (outside the kept pattern) adds nothing and is counted
// in the result; with notes, one line for each ("add2tr", "add2tr1",
// "add2tr3a", "add2tr3b").
int add2traces(double* t, const PatternMatrix& c, const EmEffect& e, std::int64_t ii, std::int64_t jj, double aa,
               std::vector<std::string>* notes);

// ide_traces: the traces of an identity structure: for every level the
// elements of C within its block.
void ide_traces(double* t, const PatternMatrix& c, const EmEffect& e);

// ---- the round's steps (helpers of the EM driver) --------------------------------

// em_quadratics: adds the quadratic forms of random effect k into column k
// of quads, by its covariance option ("IDE", "NRM"/"SEX": the recursion for
// autosomal and sire-model inverses, the file's elements for X-linked and
// dosage-compensated ones, "GIN" and the random part of a B-spline
// covariable: the file's elements).  iirand receives
// the effect's relationship matrix.  Files that cannot be read stop the
// run naming them (and the line of a general inverse).
void em_quadratics(int k, int& iirand, Arr2<double>& quads);
// em_mmmtraces: the same for the traces, into column k of traces; sets
// runresults.approx_px when an element of C is outside the kept pattern.
void em_mmmtraces(int k, int& iirand, Arr2<double>& traces);

// em_covariances: the new matrix of effect k: x_ij = (traces + quads)/n for
// every pair.  Full rank: into pxempc.hh while expansion is in force
// (options.pxem, not skip_px, not diagonal), else into the parameter
// vector after position ibegin (one line old/new with options.verbose; a
// parameter held by FIXVAR keeps its value).  Reduced rank: into
// pxempc.alpha.  ibegin is advanced past the effect's block
// (estimates.nnparm(k): the variances only for a diagonal structure).
void em_covariances(int k, double n, int& ibegin, const Arr2<double>& quads, const Arr2<double>& traces,
                    bool skip_px);

// set_ijndx: numbers the expansion parameters in pxempc.ijndx (allocated
// here, (mfit, mfit, 0:krand)); returns mmparm, the largest number.  A
// diagonal structure of full rank, a wholly fixed effect and the "PEQ"
// effect have none (their elements stay 0).
int set_ijndx(bool pxemall);

}  // namespace zl

// Residual covariance settings and repeated-records structure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "state/arrays.h"
#include "state/combimats.h"

namespace zl {

// Records of each trait (counts[q - 1], q = 1..nq) taken at one time by
// a subject, with the number of its times that have these counts (alike)
// and the time code of the first of them in the first subject.
struct TimeClass {
  std::vector<int> counts;
  int alike = 1;
  std::int32_t time = 0;
};

// A pattern of repeated records: the records of each trait (counts[q - 1],
// q = 1..nq) of one subject, with the code of the first subject that has
// it in the data.  classes, under RPTCOV TSELECT only: the times whose
// records the pattern judges together (distinct counts in increasing
// order); empty when all the records of counts share the residual
// covariances, as under INDESCR.
struct RepeatPattern {
  std::vector<int> counts;
  std::int64_t code = 0;
  std::vector<TimeClass> classes;
};

// Records of one animal at one value of the residual's control variable
// of a random regression of several traits under RRCRPT0: counts[q - 1]
// records of trait q, two traits or more and two records or more of one.
// Records of one trait there are independent and records of two traits
// share the class's covariance, so the class matrix alone does not make
// their matrix positive definite.  code is the first animal that has them
// in residual class cls, value its code of the control variable there.
struct LevelPattern {
  std::vector<int> counts;
  std::int64_t code = 0;
  std::int32_t value = 0;
  int cls = 0;
};

// One pattern of record pairs of the residual matrix (irand 0) or of the
// PEQ matrix (irand the PEQ effect) of a subject, that of the element
// (a, b), a <= b, of the trait-level matrix: the pairs whose covariance
// takes that element, with the repeated-records option in force.
struct RdUnit {
  int irand = 0;
  int a = 1, b = 1;
};

struct ResidualVars {
  bool peq_model = false;
  bool res_identity = false;
  bool repeat_set = false;
  bool repeat_rr0 = false;
  std::string repeat_resids = "XXXXXXX";

  // ---- from the parameter file reader --------------------------------------
  int krndpeq = -99;
  std::string repeat_time;        // time variable of TSELECT
  std::array<std::string, 4> rpt_options{"INDESCR", "ALIGNED", "ZEROALL", "TSELECT"};

  // ---- first data pass ------------------------------------------------------------
  // RPTCOV in an analysis of several traits: the patterns of the subjects
  // with records of two traits or more and two records or more of one
  // trait, each once, in order of first appearance.  Under INDESCR the
  // starting values must give every such subject a positive definite
  // matrix; the recoding names the animal of each pattern of unequal
  // numbers.
  std::vector<RepeatPattern> rpt_patterns;
  // Under TSELECT the patterns of the bound, each once, in order of first
  // appearance: records of two traits share the residual covariance only
  // when taken at one time, so a subject's matrix is bounded time class by
  // time class.  Without a PEQ effect the classes of a subject are
  // independent: a pattern is one class (counts) of two traits or more
  // and two records or more of one trait.  With one, records at different
  // times share the PEQ covariances, which couple the classes: a pattern
  // is all the classes of a subject that has such a class (counts its
  // records).
  std::vector<RepeatPattern> rpt_times;
  // Random regression of several traits under RRCRPT0: each pattern of
  // records at one value of the control variable once per residual class,
  // in order of first appearance (classes set after the pass).  Starting
  // values and every point of the search must give each a positive
  // definite matrix.
  std::vector<LevelPattern> rr_levels;

  // ---- recoding ----------------------------------------------------------------
  Arr1<std::int32_t> iitime;      // 1..mobs: time code of each record of the current subject



  // ---- parameter vector (covs2parvec) ---------------------------------------
  // Residual covariances fixed at zero, by position within one step's
  // half-stored residual matrix (the same positions repeat in every step).
  Arr1<int> fixres;

  // ---- residual inverses and derivative matrices of the evaluated point ----
  // sige, sigr: allocated by the first residual inversion; the others by the
  // likelihood set-ups (tests allocate them with the same shapes).
  Arr2<double> sige;        // kk x kk: residual covariance matrix of the traits
  Arr2<double> sigr;        // kk x kk: PEQ covariance matrix at trait positions
  CombiMats eei;            // per combination: R^-1, order its records n_c
  Arr1<double> detres;      // ncombi: log determinant per combination
  Arr1<double> varvecres;   // nrparm: residual components of the point
  Arr2<double> eevec;       // nq(nq+1)/2 x rr_resteps: residual matrix per step
  Arr4<double> qqemat;      // nq x nq x nrderivs x rr_resteps: step matrix derivatives
  Arr3<double> rd0;         // mfit x mfit x nrdend: derivative of the trait-level matrix
  // The derivative dR of a combination's matrix with respect to a
  // residual-side parameter is a sum, over the units of rdunits, of the
  // unit's pattern of record pairs times its coefficient (an element of
  // rd0).  rdr holds -R^-1 U R^-1 of every unit U present in a combination;
  // what a parameter needs (R^-1 dR, -R^-1 dR R^-1, their traces) follows
  // from these (covariance/combiresid.h).
  std::vector<RdUnit> rdunits;  // the units of the model
  Arr2<int> rdslot;         // (unit, icombi): its matrix in rdr, 0 when not in the combination
  Arr2<double> rdcoef;      // (unit, parameter): coefficient of the unit in dR
  CombiMats rdr;            // per combination: -R^-1 U R^-1 of each unit present
  Arr2<double> trunit;      // (unit, icombi): tr(R^-1 U)
  // A subject's own residual matrix (time-carrying repeated records, or
  // the records of a random regression) was not positive definite in the
  // last assembly: the point is invalid.
  bool own_invalid = false;
  // ... of lower rank (own_nobs > 0): the first such matrix, of own_nobs
  // records and rank own_nrank, half-stored as its inversion left it
  int own_nobs = 0, own_nrank = 0;
  std::vector<double> own_work;
  // ... of a random regression (own_rr_subject > 0: that subject's running
  // number), with own_rr_pairs pairs of its records of one trait on one
  // level of the control variable of the residual classes
  std::int64_t own_rr_subject = 0;
  int own_rr_pairs = 0;
  Arr2<double> trres1;      // nrderivs x ncombi: trace of R^-1 dR
  Arr2<int> llrdr;          // ncombi x nrderivs: dR of the combination not zero
  Arr2<int> llrd2;          // nrderivs x ncombi: the same, transposed

  // ---- results (random regression) ----------------------------------------------
  // Column m: the half-stored residual matrix of measurement-error class m.

};

inline ResidualVars residualvars;

}  // namespace zl

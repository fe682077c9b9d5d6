// Derivatives of the mixed model matrix with respect to the parameters of
// a reduced-rank ("PC") random effect: the parameters enter the design
// through the effect's principal-component factor, so the derivative is
// assembled record by record from the derivative multipliers.
#pragma once

#include <cstdint>
#include <string>

#include "mmm/buildmmm.h"
#include "mmm/rrchain.h"
#include "mmm/weights.h"
#include "state/arrays.h"

namespace zl {

struct DataVecs;
struct DdVecs;

// d1vec_combs_muv: the derivative multipliers of every record position of
// every trait combination (ddvecs.d1_all, allocated on the first call) for
// random effect irand, from hh (kfit rows: the effect's traits, mfit
// columns: its components; leading dimension kfit), the derivative of its
// factor.
void d1vec_combs_muv(int irand, int kfit, int mfit, const Arr2<double>& hh);

// get_d1vec_rreg: the derivative multipliers (dv.d1vec) of the records of
// the current random-regression subject for random effect irand: the basis
// row at the record's level times the column of hh of each component,
// over the rows of the record's trait (or pair part).
void get_d1vec_rreg(int irand, const Arr2<double>& hh, DdVecs& dv, const DataVecs& d);

// d1_row2qhq: adds d1vec(k, iobs) times the record's design row (w.row
// over its non-zeros up to lim1 + nr) to column ieqnr(k, iobs) of w.qhq,
// for the krfit(irand) positions of the effect at position jrand of trait
// iq's list (nothing for jrand <= 0).
void d1_row2qhq(int irand, int jrand, int iq, int iobs, const RecordChain& rc, const DataVecs& d, const DdVecs& dv,
                RecordWork& w);

// princ_factor_derivative: hh (klfit by mmfit) = the derivative of the
// factor of a reduced-rank effect with respect to parameter iparm
// (randomvars.td0).
Arr2<double> princ_factor_derivative(int iparm, int klfit, int mmfit);

// princ_multipliers: the multipliers of every trait combination at the
// current factors (dvec_combs_muv), with residualvars.detres as it was
// (the table's set-up clears it with time-carrying records).
void princ_multipliers();

// The per-subject set-up of one pass over the recoded data for parameter
// iparm of reduced-rank effect irand, shared by the derivative of the
// mixed model matrix and that of y'Py; made once per pass.
class PrincSubjects {
 public:
  // hh: princ_factor_derivative of the parameter; it must outlive the
  // pass.  Outside random regression the caller has set up the tables of
  // multipliers (princ_multipliers, d1vec_combs_muv with hh).
  PrincSubjects(int iparm, int irand, const Arr2<double>& hh);
  // read: subject isub from the recoded data (units 52, 53, open) into
  // datavecs, with its multipliers and derivative multipliers in ddvecs,
  // R^-1 in ddvecs.zig and its weights applied.  Stops on multipliers it
  // cannot form and on a residual matrix of deficient rank.
  void read(std::int64_t isub);
  bool rreg() const { return rreg_; }
  // the random-regression layout of the pass (rreg() only)
  const RrLayout& layout() const { return lay_; }

 private:
  int iparm_, irand_;
  const Arr2<double>& hh_;
  bool rreg_;
  RrLayout lay_;
  DvecPlan plan_;
  RankReport rep_;
  RrReport rrep_;
  WeightReport wrep_;
  std::string text_;
};

// mmm_princ_der1: the derivative of the whole augmented matrix with
// respect to parameter iparm of reduced-rank effect irand (factor extents
// klfit x mmfit) into the store of the record sparse, which the caller
// zeroed (the packed dense matrix on the dense route): dW'R^-1 W +
// W'R^-1 dW, dW'R^-1 X, dW'R^-1 y.  One pass over the
// recoded data (units 52, 53 opened here).  Reads randomvars.td0, model,
// ddvecs, datavecs, residualvars, options.
void mmm_princ_der1(int iparm, int irand, int klfit, int mmfit);

}  // namespace zl

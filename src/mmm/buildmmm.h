// Assembly of the augmented mixed model matrix into the factor storage:
// the build driver, the record loop, the design rows, the per-subject
// record matrix and its insertion, the search for an element's place, the
// residual inverse of a subject and the multipliers of its positions.
//
// The per-subject routines (get_rinv_muv, get_dvec_muv, get_row, row2qhq,
// qhq2mmm, xrhs2spar, isplok) are kernels: they take the store and the
// subject's arrays explicitly and return a status; the passes
// (build_mmm, mmm_data_muv) turn a status into the messages and stops.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "state/arrays.h"
#include "state/model_record.h"

namespace zl {

struct DataVecs;
struct DdVecs;
struct ResidualVars;

// Outcome of a per-subject or per-element kernel.
enum class MmmStatus {
  Ok,
  NoContrib,      // the subject's residual block (or its derivative) is zero: skip it
  NoPlace,        // an element has no place in the factor pattern (see PlaceMiss)
  RankDeficient,  // the subject's own residual matrix is of lower rank (see RankReport)
  NotHandled,     // a combination of features the kernel does not handle (stop text in `text`)
  BadWeight,      // a record's weight leaves the log determinant undefined (see WeightReport)
  InvalidPoint,   // the point gives a record a residual factor that is not positive
};

// An element without a place: rows of the ordered matrix and what it was.
struct PlaceMiss {
  enum class Kind { level_pair, cov_pair, rhs, cov_cov, block };
  Kind kind = Kind::level_pair;
  std::int64_t irow = 0, jrow = 0;
  int index = 0;       // index into the record matrix (level or covariable pairs), or covariable number
  double value = 0.0;  // the value that had no place
  int index2 = 0;      // covariable cross-product: the second coefficient
  int ieqn = 0;        // ... and its equation
};

// View of the assembly store over the factor pattern (the record sparse,
// or a caller's own arrays of the same layout).  On the dense route zdense
// is set: every element of the matrix, the diagonal included, goes to the
// packed matrix at ijdense (dia then holds only y'R^-1 y at nsrow, and
// the pattern arrays are not used).
struct MmmStore {
  std::int64_t nsrow;
  const Arr1<std::int64_t>& ixvec1;
  const Arr1<std::int64_t>& ixvec2;
  const Arr1<std::int32_t>& ixsub;
  Arr1<double>& xspars;
  Arr1<double>& dia;
  Arr1<double>& xrhs;
  Arr2<double>& xhx;
  Arr1<double>* zdense = nullptr;
};
// mmm_store: the view over the record sparse (numbers.nsrow rows); on the
// dense route (options.dense_mme) over densemme.zdense.
MmmStore mmm_store();

// Sizes and switches of the record chain, fixed for one pass.
struct RecordChain {
  int lim1 = 0;             // fixed covariable coefficients (block positions 1..lim1)
  int cv_minus = 0;         // offset of the covariable equations
  int cv_start11 = 0;       // ... and of their rows when the block is copied
  int nggroups = 0;         // genetic groups (0 when none are fitted)
  bool res_identity = false;
  bool solvit = false;      // iterative-solution run: y'R^-1 y is not gathered
  const Arr1<int>& nfr;
  const Arr1<int>& nfxx;
  const Arr1<int>& neff;
  const Arr1<int>& nrand;
  const Arr2<std::int32_t>& kkst;
  const Arr1<std::int32_t>& ieqnew;
};
// record_chain: the chain's settings from the records numbers, model,
// mudmap, mmequations, geneticgroups, residualvars, ddvecs and orders.
RecordChain record_chain();

// Work arrays of one record pass: the record matrix qhq(0:mm+lim1, 1:mm),
// the design row row(0:mm+lim1) with its flags lrow, and the list of the
// row's non-zero indices (so that accumulation visits only those).
struct RecordWork {
  Arr2<double> qhq;
  Arr1<double> row;
  Arr1<int> lrow;
  std::vector<std::int32_t> nz;
  // alloc: mm equations of a subject (maxnr plus the genetic groups) and
  // lim1 covariable coefficients; failure stops with "alloc qhq".
  void alloc(std::int32_t mm, int lim1);
  void release();
};

// ---- search ------------------------------------------------------------------

// isplok: the place in xspars of element (max(irow,icol), min(irow,icol));
// 0 when it has none, for a diagonal element and for an argument <= 0.  A
// binary search over the column's ascending subscripts.
std::int64_t isplok(const MmmStore& s, std::int64_t irow, std::int64_t icol);
// isploc: the same place; when there is none the run stops with the four
// lines of isploc_lines.
std::int64_t isploc(std::int64_t irow, std::int64_t icol);
// isploc_lines: the message of an element without a place (rows of the
// ordered matrix and, through orders.ivperm, their equations).
void isploc_lines(std::int64_t irow, std::int64_t icol);

// ---- the subject -------------------------------------------------------------

// get_rinv_muv: the residual inverse (iparm 0) or its derivative with
// respect to residual parameter iparm of a subject of combination icombi
// with nobs records, into dv.zig with its flags dv.llzig.  Without
// carry_tvar it copies the combination's matrix of rv (eei, or the sum of
// the units' -R^-1 U R^-1 for a derivative: covariance/combiresid); with it
// (time-carrying repeated records) it forms the subject's own matrix, by
// its structure (covariance/recordinverse) where that serves, adding its
// log determinant to rv.detres(1) (iparm 0) or the trace term to
// rv.trres1(iparm, 1) with -R^-1 dR R^-1 in zig, and with rdnow_too R^-1
// dR in dv.rdnow.  Returns NoContrib for a zero derivative block,
// RankDeficient (report filled) for a singular own matrix.
struct RankReport {
  int nobs = 0, nrank = 0;
  std::vector<double> work;  // half-stored matrix as the inversion left it
};
MmmStatus get_rinv_muv(int iparm, int icombi, int nobs, bool carry_tvar, ResidualVars& rv, DdVecs& dv,
                       const DataVecs& d, RankReport& rep, bool rdnow_too = false);
// write_rank_report: the screen lines of a singular own residual matrix.
void write_rank_report(const RankReport& rep);
// The own residual matrices of an assembly (time-carrying repeated
// records): reset_own_invalid clears residualvars.own_invalid and the
// first singular matrix before a pass; note_own_rank marks the point
// invalid and keeps rep when it is the pass's first singular matrix (the
// likelihood shows it, through write_own_rank); stop_own_rank ends the
// run with it when the pass met one, for the callers that have a point to
// solve at, not to judge (a random regression's, noted by note_rr_rank,
// with the lines of stop_rr_rank).
void reset_own_invalid();
void note_own_rank(const RankReport& rep);
void write_own_rank();
void stop_own_rank();

// What the multipliers of a subject read, decoded once per pass: the
// random effects of every trait and, with a residual fixed at the
// identity (every subject in combination 1, multipliers from its own
// records), the reduced-rank factors and the derivative of the factor of
// the pass's parameter.
struct DvecEffect {
  CovOption cov = CovOption::Other;  // "PEQ": absorbed into the residual, no multiplier
  int nranno = 0;     // the effect's matrix (< 1: a paired effect, see nranno2)
  int jq = 0;         // the trait's row in the matrix
  int nranno2 = 0;    // paired effects (options.sigam): the matrix ...
  int add_sigam = 0;  // ... and the offset of the trait's row in it
};
struct DvecPlan {
  bool own_records = false;  // the residual is fixed at the identity
  bool principal = false;
  bool sigam = false;
  bool gengroups = false;
  int nggroups = 0;
  int mrand = 1;                     // leading extent of effects
  std::vector<int> nfxx, nrand;      // per trait q at q - 1
  std::vector<DvecEffect> effects;   // effect i of trait q at (i - 1) + (q - 1) * mrand
  std::vector<int> krfit;            // rank of fit of matrix k at k
  const Arr3<double>* sigs = nullptr;  // factors of reduced-rank effects (principal)
  // iparm > 0 with own records: the matrix of the parameter and the
  // derivative of its factor (slot iparm of td0, as the evaluation formed it)
  int dmatrix = 0;
  const Arr3<double>* dfactor = nullptr;
  const DvecEffect& effect(int i, int q) const {
    return effects[static_cast<std::size_t>((i - 1) + (q - 1) * mrand)];
  }
};
// dvec_plan: the plan of a pass for parameter iparm (0: the multipliers
// themselves), from numbers, model, options, fixparameters,
// geneticgroups, randomvars (sigs, td0) and estimates.iparnos.
DvecPlan dvec_plan(int iparm);

// get_dvec_muv: the multipliers of the current subject (dd, lldd, l1dd,
// and d1vec for iparm > 0) from the table of its combination, or from its
// own records when the residual is a fixed identity; genetic-group
// proportions placed by the trait of each record.  plan: dvec_plan(iparm)
// of the pass.  not_handled (text set) for derivative multipliers with
// genetic groups or a pair position whose pair is not declared.
MmmStatus get_dvec_muv(int iparm, int icombi, const DvecPlan& plan, DdVecs& dv, const DataVecs& d,
                       std::string& text);

// get_row: row iobs of R^-1 [y | W] of the current subject (W its design
// with the multipliers) into w.row(0 : lim1+nrgg) with its flags and
// non-zero list.
void get_row(int iobs, int iq, const RecordChain& rc, const DataVecs& d, const DdVecs& dv, RecordWork& w);
// row2qhq: adds observation iobs's row to y'R^-1 y (dia(nsrow)), the
// covariable right-hand sides and cross-products (xrhs, xhx) and the
// record matrix qhq.
void row2qhq(int iobs, int iq, const RecordChain& rc, const DataVecs& d, const DdVecs& dv, RecordWork& w,
             MmmStore& s);
// clear_qhq: zeroes the part of qhq the current subject uses.
void clear_qhq(const RecordChain& rc, const DataVecs& d, RecordWork& w);
// qhq2mmm: adds the record matrix of the current subject into xrhs, dia
// and xspars.  not_both: each level pair once (else both mirror elements
// into the same place).  Returns NoPlace (miss filled) at the first pair
// without a place; what was added before stays.
MmmStatus qhq2mmm(bool not_both, const RecordChain& rc, const DataVecs& d, const RecordWork& w, MmmStore& s,
                  PlaceMiss& miss);
// xrhs2spar: copies the right-hand sides into row nsrow and, with llim1 >
// 0, the covariable block of xhx into the store.  Returns NoPlace (miss
// filled) for an element without a place.
MmmStatus xrhs2spar(int llim1, const RecordChain& rc, MmmStore& s, PlaceMiss& miss);

// ---- multipliers -----------------------------------------------------------------

// dvec_combs_muv: the multiplier table of every trait combination (dd_all
// and flags), from the current covariance factors of reduced-rank effects:
// a record loads the components of its effect with the factor's row of its
// trait, for either effect of a correlated pair also in the paired form of
// "--ampair".  Stops the run when the second effect of a pair belongs to a
// matrix that is no pair.
void dvec_combs_muv(bool principal);

// ---- passes ----------------------------------------------------------------------

// report_place_miss: the diagnostic lines (under -d) and pauses of an
// element without a place, before a pass asks for a new ordering.
void report_place_miss(const PlaceMiss& m);

// muv_record_pass: one pass over the subjects of the open recoded data
// (units 52, 53) of a standard analysis: per subject its residual inverse
// (iparm 0) or derivative (iparm > 0), multipliers, weights and the rows of
// its records gathered in the work block of w; then sink() moves the block
// into the matrix of the caller's choice and returns false to end the pass.
// subject(isub), when given, may change the subject's record values (in
// datavecs) after the weights and before its rows are formed.  Stops on a
// residual matrix without full rank or an unhandled record.
void muv_record_pass(int iparm, RecordChain& rc, MmmStore& s, RecordWork& w, const std::function<bool()>& sink,
                     const std::function<void(std::int64_t)>& subject = {});

// mmm_data_muv: the record loop of multivariate analyses over the open
// recoded data (units 52, 53): the data part of the matrix (iparm 0) or of
// its derivative with respect to residual parameter iparm, into the store
// the caller zeroed.  Sets redo_adj at the first element without a place
// and returns at once.
void mmm_data_muv(int iparm, bool& redo_adj, RecordWork& w);

// build_mmm: assembles the whole augmented matrix for the covariance
// inverses in force (residualvars, randomvars) into the record sparse.
// Reads numbers, model, ddvecs, datavecs (through the recoded-data reader),
// orders, mudmap, options; writes sparse (dia, xspars, xrhs, xhx; pxdia,
// pxoff under PX-EM) and randomvars.detl.  redo_adj false: complete; true: an
// element had no place and the matrix lacks its right-hand-side row and
// random-effect blocks.  The held factor is Assembled when complete, Spent
// otherwise.
void build_mmm(bool& redo_adj);

}  // namespace zl

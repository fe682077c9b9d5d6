// The record chain of random-regression analyses: the residual matrix of
// a subject built over its records from the measurement-error classes,
// the multipliers of a record's positions from the basis functions at its
// level of the control variable, and the residual-weighted design row;
// and the record loop that assembles the data part of the matrix with
// them.
//
// The per-subject routines are kernels (inputs explicit, a status out);
// the record loop mmm_data_rreg turns a status into its message and stop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mmm/buildmmm.h"

namespace zl {

struct DataVecs;
struct DdVecs;
struct ResidualVars;

// The layout of the random-regression multipliers, decoded once per pass
// from model, phimat, socialeffects and ddvecs.kkst: one entry per random
// effect i of trait q.
struct RrEffect {
  bool skip = false;     // "PEQ": no multipliers
  bool pair2 = false;    // second part of a pair (nranno 0 under sigam)
  bool social = false;   // the trait's social effect
  int jrand = 0;         // its covariance matrix
  int kbegin = 0;        // positions before its block
  int kkx = 0;           // coefficients per block (ksfit, or kzfit for a pair)
  int nfun = 0;          // basis functions multiplied (ksfit, or kzfit under ksigam)
  int npos = 0;          // positions its design row reads
  int rank = 0;          // components under principal
  int sigoff = 0;        // rows of sigs before the trait's coefficients
  int set = 0;           // basis set in phimat
  int ctrl = 0;          // row of imeta: its control variable
};
struct RrLayout {
  int nq = 1;
  bool principal = false;
  bool res_identity = false;
  bool any_social = false;
  int mrand = 1;
  int ctrl0 = 0;                 // row of imeta of the residual's control variable
  std::vector<RrEffect> eff;     // (i, q) at (i-1) + (q-1)*mrand
  const RrEffect& at(int i, int q) const {
    return eff[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(mrand) * static_cast<std::size_t>(q - 1)];
  }
};
// rr_layout: the layout for the current model (principal from the run option).
RrLayout rr_layout(bool principal);

// Report of the residual kernel: pairs of records of one trait on one level
// met while those are not independent (each gives four screen lines), and
// the rank of a singular matrix.
struct RrReport {
  int same_pairs = 0;
  int nobs = 0, nrank = 0;
  int nneg = 0;      // negative pivots of R
  std::string text;  // stop text of NotHandled
};

// mevar: residual covariance of a record of trait iq at level iage with a
// record of trait jq at level jage (0 on different levels).  NaN and
// ok == false for a structure other than "HOM", "HET", "IND".
double mevar(int iq, int jq, int iage, int jage, const ResidualVars& rv, bool& ok);

// get_rinv_rreg: the residual matrix R of the current subject over its
// records (records on different levels are uncorrelated, so R is inverted
// level block by level block), and by the mode (iparm, derivs2nd,
// calcsige, d1only):
//   iparm 0:                 zig = R^-1, rv.detres(1) += log det R;
//   iparm > 0, derivs2nd:    zig = -R^-1 dR R^-1 (calcsige), and the trace
//                            term as below (the derivative pass gathers it);
//   iparm > 0, not d1only:   rdrr = R^-1 dR (zig as left by the preceding
//                            call when not calcsige), rv.trres1(iparm,1) += trace;
//   iparm > 0, d1only:       rdrr = dR.
// Returns NoContrib when dR is zero for the subject, RankDeficient (rep
// filled) for a singular R, NotHandled (rep.text) for a structure or form
// the chain does not handle.  rep.nneg counts the negative pivots of R
// (formed in this call): above 0 R is no covariance matrix (records of two
// traits at one value under RRCRPT0 beyond their bound, which the
// residual inverses of the point refuse before any assembly), and its
// inverse and log determinant are not to be used.
MmmStatus get_rinv_rreg(int iparm, bool derivs2nd, bool calcsige, bool d1only, const RrLayout& lay, ResidualVars& rv,
                        DdVecs& dv, const DataVecs& d, RrReport& rep);

// get_dilution: the dilution factor of a social group of nn members of
// trait iq; NotHandled (text "dilmode") for an unknown mode.
MmmStatus get_dilution(int nn, int iq, double& f, std::string& text);

// get_dvec_rreg: the multipliers dd, lldd, l1dd of every record of the
// current subject from the basis values at the record's level (factors of
// reduced-rank effects from randomvars.sigs under principal).
MmmStatus get_dvec_rreg(const RrLayout& lay, DdVecs& dv, const DataVecs& d, std::string& text);

// get_row_rreg: the residual-weighted design row of record iobs of trait
// iq into w (row, lrow and the non-zero list), each record reading its own
// column.
MmmStatus get_row_rreg(int iobs, int iq, const RrLayout& lay, const RecordChain& rc, const DataVecs& d,
                       const DdVecs& dv, RecordWork& w, std::string& text);

// write_rr_report: the screen lines of pairs on one level (four per pair)
// and, for a singular matrix, the message buffer of the rank stop.
void write_rr_pairs(const RrReport& rep);
[[noreturn]] void stop_rr_rank(std::int64_t isubj, const RrReport& rep);
// rr_rank_lines: the message buffer of that stop (subject isubj's singular
// residual matrix); returns the last line filled.
int rr_rank_lines(std::int64_t isubj, const RrReport& rep);
// note_rr_rank: a random-regression subject's singular residual matrix
// marks the point invalid (residualvars.own_invalid) and, when it is the
// first of the pass, is kept in residualvars.own_* (own_rr_subject) for
// write_own_rank and stop_own_rank; own_rr_report gives it back.
void note_rr_rank(std::int64_t isubj, const RrReport& rep);
RrReport own_rr_report();

// rreg_record_pass: the same pass as muv_record_pass for random-regression
// analyses (detres and trres1 cleared first for iparm 0, rv.trres1(iparm, 1)
// gathered anew otherwise); sink() moves each subject's block and returns
// false to end the pass.  A subject's residual matrix that is no
// covariance matrix, or is singular (note_rr_rank), ends the pass with
// residualvars.own_invalid set.
void rreg_record_pass(int iparm, RecordChain& rc, MmmStore& s, RecordWork& w, const std::function<bool()>& sink);

// mmm_data_rreg: the record loop of random-regression analyses over the
// open recoded data (units 52, 53): the data part of the matrix (iparm 0;
// detres and trres1 cleared first) or of its derivative with respect to
// residual parameter iparm (rv.trres1(iparm, 1) gathered anew), into the
// store the caller zeroed.  Sets
// redo_adj at the first element without a place and returns at once.
// Reads model, phimat, socialeffects, residualvars, randomvars, options,
// weightedanal; writes sparse, residualvars.detres, weightedanal.detwts.
void mmm_data_rreg(int iparm, bool& redo_adj, RecordWork& w);

}  // namespace zl

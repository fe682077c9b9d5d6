// Parameter vector on the estimation scale, its forms and the best point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state/arrays.h"

namespace zl {

// The form of the parameters of one covariance matrix: the elements of its
// factor F (Sigma = F F', "Variance" and "Cholesky", the latter also in
// pooling and principal-component fits), of Sigma itself ("Original"), or
// its canonical decomposition ("CanonDec").
enum class ParForm { Variance, Cholesky, Original, CanonDec };

// par_form_name: the name of a form as files and the screen show it.
inline const char* par_form_name(ParForm f) {
  switch (f) {
    case ParForm::Variance: return "Variance";
    case ParForm::Cholesky: return "Cholesky";
    case ParForm::Original: return "Original";
    case ParForm::CanonDec: return "CanonDec";
  }
  return "";
}

// par_form_of: the form of a name as read from a file (trailing blanks
// allowed); false when the name is none of them.
inline bool par_form_of(std::string_view name, ParForm& f) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  for (ParForm g : {ParForm::Variance, ParForm::Cholesky, ParForm::Original, ParForm::CanonDec})
    if (name == par_form_name(g)) {
      f = g;
      return true;
    }
  return false;
}

// factor_form: the parameters are elements of a factor of Sigma.
inline bool factor_form(ParForm f) { return f == ParForm::Variance || f == ParForm::Cholesky; }

struct Estimates {
  bool reorder = true;     // pivot covariance matrices on their largest diagonal
  Arr1<int> logdiagonals;  // 0..max(7, krand): take logs of Cholesky diagonals (0 residual)

  // ---- sized by the parameter file reader ----------------------------------
  Arr1<int> change2logs;   // 0..mrand: a plain factor diagonal fell below 0.25

  // ---- parameter vector (covs2parvec) ---------------------------------------
  int nparm = 0;           // parameters of the parameter vector
  int nparm_first = 0;     // ... at the call that sized the arrays
  int nrparm1 = 0;         // residual parameters, all residual steps
  int nrparm2 = 0;         // parameters of the PEQ effect
  int nrparm = 0;          // nrparm1 + nrparm2: the residual block
  int ngparm = 0;          // nparm - nrparm
  Arr1<int> nnparm;        // 0..krand: parameters per matrix
  int nsigs = 0;           // covariance components of all matrices
  int nsigz = 0;           // ... plus totals and user-defined functions
  Arr1<ParForm> para_form;  // 0..krand: the form of each matrix's parameters
  Arr1<double> parvec;     // 1..nparm: current parameters
  Arr1<double> parbest;    // 1..nparm: parameters of the best point so far
  Arr1<double> parnew;     // 1..nparm: trial parameter vector
  Arr1<double> parsave;    // 1..nparm: the vector at the start of an EM round (EM driver)
  Arr1<std::string> parnames;  // 1..nparm: 14-character names
  Arr1<std::string> covnames;  // 1..nsigz: 14-character names
  Arr1<double> covvec;     // 1..nsigz: components in list order (from "BestPoint")
  // (1..4, 1..nparm): matrix, first index, second index, residual step.  For
  // Cholesky elements the indices are column and row in pivot positions.
  Arr2<int> iparnos;
  // Parameter number of factor element (i, j) of matrix irand in residual
  // step s, stored for (i, j) and (j, i); -999 where there is none.  Held
  // flat: use jparno().
  Arr1<int> jparnos;
  int jp_mfit = 0;         // extents of jparnos: mfit, matrices 0..krand, steps
  int jp_nmat = 0;
  int jp_steps = 0;
  // (1..mfit*rr_resteps, 0..krand): entry (s-1)*kkfit + r of matrix irand is
  // the row (trait) placed at pivot position r in residual step s.
  Arr2<int> index;
  // (1..mfit*rr_resteps, 0..krand), indexed as index but by the natural row:
  // the power of two that carries the standard deviation of the row near 1
  // (1 for rows whose one lies in [1/8, 8]) at the point the run starts or
  // goes on from (set_row_units: the starting values, the point of
  // "BestPoint" in a continuation, the best point where AI-REML goes on
  // after a leg of the fall-back or after EM rounds); the limits and steps of the estimation are taken relative
  // to it, so the units of a trait do not change the iterates.
  Arr2<double> unitsc;
  // As unitsc, those of the parameter file's starting values, kept for the
  // whole run (a continuation's too): the rows a run started far below
  // their raw variance (the Newton step's guard, hold_step_in_reach).
  Arr2<double> start_unitsc;
  Arr1<int> notfixed;      // 1..nparm: parameter is estimated
  Arr1<int> parlogs;       // 1..nparm: parameter is the log of a factor diagonal
  int mestep = 1;          // residual step in hand (set by every caller)
  // Ranges of the derivative code.
  int nrderivs = 0;
  int ngderivs = 0;
  int ngdstrt = 0;
  int nrdend = 0;
  int ngdend = 0;
  int npreres = 0;
  // The best point so far of the analysis in hand: has_best says whether
  // there is one, a point it evaluated (xbest its log L, parbest its
  // parameters).  Until there is, xbest is no log L of this analysis (it
  // shows -5e35, or the log L of a best point file read): any valid point
  // the analysis evaluates is better than none however low its log L (a
  // penalised log L at a start far off lies far below -1e36), and a
  // reader of xbest as this analysis's asks has_best first.
  double xbest = -5e35;
  bool has_best = false;

  int& jparno(int i, int j, int irand, int step) {
    std::int64_t k = ((static_cast<std::int64_t>(step - 1) * jp_nmat + irand) * jp_mfit + (j - 1)) * jp_mfit + i;
    return jparnos(k);
  }
};

inline Estimates estimates;

}  // namespace zl

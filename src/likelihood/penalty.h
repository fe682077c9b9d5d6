// Penalty of penalised REML: its value, its first and second derivatives
// and the check of the shrinkage target.
//
// Penalised REML maximises log L - P/2: the penalty P is added to -2 log L
// and so are its derivatives.  The kernels here take every matrix, factor
// and setting as arguments and return values or a status (PenResult); they
// never write or stop.  The stages turn a bad status into the run's
// message through penalty_stop.
//
// Matrices are full, column-major, of order m with leading dimension m
// (element (i, j) at p[(i-1) + (j-1)*m]) unless said half-stored; every
// penalised matrix, the target and the derivative matrices are of order
// m = kkfit(1).
#pragma once

#include <string>
#include <vector>

#include "state/estimates_record.h"

namespace zl {

// ---- settings, factors and results ----------------------------------------

enum class PenKind { None, Caneig, Covarm, Correl };
enum class PenForm { Original, Logarith, Betaords, Other };   // CANEIG penalty scale
enum class CanForm { Original, Logarith, Logistic, Other };   // scale of the eigenvalue parameters

// The settings of the penalty, decoded once from the record (pen_settings)
// or set directly by a test.
struct PenSettings {
  double ptune = 0.0;  // tuning factor psi; 0 = no penalty
  PenKind kind = PenKind::None;
  std::string penchoice;  // as given, for messages
  PenForm pen_form = PenForm::Logarith;
  CanForm can_form = CanForm::Logarith;
  bool bothlogs = false;
  bool kulleib = false;
  bool splitpen = false;
  double lambda_low = 0.0, lambda_upp = 1.0;  // range of the order-statistics form
  double small = 1e-4, zero = 1e-8, eigzer = 1e-6;
};

// pen_settings: the settings as the records penalties and numbers hold them.
PenSettings pen_settings();

// The penalty is one function of the point per form, and its value, its
// gradient terms and its AI terms are that function and its first and
// second derivatives, so that the line search and the derivative-free
// searches maximise the same penalised log L as the Newton steps (S the
// spread of the canonical eigenvalues on the penalised scale, psi the
// tuning factor, m the order):
//
//   penalty          P
//   ---------------  ------------------------------------------------------
//   CANEIG spread    penscale psi S
//   CANEIG BETAORDS  -sum[(i-1) ln u_i + (m-i) ln(1-u_i)], free of psi
//   COVARM, CORREL   sum over the penalised matrices Sigma of
//                    penscale psi [ffwish ln|Sigma| + tr(Sigma^-1 Omega)]
//                    less its minimum over Sigma, reached at Omega/ffwish
//
// with penscale = 1/m (1/(10m) for CORREL without KLDIV) and ffwish =
// (psi+m+1)/psi (1 with KLDIV).  Up to a constant the matrix form is
// 2 penscale times minus the log density of an inverse Wishart
// distribution with psi degrees of freedom and scale psi Omega (mode
// Omega/ffwish); with KLDIV it is 2 penscale psi times the Kullback-Leibler
// divergence KL(N(0, Omega) || N(0, Sigma)).  Subtracting its minimum keeps
// P >= 0 without moving any estimate.  The fields below are the weights
// of its terms.
struct PenFactors {
  double penscale = 0.0;
  double ffwish = 0.0;
  double spread_weight = 0.0;  // on S: penscale psi
  double logdet_weight = 0.0;  // on ln|Sigma|: penscale psi ffwish
  double trace_weight = 0.0;   // on tr(Sigma^-1 Omega): penscale psi
};

// pen_factors: the factors for settings s and order m.
PenFactors pen_factors(const PenSettings& s, int m);

enum class PenStatus {
  Ok,
  Negative,          // P < 0: value P, a = ffwish
  DfBelowOrder,      // tuning factor below the order: a = psi, b = m
  ZeroVariance,      // cov2cor: i, j the rows, a, b their diagonal elements
  NotYet,            // combination of forms not available; flag: both logs with LOGISTIC
  LogDiagonals,      // second derivatives of a Cholesky factor with log diagonals
  BadForm,           // matrix i has form text, not Variance, Original or Cholesky
  OrderMismatch,     // penalised matrix i has order j, not a = m
  NegativeEigen,     // target: a = the smallest eigenvalue
  Singular,          // target: a = the smallest eigenvalue of its correlations, below eigzer
  NotCorrelation,    // target under CORREL: diagonal element i is a
  NoDecomposition,   // a matrix of the point the eigen-decomposition cannot take
};

struct PenResult {
  PenStatus status = PenStatus::Ok;
  double value = 0.0;
  int i = 0, j = 0;
  double a = 0.0, b = 0.0;
  std::string text;
  bool flag = false;
  bool ok() const { return status == PenStatus::Ok; }
};

// penalty_stop: the run's message for a status that is not Ok, then the
// error stop (exit status 1).  s gives penchoice and KLDIV for a negative
// penalty; the matrix of OrderMismatch is named from model.krandom.
[[noreturn]] void penalty_stop(const PenResult& r, const PenSettings& s);

// ---- small numeric routines ------------------------------------------------

// ddlgama: ln Gamma(x); 1.79e308 for x <= 0 or x > 2.55e305, -ln x for
// 0 < x <= 2.22e-16, exactly 0 at 1 and 2.
double ddlgama(double x);

// get_logiwd: log density of the inverse Wishart distribution of Sigma
// with nq rows, df degrees of freedom and scale Psi, from detsig =
// ln|Sigma|, detomg = ln|Psi| and trace = tr(Psi Sigma^-1); in value.
// DfBelowOrder when df < nq.  The penalty itself needs no density: it is
// defined for every positive tuning factor.
PenResult get_logiwd(int nq, double df, double detsig, double detomg, double trace);

// cov2cor: turns the leading mfit x mfit block of cc (leading dimension
// kfit) into a correlation matrix in place, reading the lower triangle and
// writing both.  ZeroVariance when a product of two diagonal elements is
// not positive (cc is then half done); variances of any size are taken.
PenResult cov2cor(double* cc, int mfit, int kfit);

// varpar2var: ghat = vv vv' for the forms "Variance" and "Cholesky", ghat
// = vv for "Original", ghat unchanged otherwise (both mfit x mfit).
void varpar2var(ParForm pform, int mfit, const double* vv, double* ghat);

// canonical_eigenvalues: the eigenvalues of G relative to G + E (both
// m x m), in descending order, into lambda(1..m).  False (lambda of no
// use) where the eigen-decomposition cannot take the matrices.
[[nodiscard]] bool canonical_eigenvalues(const double* g, const double* e, int m, double zero, double eigzer,
                                         double* lambda);

// ---- the value ------------------------------------------------------------

// The per-matrix blocks one evaluation leaves for the derivatives, each
// m x m (nullptr: not kept).  sig: Sigma_k; corr: R_k (CORREL); ss: the
// diagonal D with D(i,i) = Sigma_k(i,i)^-1/2 (CORREL); siginv: the inverse
// of the penalised matrix; prod: siginv Omega.
struct PenBlocks {
  double* sig = nullptr;
  double* corr = nullptr;
  double* ss = nullptr;
  double* siginv = nullptr;
  double* prod = nullptr;
};

// caneig_penalty: the CANEIG value from the canonical eigenvalues
// lambda(1..m) (not bounded; bounded to [small, 1-small] here).
double caneig_penalty(const PenSettings& s, int m, const double* lambda);

// matrix_penalty: the COVARM or CORREL value of one penalised matrix sigma
// (of its correlations under CORREL) towards the target omega with
// ln|omega| = ldomega, >= 0 for a positive definite target; fills the
// blocks.  ZeroVariance from the correlations.
PenResult matrix_penalty(const PenSettings& s, int m, const double* sigma, const double* omega,
                         double ldomega, const PenBlocks& out);

// One point for penalty_value: the canonical eigenvalues (CANEIG) or the
// covariance matrix of every random effect 0..krand (nullptr: not
// penalised) with the target (COVARM, CORREL).
struct PenPoint {
  const double* lambda = nullptr;
  std::vector<const double*> sigma;
  const double* omega = nullptr;
};

// What penalty_value leaves: caneig(1..m) (CANEIG), the blocks per random
// effect 0..krand (COVARM, CORREL) and the two scale factors.
struct PenWork {
  double* caneig = nullptr;
  std::vector<PenBlocks> blocks;
  double penscale = 0.0;
  double ffwish = 0.0;
};

// penalty_value: the penalty P of a point in value; nothing is touched
// when psi = 0.  Zeroes the blocks first (only sig under SPLIT, which
// adds nothing).  Negative when P < 0 (value still P), which only a
// singular target allows; the statuses of matrix_penalty pass through.
PenResult penalty_value(const PenSettings& s, int m, const PenPoint& pt, PenWork& w);

// check_pen_orders: every matrix a COVARM/CORREL penalty names must be of
// order m = kkfit(1), since the target and all penalty work are; the
// residual is not penalised in random regression models.  kkfit and
// iirndpen run over 0..krand.  OrderMismatch for the first that is not.
PenResult check_pen_orders(int krand, const int* kkfit, const int* iirndpen, bool randreg);

// ---- first derivatives: terms on the -2 log L scale -------------------------

// caneig_der1: d(1..m), the derivatives of P = penscale psi S (of the
// BETAORDS P) with respect to the eigenvalue parameters on the can_form
// scale, from lambda(1..m) as left unbounded.  NotYet for BETAORDS with
// a log or logistic scale and for both logs with LOGISTIC (flag set).
PenResult caneig_der1(const PenSettings& s, int m, double penscale, const double* lambda, double* d);

// matrix_der1: the term of one parameter of penalised matrix r: td00 =
// S^-1 dS/dtheta, prod = penprod of r, kfit the order of r.
double matrix_der1(const PenFactors& f, int m, int kfit, const double* td00, const double* prod);

// ---- second derivatives: AI terms on the -2 log L scale ---------------------

// caneig_der2: the second derivatives of P in the eigenvalue block,
// half-stored of order m (element (i, j) at h[ihmssf(i, j, m) - 1]),
// overwritten.  NotYet for both logs with LOGISTIC (flag set) and for
// other scales.
PenResult caneig_der2(const PenSettings& s, int m, const double* lambda, double* h);

// get_d2sigma: d2 Sigma / dtheta_a dtheta_b into hh2 for a matrix of form
// pform; ua, ub the derivative matrices of the two parameters (of Sigma
// for "Variance"/"Original", of the Cholesky factor for "Cholesky").
// LogDiagonals for a Cholesky factor with log diagonals, BadForm (text
// = pform) for any other form.
PenResult get_d2sigma(ParForm pform, bool logdiag, int m, const double* ua, const double* ub,
                      double* hh2);

// get_d1sigma: dSigma/dtheta_a into dsig from the derivative matrix ua of
// the parameter: ua itself for "Variance" and "Original", Ua L' + L Ua'
// for "Cholesky" with the factor L.  BadForm (text = pform) otherwise.
PenResult get_d1sigma(ParForm pform, int m, const double* factor, const double* ua, double* dsig);

// correl_td00: for parameter a of a CORREL-penalised matrix (Sigma = sig,
// D = ss, R^-1 = rinv, siga = dSigma/dtheta_a, for the residual as for a
// random effect): da = dD/dtheta_a and td00 = R^-1 dR/dtheta_a.  dD is
// taken from the diagonal of siga, so that in the "Variance" form only a
// variance has one, -1/2 Sigma(q,q)^-3/2 at its own position, and a
// Cholesky factor is handled as well.
void correl_td00(int m, const double* sig, const double* ss, const double* rinv, const double* siga, double* td00,
                 double* da);

// get_d2corr: d2 R / dtheta_a dtheta_b into hh, R = D Sigma D, by the
// product rule; s2 = d2 Sigma from get_d2sigma, da and db from
// correl_td00 (the second derivative of D comes from the diagonals).
void get_d2corr(int m, const double* sig, const double* ss, const double* siga, const double* sigb,
                const double* da, const double* db, const double* s2, double* hh);

// matrix_der2: the term of the pair (a, b) of one penalised matrix:
// minv = its inverse, prod = penprod, ta, tb = td00 of a and b, s2 = the
// second derivative of the penalised matrix.
double matrix_der2(const PenFactors& f, int m, const double* minv, const double* prod, const double* ta,
                   const double* tb, const double* s2);

// ---- the shrinkage target --------------------------------------------------

// What pentarget_check found: the eigenvalues from eigzer up to 10 eigzer
// of the target scaled to a unit diagonal (of its correlations)
// (position, value), and the status: NegativeEigen (one below -eigzer;
// with the smallest eigenvalue of the target itself), Singular (the
// smallest within eigzer of 0, which the penalty's inverse takes for 0)
// or NotCorrelation (under CORREL a diagonal element off 1 by more than
// eigzer).
struct TargetCheck {
  std::vector<std::pair<int, double>> small;
  PenResult result;
};

// pentarget_check: tests the half-stored target ww of order m.
TargetCheck pentarget_check(const double* ww, int m, bool correl, double zero, double eigzer);

// check_pentarget: stage form for its callers: ww half-stored of order
// numbers.mfit under penalties.penchoice; each small eigenvalue is listed
// with a caution, a failure stops the run with its message.
void check_pentarget(const double* ww);

}  // namespace zl

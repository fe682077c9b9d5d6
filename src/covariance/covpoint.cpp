// One point of the parameter vector decoded into its covariance matrices.
#include "covariance/covpoint.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "covariance/canondec.h"
#include "covariance/transforms.h"
#include "state/estimates_record.h"
#include "state/fixparameters.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/penalties.h"
#include "state/residualvars_record.h"

namespace zl {

namespace {

// A residual fixed wholly at the identity in a univariate or multivariate
// analysis: its inverses are the identity, whatever the point.
bool identity_residual() {
  return (model.anal_type == 1 || model.anal_type == 2) && fixparameters.fixedrand(0) && model.identity(0) &&
         fixparameters.fix_ivarno(0, 0) < 0;
}

// The canonical decomposition as the uses after the first decode of the
// block see it: decoded once more from the vector that decode left.
void decode_canon(Arr1<double>& parvec, CovPoint& pt) {
  const int m = numbers.mfit;
  const std::size_t mm = static_cast<std::size_t>(m) * m;
  CanonPoint& c = pt.canon;
  c.lambg.assign(mm, 0.0);
  c.lambe.assign(mm, 0.0);
  c.tt.assign(mm, 0.0);
  bool invalid = false;
  parvec2canon(penalties.can_form, parvec, penalties.caneig, c.lambg.data(), c.lambe.data(), c.tt.data(), invalid);
  c.caneig.assign(static_cast<std::size_t>(m), 0.0);
  for (int i = 1; i <= m; ++i) c.caneig[static_cast<std::size_t>(i - 1)] = penalties.caneig(i);
  c.decoded = true;
}

// One matrix of the point at position ibegin (advanced past its
// parameters when valid); the first valid matrix of the canonical block
// also decodes the block's decomposition.
MatrixState decode_into(Arr1<double>& parvec, CovPoint& pt, int irand, int& ibegin, std::vector<double>& m) {
  DecodeRules rules = decode_rules_estimation();
  rules.as_given = pt.as_given;
  const MatrixState st = decode_matrix(parvec, irand, ibegin, pt.ld, m, rules);
  if (st == MatrixState::Valid && estimates.para_form(irand) == ParForm::CanonDec && !pt.canon.decoded)
    decode_canon(parvec, pt);
  return st;
}

// Every residual step (univariate and multivariate analyses have one).
void decode_residual(Arr1<double>& parvec, CovPoint& pt) {
  if (pt.residual_done) return;
  pt.residual_done = true;
  const int t = model.anal_type;
  const int steps = t == 3 || t == 4 ? model.rr_resteps : 1;
  pt.residual.assign(static_cast<std::size_t>(steps), {});
  pt.residual_state.assign(static_cast<std::size_t>(steps), MatrixState::Missing);
  int ibegin = 0;
  for (int s = 1; s <= steps; ++s) {
    const auto k = static_cast<std::size_t>(s - 1);
    estimates.mestep = s;
    pt.residual_state[k] = decode_into(parvec, pt, 0, ibegin, pt.residual[k]);
    if (pt.residual_state[k] == MatrixState::Invalid) return;
  }
}

// The PEQ matrix, whose parameters follow the residual's.
void decode_peq(Arr1<double>& parvec, CovPoint& pt, bool always) {
  if (pt.peq_done || !residualvars.peq_model) return;
  if (!always && identity_residual()) return;
  pt.peq_done = true;
  const int kp = residualvars.krndpeq;
  estimates.mestep = 1;
  int ibegin = estimates.nrparm1;
  pt.random_state[static_cast<std::size_t>(kp)] =
      decode_into(parvec, pt, kp, ibegin, pt.random[static_cast<std::size_t>(kp)]);
}

// The random effects but the PEQ effect, up to the first invalid one.
void decode_random(Arr1<double>& parvec, CovPoint& pt) {
  if (pt.random_done) return;
  pt.random_done = true;
  estimates.mestep = 1;
  int ibegin = estimates.nrparm;
  for (int irand = 1; irand <= numbers.krand; ++irand) {
    if (model.kovrnd.allocated() && cov_option(model.kovrnd(irand)) == CovOption::Peq) continue;
    const auto k = static_cast<std::size_t>(irand);
    pt.random_state[k] = decode_into(parvec, pt, irand, ibegin, pt.random[k]);
    if (pt.random_state[k] == MatrixState::Invalid) return;
  }
}

// Whether no matrix decoded so far is invalid.
bool none_invalid(const CovPoint& pt) {
  auto bad = [](MatrixState s) { return s == MatrixState::Invalid; };
  return std::none_of(pt.residual_state.begin(), pt.residual_state.end(), bad) &&
         std::none_of(pt.random_state.begin(), pt.random_state.end(), bad);
}

}  // namespace

MatrixState decode_matrix(Arr1<double>& parvec, int irand, int& ibegin, int ld, std::vector<double>& m) {
  return decode_matrix(parvec, irand, ibegin, ld, m, decode_rules_estimation());
}

MatrixState decode_matrix(Arr1<double>& parvec, int irand, int& ibegin, int ld, std::vector<double>& m,
                          const DecodeRules& rules) {
  m.assign(static_cast<std::size_t>(ld) * ld, 0.0);
  bool invalid = false;
  parvec2covs(parvec, irand, ibegin, ld, m.data(), invalid, rules);
  return invalid ? MatrixState::Invalid : MatrixState::Valid;
}

double sigma_element(const double* m, int ld, bool factor, int i, int j) {
  auto M = [&](int r, int c) { return m[static_cast<std::size_t>(r - 1) + static_cast<std::size_t>(c - 1) * ld]; };
  if (!factor) return M(i, j);
  double s = 0.0;
  for (int c = 1; c <= ld; ++c) s += M(i, c) * M(j, c);
  return s;
}

MatrixState CovPoint::state(int irand, int step) const {
  const auto& s = irand == 0 ? residual_state : random_state;
  const auto k = static_cast<std::size_t>(irand == 0 ? step - 1 : irand);
  return irand >= 0 && k < s.size() ? s[k] : MatrixState::Missing;
}

const double* CovPoint::matrix(int irand, int step) const {
  if (state(irand, step) != MatrixState::Valid)
    throw std::logic_error("covariance point: matrix " + std::to_string(irand) + " not decoded");
  const auto& m = irand == 0 ? residual[static_cast<std::size_t>(step - 1)] : random[static_cast<std::size_t>(irand)];
  return m.data();
}

void CovPoint::copy(int irand, int step, int lfit, double* vv) const {
  const double* m = matrix(irand, step);
  for (int j = 0; j < lfit; ++j)
    for (int i = 0; i < lfit; ++i)
      vv[i + static_cast<std::size_t>(j) * lfit] = m[i + static_cast<std::size_t>(j) * ld];
}

CovPoint decode_point(Arr1<double>& parvec, PointScope scope, bool as_given) {
  CovPoint pt;
  pt.ld = std::max(numbers.mfit, 1);
  pt.as_given = as_given;
  const auto n = static_cast<std::size_t>(std::max(numbers.krand, 0)) + 1;
  pt.random.assign(n, {});
  pt.random_state.assign(n, MatrixState::Missing);
  extend_point(parvec, pt, scope);
  return pt;
}

void extend_point(Arr1<double>& parvec, CovPoint& pt, PointScope scope) {
  const bool residual = scope != PointScope::Random, random = scope != PointScope::Residual;
  const bool all = scope == PointScope::All;
  if (residual) {
    decode_residual(parvec, pt);
    if (none_invalid(pt)) decode_peq(parvec, pt, all);
  }
  // the random effects of a point whose residual side failed are left alone
  if (random && (scope == PointScope::Random || none_invalid(pt))) decode_random(parvec, pt);
}

}  // namespace zl

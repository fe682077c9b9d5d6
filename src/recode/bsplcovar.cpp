#include "recode/bsplcovar.h"

#include <cmath>
#include <cstdint>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "io/binfile.h"
#include "io/fmt.h"
#include "state/numbers.h"
#include "state/splines_record.h"

namespace zl {

std::string semip88_name(const std::string& covopt, int s) {
  // more than 99 B-splines keep all their digits rather than share a name
  std::string num = (s < 10 ? "0" : "") + std::to_string(s);
  return "bsplcovar" + fmt::pad(covopt, 3) + num + ".bin";
}

namespace {

// The upper triangle of an n by n symmetric matrix, half-stored.
struct Half {
  std::int64_t n;
  std::vector<double> a;
  explicit Half(std::int64_t order) : n(order), a(static_cast<std::size_t>(order * (order + 1) / 2), 0.0) {}
  double& operator()(std::int64_t i, std::int64_t j) { return a[static_cast<std::size_t>(ihmssf(i, j, n) - 1)]; }
};

// A row template: values from the diagonal of row i on.
void row_from(Half& m, std::int64_t i, std::initializer_list<double> v) {
  std::int64_t j = i;
  for (double x : v) m(i, j++) = x;
}

// Consecutive half-stored elements from the diagonal of row i on.
void run_from(Half& m, std::int64_t i, std::initializer_list<double> v) {
  std::int64_t p = ihmii(i, m.n) - 1;
  for (double x : v) m.a[static_cast<std::size_t>(p++)] = x;
}

}  // namespace

int bspline_covstruc(const std::string& covopt, int s, int n, const std::vector<double>& /*knots*/) {
  // set up
  Half m(n);
  double det = 0.0;
  std::string opt(fmt::trim(covopt));

  // compute: the templates in order, later ones overwrite earlier ones
  if (opt == "DD1") {
    if (n == 1) {
      m(1, 1) = 1.0;
    } else {
      row_from(m, 1, {1.0, -1.0});
      for (int i = 2; i <= n - 1; ++i) row_from(m, i, {2.0, -1.0});
      m(n, n) = 1.0;
    }
  } else if (opt == "DD2") {
    if (n < 3) {
      errl_set(1, "Need at least 3 knots to fit DD2");
      write_errlines(1, 1, true);
    }
    row_from(m, 1, {1.0, -2.0, 1.0});
    if (n > 3) row_from(m, 2, {5.0, -4.0, 1.0});
    for (int i = 3; i <= n - 2; ++i) row_from(m, i, {6.0, -4.0, 1.0});
    run_from(m, n - 1, {5.0, -2.0, 1.0});
  } else if (opt == "DD3") {
    if (n < 4) {
      errl_set(1, "Need at least 4 knots to fit DD3");
      write_errlines(1, 1, true);
    }
    row_from(m, 1, {1.0, -3.0, 3.0, -1.0});
    if (n > 4) row_from(m, 2, {10.0, -12.0, 6.0, -1.0});
    if (n > 5) row_from(m, 3, {19.0, -15.0, 6.0, -1.0});
    for (int i = 4; i <= n - 3; ++i) row_from(m, i, {20.0, -15.0, 6.0, -1.0});
    run_from(m, n - 2, {19.0, -12.0, 3.0, 10.0, -3.0, 1.0});
  } else if (opt == "DUR") {
    for (int i = 1; i <= n - 1; ++i) row_from(m, i, {2.0 / 3.0, 1.0 / 6.0});
    m(n, n) = 2.0 / 3.0;
    // the file keeps the structure itself with its log determinant
    std::vector<double> copy = m.a;
    int rank = 0;
    dxjxhf(copy.data(), det, numbers.zero, rank, n, false);
  } else if (opt == "CAN") {
    for (int i = 1; i <= n; ++i)
      for (int j = i; j <= n; ++j) m(i, j) = 1.0 - static_cast<double>(j - i) / n;
    int rank = 0;
    dxjxhf(m.a.data(), det, numbers.zero, rank, n, false);
  }

  // compute: the rank of the matrix written, which counts the penalised
  // directions (a difference penalty leaves polynomials in the coefficient
  // number unpenalised); the likelihood needs it as the spline's level count
  int rank = 0;
  {
    std::vector<double> copy = m.a;
    double d = 0.0;
    dxjxhf(copy.data(), d, numbers.zero > 0.0 ? numbers.zero : 1.0e-8, rank, n, false);
  }

  // write
  std::string name = semip88_name(covopt, s);
  io::BinWriter out;
  bool ok = out.open(name) && out.r8(det).end_record();
  for (int i = 1; i <= n && ok; ++i)
    for (int j = i; j <= n && ok; ++j)
      if (std::fabs(m(i, j)) > 1.0e-12) ok = out.i4(i).i4(j).r8(m(i, j)).end_record();
  if (!out.close() || !ok) {
    errl_set(1, "Error writing covariance structure file for B-spline \"" + name + "\"");
    write_errlines(1, 1, true);
  }
  return rank;
}

bool open_semip88(int s, double& x, io::BinReader& in) {
  std::string name = semip88_name(splines.bsplcov(s), s);
  if (!in.open(name)) return false;
  if (in.next_record() != io::ReadStatus::Ok || !in.r8(x) || !in.record_done()) {
    in.close();
    return false;
  }
  return true;
}

}  // namespace zl

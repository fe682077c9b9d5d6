#include "covariance/startrank.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/transforms.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"

namespace zl {

namespace {

// What the run that solves at the starting values is called, for its stop.
std::string run_at_start() {
  if (options.simulonly) return "the simulation of data (--simul)";
  if (options.bluponly) return "BLUP at the starting values (--blup)";
  if (options.loglikeonly) return "log L at the starting values (--like1)";
  if (options.snipit) return "SNP regression at the starting values (--snap)";
  if (options.solvitonly) return "the iterative solution at the starting values";
  return "";
}

// The matrix of rank kr that the first kr columns F of the factor give,
// F F', half-stored (order kk).
std::vector<double> reduced_matrix(int irand, const std::vector<double>& factor, const int* order, bool logdiag) {
  // set up: F (kk by kr) with its rows at their traits
  const int kk = model.kkfit(irand), kr = model.krfit(irand);
  std::vector<double> f(static_cast<std::size_t>(kk) * kr, 0.0);
  for (int i = 1; i <= kr; ++i)
    for (int j = i; j <= kk; ++j) {
      if (!peq_element(irand, i, j)) continue;
      const int ti = order[i - 1], tj = order[j - 1];
      const double x = factor[static_cast<std::size_t>(ihmssf(ti, tj, kk) - 1)];
      f[static_cast<std::size_t>(tj - 1) + static_cast<std::size_t>(i - 1) * kk] = i == j && logdiag ? std::exp(x) : x;
    }

  // compute
  std::vector<double> half(static_cast<std::size_t>(kk) * (kk + 1) / 2, 0.0);
  for (int a = 1; a <= kk; ++a)
    for (int b = a; b <= kk; ++b) {
      double x = 0.0;
      for (int c = 0; c < kr; ++c)
        x += f[static_cast<std::size_t>(a - 1) + static_cast<std::size_t>(c) * kk] *
             f[static_cast<std::size_t>(b - 1) + static_cast<std::size_t>(c) * kk];
      half[static_cast<std::size_t>(ihmssf(a, b, kk) - 1)] = x;
    }
  return half;
}

// Writes lines through the message buffer, in batches it holds; the last
// batch ends the run with stop.
void write_lines(const std::vector<std::string>& lines, bool stop) {
  constexpr int kBatch = 120;
  const int n = static_cast<int>(lines.size());
  for (int first = 0; first < n; first += kBatch) {
    const int last = std::min(n, first + kBatch);
    for (int k = first; k < last; ++k) errl_set(k - first + 1, lines[static_cast<std::size_t>(k)]);
    write_errlines(1, last - first, stop && last == n);
  }
}

}  // namespace

int matrix_rank(const std::vector<double>& half, int kk) {
  // set up: the matrix on a unit diagonal
  std::vector<double> s = half, sd(static_cast<std::size_t>(kk), 1.0), eig(static_cast<std::size_t>(kk)),
                      vecs(static_cast<std::size_t>(kk) * kk);
  for (int i = 1; i <= kk; ++i) {
    const double d = std::fabs(half[static_cast<std::size_t>(ihmii(i, kk) - 1)]);
    if (d > 0.0) sd[static_cast<std::size_t>(i - 1)] = std::sqrt(d);
  }
  for (int i = 1; i <= kk; ++i)
    for (int j = i; j <= kk; ++j)
      s[static_cast<std::size_t>(ihmssf(i, j, kk) - 1)] /= sd[static_cast<std::size_t>(i - 1)] * sd[static_cast<std::size_t>(j - 1)];

  // compute: the eigenvalues that are not zero beside the largest
  double es = 0.0;
  int ineg = 0;
  if (const EigStatus st = eigem(s.data(), eig.data(), numbers.zero, numbers.eigzer, es, kk, vecs.data(), kk, ineg);
      st != EigStatus::Ok)
    eigem_stop(st, kk);
  double big = 0.0;
  for (const double x : eig) big = std::max(big, std::fabs(x));
  return static_cast<int>(std::count_if(eig.begin(), eig.end(), [&](double x) { return std::fabs(x) > numbers.eigzer * big; }));
}

void check_start_rank(int irand, const std::vector<double>& start, const std::vector<double>& factor,
                      const int* order, bool logdiag) {
  // check inputs: a start of no higher rank than the fit is its own
  // factor's; a set-up run and a validation run (at the stored points of a
  // penalised series) take nothing from it
  const int kk = model.kkfit(irand), kr = model.krfit(irand);
  if (kr >= kk || options.setup_only || options.validateonly) return;
  const int rank = matrix_rank(start, kk);
  if (rank <= kr) return;

  // set up: the matrix the run takes, as a VARIANCE block gives it
  const std::vector<double> used = reduced_matrix(irand, factor, order, logdiag);
  const std::string name = "\"" + fmt::trimmed(model.krandom(irand)) + "\" (VARIANCE block)";
  const std::string columns = kr == 1 ? "first column" : "first " + std::to_string(kr) + " columns";
  // the triangle as it stands where it fits a line, else each row of it
  // over lines of seven values
  constexpr int kPerLine = 7, kWidth = 16;
  std::vector<std::string> rows;
  for (int i = 1; i <= kk; ++i) {
    std::string row = fmt::X(6 + (kk <= kPerLine ? kWidth * (i - 1) : 0));
    for (int j = i, n = 0; j <= kk; ++j, ++n) {
      if (n == kPerLine) {
        rows.push_back(row);
        row = fmt::X(6);
        n = 0;
      }
      row += fmt::G(used[static_cast<std::size_t>(ihmssf(i, j, kk) - 1)], kWidth, 8);
    }
    rows.push_back(row);
  }
  const std::string of_factor =
      columns + " of their pivoted Cholesky factor " + (kr == 1 ? "gives" : "give") + ", upper triangle row by row:";

  // write: a run at the starting values stops; a search starts from it
  std::vector<std::string> lines;
  const std::string run = run_at_start();
  if (!run.empty()) {
    lines.push_back(fmt::free("***** ERROR : starting values of " + name + " are of rank " + std::to_string(rank) +
                              ", above its rank of fit " + std::to_string(kr)));
    lines.push_back(fmt::free("   " + run + " would use the matrix of rank " + std::to_string(kr) + " that the"));
    lines.push_back(fmt::free("   " + of_factor));
    lines.insert(lines.end(), rows.begin(), rows.end());
    lines.push_back(fmt::free("   -> give starting values of rank " + std::to_string(kr) +
                              " (this matrix, say), or fit the effect at rank " + std::to_string(rank)));
    lines.push_back(fmt::free("      (VARIANCE " + fmt::trimmed(model.krandom(irand)) + " " + std::to_string(kk) + " " +
                              std::to_string(rank) + ")"));
    write_lines(lines, true);
  }
  lines.push_back(fmt::free("Starting values of " + name + " are of rank " + std::to_string(rank) +
                            ", above its rank of fit " + std::to_string(kr) + ":"));
  lines.push_back(fmt::free("   the search starts from the matrix of rank " + std::to_string(kr) + " that the"));
  lines.push_back(fmt::free("   " + of_factor));
  lines.insert(lines.end(), rows.begin(), rows.end());
  write_lines(lines, false);
}

}  // namespace zl

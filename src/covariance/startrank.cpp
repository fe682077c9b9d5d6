#include "covariance/startrank.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "state/model_record.h"
#include "state/filenames.h"
#include "state/numbers.h"
#include "state/options.h"

namespace zl {

namespace {

// The relative rounding of six significant digits at its coarsest (half a
// unit in the last digit of 1.00000): the program's own estimates are
// printed to six digits, and a value written with fewer is taken as exact
// to that many.
constexpr double kSixDigits = 5e-6;

// What the run that solves at the starting values is called, for its stop.
std::string run_at_start() {
  if (options.simulonly) return "the simulation of data (--simul)";
  if (options.bluponly) return "BLUP at the starting values (--blup)";
  if (options.loglikeonly) return "log L at the starting values (--like1)";
  if (options.snipit) return "SNP regression at the starting values (--snap)";
  if (options.solvitonly) return "the iterative solution at the starting values";
  return "";
}

// What a run with -c does with the matrix of "BestPoint" it takes, for
// the lines that name that matrix.
std::string best_point_use() {
  if (options.simulonly) return "the data are drawn from";
  if (options.bestonly) return "its results are those of";
  if (!run_at_start().empty()) return "the run takes";
  return "the search starts from";
}

// A fraction in two significant digits.
std::string fraction_2g(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2G", x);
  return buf;
}

}  // namespace

RankJudgement judge_rank(const std::vector<double>& half, int kk, double rounding) {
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

  // compute: the eigenvalues
  double es = 0.0;
  int ineg = 0;
  if (const EigStatus st = eigem(s.data(), eig.data(), numbers.zero, numbers.eigzer, es, kk, vecs.data(), kk, ineg);
      st != EigStatus::Ok)
    eigem_stop(st, kk);
  double big = 0.0;
  for (const double x : eig) big = std::max(big, std::fabs(x));

  // compute: each counted where neither the operational zero nor the
  // rounding of the values can make it zero
  RankJudgement j;
  if (big == 0.0) return j;
  for (int k = 0; k < kk; ++k) {
    const double* v = vecs.data() + static_cast<std::size_t>(k) * kk;
    double move = 0.0;
    if (rounding > 0.0)
      for (int a = 1; a <= kk; ++a)
        for (int b = 1; b <= kk; ++b)
          move += std::fabs(v[a - 1] * v[b - 1] * s[static_cast<std::size_t>(ihmssf(a, b, kk) - 1)]);
    const double limit = numbers.eigzer * big + rounding * move;
    const double x = eig[static_cast<std::size_t>(k)];
    if (std::fabs(x) <= limit) continue;
    if (j.rank == 0 || std::fabs(x) / big < j.smallest) {
      j.smallest = std::fabs(x) / big;
      j.limit = limit / big;
    }
    ++j.rank;
    j.negative = j.negative || x < 0.0;
  }
  return j;
}

double start_rounding(int irand) {
  const double written = model.covround.allocated() && irand >= model.covround.lo() && irand <= model.covround.hi()
                             ? model.covround(irand)
                             : 0.0;
  return std::min(written, kSixDigits);
}

std::vector<double> reduce_to_rank(const std::vector<double>& half, int kk, int kr) {
  // set up: the pivots are taken in turn among the rows left
  std::vector<double> w = half;
  auto W = [&](int i, int j) -> double& { return w[static_cast<std::size_t>(ihmssf(i, j, kk) - 1)]; };
  std::vector<int> order(static_cast<std::size_t>(kk));
  for (int r = 1; r <= kk; ++r) order[static_cast<std::size_t>(r - 1)] = r;
  // f: kk by kr, column c the factor's column c at the traits' rows
  std::vector<double> f(static_cast<std::size_t>(kk) * kr, 0.0);

  // compute: one column per pivot, on the largest remaining variance
  for (int c = 1; c <= kr; ++c) {
    int bp = c;
    for (int p = c + 1; p <= kk; ++p)
      if (W(order[static_cast<std::size_t>(p - 1)], order[static_cast<std::size_t>(p - 1)]) >
          W(order[static_cast<std::size_t>(bp - 1)], order[static_cast<std::size_t>(bp - 1)]))
        bp = p;
    std::swap(order[static_cast<std::size_t>(c - 1)], order[static_cast<std::size_t>(bp - 1)]);
    const int t = order[static_cast<std::size_t>(c - 1)];
    const double piv = W(t, t);
    if (!(piv > 0.0)) break;
    const double d = std::sqrt(piv);
    for (int q = c; q <= kk; ++q) {
      const int u = order[static_cast<std::size_t>(q - 1)];
      f[static_cast<std::size_t>(u - 1) + static_cast<std::size_t>(c - 1) * kk] = W(t, u) / d;
    }
    // the Schur complement of the rows left
    for (int q = c + 1; q <= kk; ++q)
      for (int p = q; p <= kk; ++p) {
        const int u = order[static_cast<std::size_t>(q - 1)], v = order[static_cast<std::size_t>(p - 1)];
        W(u, v) -= f[static_cast<std::size_t>(u - 1) + static_cast<std::size_t>(c - 1) * kk] *
                   f[static_cast<std::size_t>(v - 1) + static_cast<std::size_t>(c - 1) * kk];
      }
  }

  // write: F F'
  return factor_outer(f, kk, kr);
}

std::vector<double> factor_outer(const std::vector<double>& f, int kk, int kr) {
  std::vector<double> out(static_cast<std::size_t>(kk) * (kk + 1) / 2, 0.0);
  for (int a = 1; a <= kk; ++a)
    for (int b = a; b <= kk; ++b) {
      double x = 0.0;
      for (int c = 0; c < kr; ++c)
        x += f[static_cast<std::size_t>(a - 1) + static_cast<std::size_t>(c) * kk] *
             f[static_cast<std::size_t>(b - 1) + static_cast<std::size_t>(c) * kk];
      out[static_cast<std::size_t>(ihmssf(a, b, kk) - 1)] = x;
    }
  return out;
}

std::vector<std::string> rank_judged_lines(const RankJudgement& j, bool written) {
  return {fmt::free("   (on unit variances its smallest eigenvalue counted is " + fraction_2g(j.smallest) +
                    " of the largest; up to"),
          fmt::free("    " + fraction_2g(j.limit) + " counts as zero: the operational zero" +
                    (written ? " and the rounding of the values as written)" : ")"))};
}

std::vector<std::string> factor_lines(const std::string& head, int kr, const std::string& whose) {
  const std::string columns = kr == 1 ? "first column" : "first " + std::to_string(kr) + " columns";
  return {fmt::free("   " + head + " the matrix of rank " + std::to_string(kr) + " that the"),
          fmt::free("   " + columns + " of " + whose + " Cholesky factor " + std::string(kr == 1 ? "gives" : "give") +
                    ", the largest remaining variance"),
          fmt::free("   pivoting first; upper triangle row by row:")};
}

std::vector<std::string> rank_rows(const std::vector<double>& half, int kk) {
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
      row += fmt::G(half[static_cast<std::size_t>(ihmssf(i, j, kk) - 1)], kWidth, 8);
    }
    rows.push_back(row);
  }
  return rows;
}

void write_rank_lines(const std::vector<std::string>& lines, bool stop) {
  constexpr int kBatch = 120;
  const int n = static_cast<int>(lines.size());
  for (int first = 0; first < n; first += kBatch) {
    const int last = std::min(n, first + kBatch);
    for (int k = first; k < last; ++k) errl_set(k - first + 1, lines[static_cast<std::size_t>(k)]);
    write_errlines(1, last - first, stop && last == n);
  }
}

std::vector<double> check_start_rank(int irand, const std::vector<double>& start) {
  // check inputs: a set-up run and a validation run (at the stored points
  // of a penalised series) take nothing from the start
  const int kk = model.kkfit(irand), kr = model.krfit(irand);
  if (kr >= kk || options.setup_only || options.validateonly) return start;

  // set up: the matrix the run takes; a start of no higher rank than the
  // fit is that matrix but for the rounding of its values, and is taken
  // so, without a word
  const std::vector<double> used = reduce_to_rank(start, kk, kr);
  const RankJudgement judged = judge_rank(start, kk, start_rounding(irand));
  if (judged.rank <= kr) return used;
  const std::string name = "\"" + fmt::trimmed(model.krandom(irand)) + "\" (VARIANCE block)";
  const std::vector<std::string> rows = rank_rows(used, kk), judged_lines = rank_judged_lines(judged, true);
  auto add = [](std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
  };

  // write: a run at the starting values stops; a search starts from it
  std::vector<std::string> lines;
  const std::string run = run_at_start();
  if (!run.empty()) {
    lines.push_back(fmt::free("***** ERROR : starting values of " + name + " are of rank " + std::to_string(judged.rank) +
                              ", above its rank of fit " + std::to_string(kr)));
    add(lines, judged_lines);
    add(lines, factor_lines(run + " would use", kr, "their"));
    add(lines, rows);
    lines.push_back(fmt::free("   -> give starting values of rank " + std::to_string(kr) +
                              " (this matrix, say), or fit the effect at rank " + std::to_string(judged.rank)));
    lines.push_back(fmt::free("      (VARIANCE " + fmt::trimmed(model.krandom(irand)) + " " + std::to_string(kk) + " " +
                              std::to_string(judged.rank) + ")"));
    write_rank_lines(lines, true);
  }
  lines.push_back(fmt::free("Starting values of " + name + " are of rank " + std::to_string(judged.rank) +
                            ", above its rank of fit " + std::to_string(kr) + ":"));
  add(lines, judged_lines);
  add(lines, factor_lines("the search starts from", kr, "their"));
  add(lines, rows);
  write_rank_lines(lines, false);
  return used;
}

bool reduce_best_matrix(int k) {
  // check inputs: a diagonal or identity matrix is of full rank
  const int kk = model.kkfit(k), kr = model.krfit(k);
  if (kr >= kk || model.diagonal(k) || model.identity(k)) return false;
  std::vector<double> h(static_cast<std::size_t>(kk) * (kk + 1) / 2);
  for (std::size_t ij = 0; ij < h.size(); ++ij) h[ij] = model.cov(static_cast<std::int64_t>(ij) + 1, k);
  const RankJudgement judged = judge_rank(h, kk, 0.0);

  // set up
  const std::string name = fmt::trimmed(model.krandom(k));
  const std::string best = fmt::trimmed(filenames.bestfile);
  const std::string sim = options.simulonly ? "Simulation of data: " : "";
  if (judged.negative) {
    errl_set(1, fmt::free("***** ERROR : " + sim + "the matrix of \"" + name + "\" in \"" + best +
                          "\" (-c) is no covariance matrix (an eigenvalue below 0)"));
    errl_set(2, fmt::free("   ... the file was changed or damaged: restore it, or run without -c from the"));
    errl_set(3, fmt::free(std::string("       VARIANCE blocks of the parameter file") +
                          (options.simulonly ? " - nothing is simulated" : "")));
    write_errlines(1, 3, true);
  }
  if (judged.rank <= kr) return false;

  // compute: the matrix the run takes
  const std::vector<double> used = reduce_to_rank(h, kk, kr);
  for (std::size_t ij = 0; ij < used.size(); ++ij) model.cov(static_cast<std::int64_t>(ij) + 1, k) = used[ij];

  // write
  std::vector<std::string> lines;
  const std::string the = sim.empty() ? "The" : sim + "the";
  lines.push_back(fmt::free(the + " matrix of \"" + name + "\" in \"" + best + "\" (-c) is of rank " +
                            std::to_string(judged.rank) + ", above its rank of fit " + std::to_string(kr) + ":"));
  for (const std::vector<std::string>& part :
       {rank_judged_lines(judged, false), factor_lines(best_point_use(), kr, "its"), rank_rows(used, kk)})
    lines.insert(lines.end(), part.begin(), part.end());
  // --best evaluates no log L: the one it shows is the file's
  if (options.bestonly) lines.push_back(fmt::free("   (the log L shown is the file's, of the matrix as it stands there)"));
  write_rank_lines(lines, false);
  return true;
}

}  // namespace zl

// The bound of repeated records under RPTCOV INDESCR and TSELECT: the
// starting-value check and the margins of a point.
#include "covariance/repeatbound.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/covpoint.h"
#include "covariance/recordmatrices.h"
#include "covariance/transforms.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"

namespace zl {

namespace {

using Mat = std::vector<double>;  // full matrix, column-major
using Half = std::vector<double>;  // half-stored symmetric matrix, upper triangle row by row

// The record-level matrix of a pattern, reduced to its cells.  A cell is
// the records of one trait taken at one time (under INDESCR all records
// of a trait, one time class).  A subject's residual matrix V has r_ii on
// the diagonal and, between two of its records, the covariance c_xy that
// the pairing rule gives their cells x and y.  On the vectors that sum to
// zero within every cell V is r_ii; on the cell sums (scaled by the
// counts) it is B, B_xy = c_xy + [x = y] r_ii / n_x.  Time classes of
// equal counts (alike m_c times) reduce B further: on the differences
// between them only the residual part of the class is left (the PEQ
// covariances, which records at different times share, cancel), and on
// their sums B keeps its residual part and takes its PEQ part times
// sqrt(m_c m_d).  So with r_ii > 0 V is positive definite exactly when
// the reduced B and the residual part of every class alike twice or more
// are.  Under INDESCR B alone: r_ii / n_i + p_ii on the diagonal,
// r_ij + p_ij off it.
struct BoundTerms {
  int m = 0;                       // cells
  std::vector<int> trait, cls;     // trait and class (index in classes) of each cell
  std::vector<TimeClass> classes;  // the pattern's classes
  Half res, peq;                   // residual part (r_ii / n_x on the diagonal) and PEQ part of B
  double r(int x, int y) const { return res[static_cast<std::size_t>(ihmssf(std::min(x, y), std::max(x, y), m) - 1)]; }
  double p(int x, int y) const { return peq[static_cast<std::size_t>(ihmssf(std::min(x, y), std::max(x, y), m) - 1)]; }
  int alike(int x) const { return classes[static_cast<std::size_t>(cls[static_cast<std::size_t>(x - 1)])].alike; }
};

// The pairing of the bound: that of the RPTCOV code in force; in a random
// regression (records at one value of the control variable under
// RRCRPT0) every record of one trait with every record of another, as
// under INDESCR.
residual_detail::Repeats bound_pairing() {
  using namespace residual_detail;
  return options.randreg ? Repeats::Indescr : repeat_option(residualvars.repeat_resids);
}

// bound_terms: the terms of pattern pat from the trait-level matrices
// sige and sigr (nq x nq, leading dimension nq), the residual covariances
// taken f times.  The cells are numbered as the records of a subject
// (trait by trait, classes in order), and one record standing for each
// cell goes through the builder of the likelihood's record-level
// matrices: once with the residual part only, once with the PEQ part.
BoundTerms bound_terms(int nq, const RepeatPattern& pat, const double* sige, const double* sigr, double f) {
  using namespace residual_detail;
  // set up: the cells
  BoundTerms t;
  t.classes = pat.classes.empty() ? std::vector<TimeClass>{{pat.counts, 1, 0}} : pat.classes;
  std::vector<int> mark(static_cast<std::size_t>(nq), 0), count;
  for (int q = 1; q <= nq; ++q)
    for (std::size_t c = 0; c < t.classes.size(); ++c) {
      const int n = t.classes[c].counts[static_cast<std::size_t>(q - 1)];
      if (n < 1) continue;
      t.trait.push_back(q);
      t.cls.push_back(static_cast<int>(c));
      count.push_back(n);
      ++mark[static_cast<std::size_t>(q - 1)];
    }
  t.m = static_cast<int>(count.size());

  // compute: the two parts, a cell's record at the time of its class
  const std::size_t nn = static_cast<std::size_t>(nq) * nq;
  std::vector<double> ef(sige, sige + nn), none(nn, 0.0);
  for (int j = 0; j < nq; ++j)
    for (int i = 0; i < nq; ++i)
      if (i != j) ef[static_cast<std::size_t>(i + j * nq)] *= f;
  const auto time_of = [&t](int n) { return t.cls[static_cast<std::size_t>(n - 1)]; };
  t.res.assign(static_cast<std::size_t>(ihmii(std::max(t.m, 1), std::max(t.m, 1))), 0.0);
  t.peq = t.res;
  const Repeats opt = bound_pairing();
  record_pairs(opt, nq, nq, mark.data(), ef.data(), none.data(), time_of, t.res.data());
  record_pairs(opt, nq, nq, mark.data(), none.data(), sigr, time_of, t.peq.data());
  for (int x = 1; x <= t.m; ++x) t.res[static_cast<std::size_t>(ihmssf(x, x, t.m) - 1)] /= count[static_cast<std::size_t>(x - 1)];
  return t;
}

// The matrices that decide: the reduced B and the residual part of every
// class alike twice or more, each scaled by the diagonal of B (to a unit
// diagonal where nothing is alike); false when a diagonal term of B is
// not above zero.
struct BoundMatrices {
  std::vector<Half> mats;
  std::vector<int> order;
};
bool bound_matrices(const BoundTerms& t, BoundMatrices& out) {
  out.mats.clear();
  out.order.clear();
  std::vector<double> s(static_cast<std::size_t>(t.m));
  for (int x = 1; x <= t.m; ++x) {
    const double d = t.r(x, x) + t.p(x, x);
    if (!(d > 0.0)) return false;
    s[static_cast<std::size_t>(x - 1)] = 1.0 / std::sqrt(d);
  }
  auto sc = [&s](int x, int y) { return s[static_cast<std::size_t>(x - 1)] * s[static_cast<std::size_t>(y - 1)]; };
  Half b;
  for (int x = 1; x <= t.m; ++x)
    for (int y = x; y <= t.m; ++y)
      b.push_back((t.r(x, y) + std::sqrt(1.0 * t.alike(x) * t.alike(y)) * t.p(x, y)) * sc(x, y));
  out.mats.push_back(std::move(b));
  out.order.push_back(t.m);
  for (std::size_t c = 0; c < t.classes.size(); ++c) {
    if (t.classes[c].alike < 2) continue;
    std::vector<int> in;
    for (int x = 1; x <= t.m; ++x)
      if (t.cls[static_cast<std::size_t>(x - 1)] == static_cast<int>(c)) in.push_back(x);
    Half a;
    for (std::size_t u = 0; u < in.size(); ++u)
      for (std::size_t v = u; v < in.size(); ++v) a.push_back(t.r(in[u], in[v]) * sc(in[u], in[v]));
    out.mats.push_back(std::move(a));
    out.order.push_back(static_cast<int>(in.size()));
  }
  return true;
}

// Whether every matrix of b has every pivot above zero.
bool bound_positive(const BoundMatrices& b, double zero, Half& work) {
  for (std::size_t k = 0; k < b.mats.size(); ++k) {
    work = b.mats[k];
    double det = 0.0;
    int nrank = 0, nneg = 0;
    dxjxhf(work.data(), det, zero, nrank, b.order[k], false, &nneg);
    if (nrank < b.order[k] || nneg > 0) return false;
  }
  return true;
}

// The least eigenvalue of the matrices of b; false when a decomposition
// fails.
bool bound_least(const BoundMatrices& b, double zero, double& least) {
  least = HUGE_VAL;
  std::vector<double> eig, vv;
  for (std::size_t k = 0; k < b.mats.size(); ++k) {
    const int m = b.order[k];
    eig.assign(static_cast<std::size_t>(m), 0.0);
    vv.assign(static_cast<std::size_t>(m) * m, 0.0);
    double es = 0.0;
    int ineg = 0;
    if (eigem(b.mats[k].data(), eig.data(), zero, 0.0, es, m, vv.data(), m, ineg) != EigStatus::Ok) return false;
    least = std::min(least, eig.back());
  }
  return true;
}

// Whether the residual matrices of every pattern are positive definite
// with the residual covariances taken f times.
bool bound_fits(int nq, const std::vector<RepeatPattern>& pats, const double* sige, const double* sigr, double f,
                double zero) {
  BoundMatrices b;
  Half work;
  for (const RepeatPattern& pat : pats)
    if (!bound_matrices(bound_terms(nq, pat, sige, sigr, f), b) || !bound_positive(b, zero, work)) return false;
  return true;
}

// The margin of pattern pat with the residual covariances taken f times:
// the least eigenvalue of its matrices scaled by the diagonal of B;
// -1e300 for a diagonal term of B not above zero, 0 when a decomposition
// fails (no margin can be told).
double pattern_margin(int nq, const RepeatPattern& pat, const double* sige, const double* sigr, double f,
                      double zero) {
  BoundMatrices b;
  if (!bound_matrices(bound_terms(nq, pat, sige, sigr, f), b)) return -1e300;
  double least = 0.0;
  return bound_least(b, zero, least) ? least : 0.0;
}

// Whether every pattern keeps a margin of at least barrier with the
// residual covariances taken f times.
bool bound_keeps(int nq, const std::vector<RepeatPattern>& pats, const double* sige, const double* sigr, double f,
                 double zero, double barrier) {
  for (const RepeatPattern& pat : pats)
    if (pattern_margin(nq, pat, sige, sigr, f, zero) < barrier) return false;
  return true;
}

// The patterns of the bound under the RPTCOV code in force; none (null)
// under the other codes, with one trait and in random regressions.
const std::vector<RepeatPattern>* bound_patterns() {
  const auto& rv = residualvars;
  if (numbers.nq < 2 || options.randreg) return nullptr;
  const std::string code = fmt::trimmed(rv.repeat_resids);
  if (code == "INDESCR") return &rv.rpt_patterns;
  if (code == "TSELECT") return &rv.rpt_times;
  return nullptr;
}

}  // namespace

RepeatBound repeat_bound(int nq, const std::vector<RepeatPattern>& pats, const double* sige, const double* sigr,
                         double zero) {
  // compute: the pattern of least margin
  RepeatBound b;
  for (std::size_t p = 0; p < pats.size(); ++p) {
    const double least = pattern_margin(nq, pats[p], sige, sigr, 1.0, zero);
    if (b.pattern < 0 || least < b.least) {
      b.pattern = static_cast<int>(p);
      b.least = least;
    }
  }
  if (b.pattern < 0) return b;
  b.ok = b.least > 0.0;

  // compute: the shares of the residual covariances.  B(f) is linear in f
  // with a diagonal that f leaves alone, so the least scaled eigenvalue is
  // concave in f, and B(0) (diagonal residuals, the PEQ matrix beside them)
  // is positive definite: the shares that fit, or that keep the barrier,
  // form an interval from 0.  Bisection.
  if (b.ok) {
    if (b.least < kRepeatBarrier && bound_keeps(nq, pats, sige, sigr, 0.0, zero, kRepeatBarrier)) {
      double lo = 0.0, hi = 1.0;
      for (int it = 0; it < 60; ++it)
        (bound_keeps(nq, pats, sige, sigr, 0.5 * (lo + hi), zero, kRepeatBarrier) ? lo : hi) = 0.5 * (lo + hi);
      b.shrink = lo;
    }
    return b;
  }
  if (bound_fits(nq, pats, sige, sigr, 0.0, zero)) {
    double lo = 0.0, hi = 1.0;
    for (int it = 0; it < 60; ++it) (bound_fits(nq, pats, sige, sigr, 0.5 * (lo + hi), zero) ? lo : hi) = 0.5 * (lo + hi);
    if (lo > 0.0) {
      // 10^k for k >= 3 is exact: the share is the nearest double to its digits
      const double tens = std::pow(10.0, 3.0 - std::floor(std::log10(lo)));
      b.scale = std::floor(lo * tens) / tens;
    }
  }

  // write: the pair of one class of the worst pattern that fails alone
  // most: its terms in one class, or its residual terms in a class alike
  // twice or more
  const BoundTerms t = bound_terms(nq, pats[static_cast<std::size_t>(b.pattern)], sige, sigr, 1.0);
  double most = 1.0 - 1e-12;  // a pair on its bound, within rounding, fails alone
  auto consider = [&](int x, int y, double a, double rhs, double peq, bool apart) {
    if (!(rhs > 0.0) || a * a / rhs < most) return;
    most = a * a / rhs;
    b.ti = t.trait[static_cast<std::size_t>(x - 1)];
    b.tj = t.trait[static_cast<std::size_t>(y - 1)];
    b.cls = t.cls[static_cast<std::size_t>(x - 1)];
    b.lhs = a * a;
    b.rhs = rhs;
    b.peq = peq;
    b.apart = apart;
  };
  for (int x = 1; x <= t.m; ++x)
    for (int y = x + 1; y <= t.m; ++y) {
      if (t.cls[static_cast<std::size_t>(x - 1)] != t.cls[static_cast<std::size_t>(y - 1)]) continue;
      consider(x, y, t.r(x, y) + t.p(x, y), (t.r(x, x) + t.p(x, x)) * (t.r(y, y) + t.p(y, y)), t.p(x, y), false);
      if (t.alike(x) >= 2) consider(x, y, t.r(x, y), t.r(x, x) * t.r(y, y), 0.0, true);
    }
  return b;
}

namespace {

// A value of the bound report, to six significant digits.
std::string bound_value(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// The records of counts, trait by trait ("3 records of trait 1 ("y1")"),
// after head, a few traits to a line.
std::vector<std::string> records_lines(std::string head, const std::vector<int>& counts, const std::string& tail) {
  std::vector<std::string> out;
  for (int q = 1; q <= static_cast<int>(counts.size()); ++q) {
    const int k = counts[static_cast<std::size_t>(q - 1)];
    if (k < 1) continue;
    const std::string item = " " + std::to_string(k) + (k == 1 ? " record" : " records") + " of trait " +
                             std::to_string(q) + " (\"" + fmt::trimmed(model.trait(q)) + "\")";
    if (head.size() + item.size() > 100) {
      out.push_back(head + ",");
      head = "     ";
    } else if (head.back() == ')') {
      head += ",";
    }
    head += item;
  }
  out.push_back(head + tail);
  return out;
}

// The animal of pattern pat and its records: at its time, or at each of
// its times (a few, times alike counted).
std::vector<std::string> animal_lines(const RepeatPattern& pat) {
  const bool tselect = !pat.classes.empty();
  const std::string code = std::to_string(pat.code);
  if (!tselect) return records_lines("   Animal " + code + " has", pat.counts, "");
  if (pat.classes.size() == 1 && pat.classes[0].alike == 1)
    return records_lines("   Animal " + code + " has", pat.counts, " at time " + std::to_string(pat.classes[0].time));
  std::vector<std::string> out = {"   Animal " + code + " has"};
  constexpr std::size_t kShownTimes = 6;
  std::vector<const TimeClass*> by_time;
  for (const TimeClass& k : pat.classes) by_time.push_back(&k);
  std::sort(by_time.begin(), by_time.end(), [](const TimeClass* a, const TimeClass* b) { return a->time < b->time; });
  for (std::size_t c = 0; c < by_time.size() && c < kShownTimes; ++c) {
    const TimeClass& k = *by_time[c];
    const std::string more = k.alike == 1 ? "" : " and " + std::to_string(k.alike - 1) + " more alike";
    for (const std::string& l : records_lines("     at time " + std::to_string(k.time) + more + ":", k.counts, ""))
      out.push_back(l);
  }
  if (pat.classes.size() > kShownTimes)
    out.push_back("     ... and " + std::to_string(pat.classes.size() - kShownTimes) + " more times of other numbers");
  return out;
}

// terms_lines: the lines of pattern pat of one class whose every pair of
// traits keeps its bound but whose matrix of terms (from sige, sigr) fails
// as a whole: the matrix itself while its rows fit on a line, and its least
// eigenvalue scaled to a unit diagonal (least, not shown below -1e299).
// who names the animal (and its time or value).
std::vector<std::string> terms_lines(int nq, const RepeatPattern& pat, const double* sige, const double* sigr,
                                     const std::string& who, double least) {
  const BoundTerms t = bound_terms(nq, pat, sige, sigr, 1.0);
  std::string traits;
  for (int x = 0; x < t.m; ++x)
    traits += (x == 0 ? "" : x + 1 == t.m ? " and " : ", ") + std::to_string(t.trait[static_cast<std::size_t>(x)]);
  std::vector<std::string> out = {"   Every pair of traits of animal " + who +
                                  " keeps its bound, but not the matrix of the terms of its traits " + traits};
  out.push_back(residualvars.peq_model && !options.randreg ? "   (r_ii / n_i + p_ii on the diagonal, r_ij + p_ij off it):"
                                                            : "   (r_ii / n_i on the diagonal, r_ij off it):");
  if (t.m <= 8)
    for (int x = 1; x <= t.m; ++x) {
      std::string row = "    ";
      for (int y = 1; y <= t.m; ++y) {
        char buf[32];
        std::snprintf(buf, sizeof buf, " %11.6g", t.r(x, y) + t.p(x, y));
        row += buf;
      }
      out.push_back(row);
    }
  if (least > -1e299)
    out.push_back("   ... not positive definite: scaled to a unit diagonal its least eigenvalue is " + bound_value(least));
  return out;
}

// Where the residual starting values stand, for the lines that say what
// to change: the VARIANCE residual block, or the best point file of a
// continuation (-c) that took its point from there and reads no values of
// the VARIANCE blocks.
std::string start_block() {
  return runresults.start_from_best ? "\"" + fmt::trimmed(filenames.bestfile) + "\"" : std::string("VARIANCE residual");
}

// zero_variance_trait: the first trait with records among counts whose
// residual variance in sige (nq x nq) is not above numbers.zero (0, or
// 1e-300), which the record chain takes for zero and no bound on the
// covariances mends; 0 when none.
int zero_variance_trait(const std::vector<int>& counts, const double* sige, int nq) {
  for (int q = 1; q <= nq; ++q)
    if (counts[static_cast<std::size_t>(q - 1)] >= 1 && !(sige[static_cast<std::size_t>(q - 1) * (nq + 1)] > numbers.zero))
      return q;
  return 0;
}

// zero_variance_lines: what the report of such a trait q says of it and
// what to do (cls: the residual class it is of, or empty).
std::vector<std::string> zero_variance_lines(int q, const double* sige, int nq, const std::string& cls) {
  const double v = sige[static_cast<std::size_t>(q - 1) * (nq + 1)];
  std::vector<std::string> out = {
      "   ... the residual variance of trait " + std::to_string(q) + " (\"" + fmt::trimmed(model.trait(q)) + "\")" + cls +
          " is " + bound_value(v) + ", not above the operational zero " + bound_value(numbers.zero),
      "   -> start it in " + start_block() + " at the size of the residual variance the records have"};
  if (runresults.start_from_best)
    out.push_back("      (-c reads the starting values there, not in the VARIANCE blocks; without -c the run starts from those)");
  return out;
}

// stop_repeat_bound: the report of pattern b of pats whose residual
// matrix the starting values sige, sigr (nq x nq) make not positive
// definite; ends the run.
[[noreturn]] void stop_repeat_bound(const RepeatBound& b, const std::vector<RepeatPattern>& pats, const double* sige,
                                    const double* sigr) {
  // set up
  const int nq = numbers.nq;
  const RepeatPattern& pat = pats[static_cast<std::size_t>(b.pattern)];
  const bool tselect = !pat.classes.empty();
  const bool one_class = !tselect || (pat.classes.size() == 1 && pat.classes[0].alike == 1);
  const std::string code = std::to_string(pat.code), rpt = tselect ? "TSELECT" : "INDESCR";
  const bool peq = residualvars.peq_model;
  const std::string pe = peq ? "VARIANCE " + fmt::trimmed(model.krandom(residualvars.krndpeq)) : std::string();
  auto at_time = [&pat](int c) { return " at time " + std::to_string(pat.classes[static_cast<std::size_t>(c)].time); };
  int n = 0;
  auto add = [&n](const std::string& line) {
    if (n < 124) errl_set(++n, fmt::free(line));
  };

  // write: the animal and its records (at the time, or at each time)
  add("***** ERROR : the starting values of the residual covariance matrix do not fit the repeated records"
      " (RPTCOV " + rpt + ")");
  if (runresults.start_from_best) add("   ... in this continuation run the values of " + start_block());
  int total = 0;
  for (int k : pat.counts) total += k;
  for (const std::string& l : animal_lines(pat)) add(l);
  // (with a PEQ matrix such a variance may leave its records' matrix
  // positive definite, but not one the record chain inverts)
  if (const int q = zero_variance_trait(pat.counts, sige, nq)) {
    for (const std::string& l : zero_variance_lines(q, sige, nq, "")) add(l);
    write_errlines(1, n, true);
    throw Stop{1, ""};  // not reached: write_errlines stops
  }
  if (one_class)
    add("   ... the covariance matrix of its " + std::to_string(total) + " residuals" +
        (tselect ? " at that time" : "") + " is not positive definite");
  else
    add("   ... the covariance matrix of its " + std::to_string(total) + " residuals is not positive definite");

  // write: the bound
  const std::string who = tselect ? " taken at one time" : "";
  add("   RPTCOV " + rpt + " gives every record of trait i and every record of trait j of an animal" + who);
  if (peq) {
    add("   the covariance r_ij + p_ij (r: VARIANCE residual, p: " + pe + ")" +
        (tselect ? ", records at different times p_ij;" : ";"));
    add(std::string("   with n_i and n_j records") + (tselect ? " at one time" : "") + " this needs");
    add("        (r_ij + p_ij)**2 < (r_ii / n_i + p_ii) * (r_jj / n_j + p_jj)");
    if (tselect) {
      add("   and, where two times or more have these numbers (p_ij cancels between them),");
      add("        r_ij**2 < r_ii * r_jj / (n_i * n_j)");
      add("   and over all its records the covariance matrix must be positive definite");
    } else {
      add("   and over all traits of the animal the matrix of these terms must be positive definite");
    }
  } else {
    add(std::string("   the residual covariance r_ij (VARIANCE residual); with n_i and n_j records") +
        (tselect ? " at one time" : "") + " this needs");
    add("        r_ij**2 < r_ii * r_jj / (n_i * n_j)");
    add(std::string("   and over all traits of the animal") + (tselect ? " at that time" : "") +
        " the matrix of these terms must be positive definite");
  }

  // write: the pair that breaks it, and the range that keeps it
  if (b.ti > 0) {
    const int i = b.ti, j = b.tj;
    const TimeClass& k = tselect ? pat.classes[static_cast<std::size_t>(b.cls)] : TimeClass{pat.counts, 1, 0};
    const std::string ij = std::to_string(i) + std::to_string(j);
    const std::string lhs = peq && !b.apart ? "(r" + ij + " + p" + ij + ")**2" : "r" + ij + "**2";
    const std::string when = !tselect ? ""
                             : b.apart ? at_time(b.cls) + " and " + std::to_string(k.alike - 1) + " more alike"
                                       : at_time(b.cls);
    add("   Traits " + std::to_string(i) + " and " + std::to_string(j) + " of animal " + code + when + " (n = " +
        std::to_string(k.counts[static_cast<std::size_t>(i - 1)]) + " and " +
        std::to_string(k.counts[static_cast<std::size_t>(j - 1)]) + (b.apart ? " at each" : "") + "): " + lhs +
        " = " + bound_value(b.lhs) + ", not below " + bound_value(b.rhs));
    const double lim = std::sqrt(b.rhs);
    add("   -> start r" + ij + " in " + start_block() + " between " + bound_value(-lim - b.peq) + " and " +
        bound_value(lim - b.peq) + " (bounds excluded)");
  } else {
    if (one_class) {
      for (const std::string& l : terms_lines(nq, pat, sige, sigr, code + (tselect ? at_time(0) : ""), b.least)) add(l);
    } else {
      add("   Every pair of traits of animal " + code +
          " keeps its bound at each time, but not the covariance matrix of all its records");
      if (b.least > -1e299)
        add("   ... scaled to a unit diagonal its least eigenvalue is " + bound_value(b.least));
    }
    if (b.scale > 0.0)
      add("   -> start the covariances in " + start_block() + " nearer to zero: each times " + bound_value(b.scale) +
          " or less fits every animal of the data");
    else
      add("   -> start the covariances in " + start_block() + " nearer to zero");
  }
  if (runresults.start_from_best)
    add("      (-c reads the starting values there, not in the VARIANCE blocks; without -c the run starts from those)");
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached: write_errlines stops
}

}  // namespace

namespace {

// judge_repeat_start: the report of the starting matrices sige, sigr (nq
// x nq) against the bound of the patterns pats (repeat_bound); stops at
// the first pattern with a residual variance of a trait it has records
// of that is not above numbers.zero (on which the bound's terms rest),
// else at the pattern of least margin when that is beyond the bound.
// Singular matrices are judged as they stand: the transform would raise
// a zero pivot of the residual and go on to a log L that its records do
// not have.
RepeatBound judge_repeat_start(const std::vector<RepeatPattern>& pats, const double* sige, const double* sigr) {
  const int nq = numbers.nq;
  for (std::size_t p = 0; p < pats.size(); ++p) {
    if (zero_variance_trait(pats[p].counts, sige, nq) == 0) continue;
    RepeatBound b;
    b.ok = false;
    b.pattern = static_cast<int>(p);
    stop_repeat_bound(b, pats, sige, sigr);
  }
  const RepeatBound b = repeat_bound(nq, pats, sige, sigr, numbers.zero);
  if (!b.ok) stop_repeat_bound(b, pats, sige, sigr);
  return b;
}

// move_off_bound: the lines of a start within the barrier of the bound,
// b its report, and the share of the residual covariances that moves it
// off, applied to the residual matrix of model.cov.
void move_off_bound(const RepeatBound& b, const std::vector<RepeatPattern>& pats, const std::string& rpt) {
  // compute: the residual covariances of model.cov taken b.shrink times
  const int kk = model.kkfit(0);
  if (!model.diagonal(0))
    for (int i = 1; i <= kk; ++i)
      for (int j = i + 1; j <= kk; ++j) model.cov(ihmssf(i, j, kk), 0) *= b.shrink;

  // write: screen and log
  const RepeatPattern& pat = pats[static_cast<std::size_t>(b.pattern)];
  std::vector<std::string> lines = {
      " The starting values lie within a hair of the bound of the residual covariances of repeated records (RPTCOV " +
      rpt + ")"};
  if (runresults.start_from_best) lines.push_back("   ... in this continuation run the values of " + start_block());
  for (const std::string& l : animal_lines(pat)) lines.push_back(l);
  lines.push_back("   ... scaled to a unit diagonal the least eigenvalue of its matrix of terms is " + bound_value(b.least) +
                  ": inside the bound (above 0)");
  lines.push_back("       but within " + bound_value(kRepeatBarrier) +
                  " of it, where the residual matrix of its records is too near singular to invert");
  char share[32];
  std::snprintf(share, sizeof share, "%.10g", b.shrink);
  lines.push_back("   -> moved off the bound: every residual covariance in " + start_block() + " taken " + std::string(share) +
                  " times (least eigenvalue " + bound_value(kRepeatBarrier) + ")");
  for (const std::string& l : lines) {
    io::screen(l);
    log_line(l);
  }
}

}  // namespace

bool repeat_bound_applies() {
  const std::vector<RepeatPattern>* pats = bound_patterns();
  return pats != nullptr && !pats->empty();
}

void check_repeat_start(const double* sige, const double* sigr) {
  if (repeat_bound_applies()) judge_repeat_start(*bound_patterns(), sige, sigr);
}

bool check_repeat_start() {
  using namespace residual_detail;
  // set up: the starting matrices of model.cov at trait positions
  const auto& rv = residualvars;
  const int nq = numbers.nq;
  const std::vector<RepeatPattern>* pats = bound_patterns();
  if (pats == nullptr || pats->empty()) return false;
  std::vector<double> sige(static_cast<std::size_t>(nq) * nq, 0.0), sigr(sige.size(), 0.0);
  for (int j = 1; j <= nq; ++j)
    for (int i = 1; i <= nq; ++i) sige[(i - 1) + static_cast<std::size_t>(j - 1) * nq] = matrix_element(0, i, j);
  if (rv.peq_model) {
    const int kpeq = model.kkfit(rv.krndpeq);
    std::vector<double> ww(static_cast<std::size_t>(kpeq) * kpeq);
    for (int j = 1; j <= kpeq; ++j)
      for (int i = 1; i <= kpeq; ++i) ww[(i - 1) + static_cast<std::size_t>(j - 1) * kpeq] = matrix_element(rv.krndpeq, i, j);
    place_peq(ww.data(), kpeq, sigr.data(), nq);
  }

  // compute: a start beyond the bound stops; one within the barrier is
  // moved off it
  const RepeatBound b = judge_repeat_start(*pats, sige.data(), sigr.data());
  if (!(b.least < kRepeatBarrier) || !(b.shrink > 0.0) || options.bestonly) return false;
  move_off_bound(b, *pats, fmt::trimmed(rv.repeat_resids));
  return true;
}

std::vector<double> repeat_margins(const Arr1<double>& parvec, const std::vector<int>& only) {
  using namespace residual_detail;
  // check inputs
  const auto& rv = residualvars;
  const int nq = numbers.nq;
  std::vector<double> out;
  const std::vector<RepeatPattern>* pats = bound_patterns();
  if (pats == nullptr || pats->empty() || model.kkfit(0) != nq) return out;

  // set up: the residual and PEQ matrices of the point at trait
  // positions, decoded from a copy by rules that write no record
  DecodeRules rules = decode_rules_estimation();
  rules.write_logs = false;
  rules.print_details = false;
  rules.judge_original = false;
  Arr1<double> p = parvec;
  const int ld = std::max(numbers.mfit, 1), step = estimates.mestep;
  estimates.mestep = 1;
  Mat m, sige(static_cast<std::size_t>(nq) * nq), sigr(sige.size(), 0.0);
  int ibegin = 0;
  bool valid = decode_matrix(p, 0, ibegin, ld, m, rules) == MatrixState::Valid;
  if (valid) {
    for (int j = 0; j < nq; ++j)
      for (int i = 0; i < nq; ++i) sige[i + static_cast<std::size_t>(j) * nq] = m[i + static_cast<std::size_t>(j) * ld];
    chol2resvar(nq, sige.data());
  }
  if (valid && rv.peq_model) {
    const int kp = rv.krndpeq;
    ibegin = estimates.nrparm1;
    valid = decode_matrix(p, kp, ibegin, ld, m, rules) == MatrixState::Valid;
    if (valid) {
      Mat ww(sige.size());
      if (estimates.para_form(kp) == ParForm::Original)
        for (int j = 0; j < nq; ++j)
          for (int i = 0; i < nq; ++i) ww[i + static_cast<std::size_t>(j) * nq] = m[i + static_cast<std::size_t>(j) * ld];
      else
        mult_abt(m.data(), m.data(), ld, nq, nq, ww.data());
      place_peq(ww.data(), nq, sigr.data(), nq);
    }
  }
  estimates.mestep = step;
  if (!valid) return out;

  // compute: the least scaled eigenvalue of every pattern
  BoundMatrices b;
  const std::size_t n = only.empty() ? pats->size() : only.size();
  for (std::size_t k = 0; k < n; ++k) {
    const RepeatPattern& pat = (*pats)[only.empty() ? k : static_cast<std::size_t>(only[k])];
    double least = -1.0;
    if (!bound_matrices(bound_terms(nq, pat, sige.data(), sigr.data(), 1.0), b) || !bound_least(b, numbers.zero, least))
      least = -1.0;
    out.push_back(least);
  }
  return out;
}

// ---- records at one value of the control variable (RRCRPT0) ------------------------------

namespace {

// class_matrix: the matrix of residual class cls of the half-stored class
// matrices ee (element (i, j) at ihmssf(i, j, nq), column cls) in full
// into sige (nq x nq).
void class_matrix(const Arr2<double>& ee, int cls, int nq, Mat& sige) {
  sige.resize(static_cast<std::size_t>(nq) * nq);
  for (int j = 1; j <= nq; ++j)
    for (int i = 1; i <= nq; ++i)
      sige[(i - 1) + static_cast<std::size_t>(j - 1) * nq] = ee(ihmssf(std::min(i, j), std::max(i, j), nq), cls);
}

// level_block_fits: whether the residual matrix of the records of pattern
// p, taken from the full class matrix sige (nq x nq), is one the record
// chain inverts: swept as it sweeps it (dxjxhf at numbers.zero), full rank
// and no negative pivot.  none: nq x nq zeros; work: its storage.
bool level_block_fits(const LevelPattern& p, const Mat& sige, const Mat& none, int nq, Half& work) {
  using namespace residual_detail;
  int m = 0;
  for (int n : p.counts) m += n;
  work.assign(static_cast<std::size_t>(ihmii(m, m)), 0.0);
  record_pairs(Repeats::Indescr, nq, nq, p.counts.data(), sige.data(), none.data(), [](int) { return 0; }, work.data());
  double det = 0.0;
  int nrank = 0, nneg = 0;
  dxjxhf(work.data(), det, numbers.zero, nrank, m, false, &nneg);
  return nrank == m && nneg == 0;
}

// The starting class matrices of model.cov (one half-stored matrix per
// residual class, one after another in its residual column).
Arr2<double> start_class_matrices() {
  const int nq = numbers.nq, t = nq * (nq + 1) / 2;
  Arr2<double> ee("eestart", 1, t, 1, std::max(model.rr_resteps, 1), 0.0);
  for (int s = 1; s <= model.rr_resteps; ++s)
    for (int ij = 1; ij <= t; ++ij) ee(ij, s) = model.cov(static_cast<std::int64_t>(s - 1) * t + ij, 0);
  return ee;
}

// stop_rr_level: the report of pattern p whose residual matrix the class
// matrix sige (nq x nq) of the start makes no covariance matrix: the
// animal and its records at the value, the bound of RRCRPT0, the pair
// that breaks it (one, from the pattern alone) or the matrix of its
// terms, and the share of the class's covariances that fits every
// pattern of the class (scale, 0 when none is found); ends the run.
[[noreturn]] void stop_rr_level(const LevelPattern& p, const Mat& sige, const RepeatBound& one, double scale) {
  // set up
  const int nq = numbers.nq;
  const int c0 = model.kkmeta(0);
  const std::string var = model.rrcontrol.allocated() && c0 >= model.rrcontrol.lo() && c0 <= model.rrcontrol.hi()
                              ? fmt::trimmed(model.rrcontrol(c0))
                              : std::string("RRC");
  const std::string code = std::to_string(p.code), at = " at " + var + " = " + std::to_string(p.value);
  const std::string cls = model.rr_resteps > 1 ? " of residual class " + std::to_string(p.cls) : std::string();
  int n = 0;
  auto add = [&n](const std::string& line) {
    if (n < 124) errl_set(++n, fmt::free(line));
  };

  // write: the animal and its records at the value
  add("***** ERROR : the starting values of the residual covariance matrix do not fit the records of the data"
      " (RRCRPT0)");
  if (runresults.start_from_best) add("   ... in this continuation run the values of " + start_block());
  add("   Data file \"" + fmt::trimmed(filenames.datfile) + "\": animal " + code + " has" + at +
      (model.rr_resteps > 1 ? " (residual class " + std::to_string(p.cls) + ")" : std::string()));
  for (const std::string& l : records_lines("    ", p.counts, "")) add(l);
  int total = 0;
  for (int k : p.counts) total += k;
  add("   ... the covariance matrix of these " + std::to_string(total) + " residuals is not positive definite");

  // write: a variance the record chain takes for zero, which no bound on
  // the covariances mends
  if (const int q = zero_variance_trait(p.counts, sige.data(), nq)) {
    for (const std::string& l : zero_variance_lines(q, sige.data(), nq, cls)) add(l);
    write_errlines(1, n, true);
    throw Stop{1, ""};  // not reached: write_errlines stops
  }

  // write: the bound
  add("   RRCRPT0 takes records of one trait of an animal at one value of \"" + var + "\" as independent, and gives");
  add("   every record of trait i and every record of trait j there the residual covariance r_ij of the class;");
  add("   with n_i and n_j records at one value this needs");
  add("        r_ij**2 < r_ii * r_jj / (n_i * n_j)");
  add("   and over all traits of the animal at that value the matrix of these terms must be positive definite");

  // write: the pair that breaks it, or the matrix of the terms, and what keeps it
  if (one.ti > 0) {
    const int i = one.ti, j = one.tj;
    const std::string ij = std::to_string(i) + std::to_string(j);
    add("   Traits " + std::to_string(i) + " and " + std::to_string(j) + " of animal " + code + at + " (n = " +
        std::to_string(p.counts[static_cast<std::size_t>(i - 1)]) + " and " +
        std::to_string(p.counts[static_cast<std::size_t>(j - 1)]) + "): r" + ij + "**2 = " + bound_value(one.lhs) +
        ", not below " + bound_value(one.rhs));
    const double lim = std::sqrt(one.rhs);
    add("   -> start r" + ij + cls + " in " + start_block() + " between " + bound_value(-lim) + " and " +
        bound_value(lim) + " (bounds excluded)");
  } else {
    const Mat none(static_cast<std::size_t>(nq) * nq, 0.0);
    if (!one.ok) {
      for (const std::string& l : terms_lines(nq, {p.counts, p.code, {}}, sige.data(), none.data(), code + at, one.least))
        add(l);
    } else {
      add("   ... scaled to a unit diagonal its least eigenvalue is " + bound_value(one.least) +
          ": on the bound within rounding");
    }
  }
  const std::string share = bound_value(scale) + " or less fits every animal of the data";
  if (one.ti > 0 && scale > 0.0)
    add("      (every residual covariance" + cls + " taken " + share + ")");
  else if (one.ti == 0)
    add("   -> start the covariances" + cls + " in " + start_block() + " nearer to zero" +
        (scale > 0.0 ? ": each times " + share : std::string()));
  if (runresults.start_from_best)
    add("      (-c reads the starting values there, not in the VARIANCE blocks; without -c the run starts from those)");
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached: write_errlines stops
}

}  // namespace

int rr_level_failing(const Arr2<double>& ee) {
  // check inputs
  const std::vector<LevelPattern>& pats = residualvars.rr_levels;
  if (pats.empty()) return -1;

  // compute: pattern by pattern, each with its class matrix
  const int nq = numbers.nq;
  Mat sige;
  const Mat none(static_cast<std::size_t>(nq) * nq, 0.0);
  Half work;
  for (std::size_t k = 0; k < pats.size(); ++k) {
    class_matrix(ee, pats[k].cls, nq, sige);
    if (!level_block_fits(pats[k], sige, none, nq, work)) return static_cast<int>(k);
  }
  return -1;
}

void check_rr_level_start() {
  // check inputs: patterns, and a residual matrix with covariances
  const std::vector<LevelPattern>& pats = residualvars.rr_levels;
  if (pats.empty() || model.diagonal(0)) return;

  // compute: the first pattern that fails, whatever its class's matrix:
  // one singular, or with a variance the record chain takes for zero,
  // passes the check of the starting matrices (which raises such a pivot
  // of a factor, or takes it as it stands) and would reach log L
  const int nq = numbers.nq;
  const Arr2<double> ee = start_class_matrices();
  Mat sige;
  const Mat none(static_cast<std::size_t>(nq) * nq, 0.0);
  Half work;
  for (const LevelPattern& p : pats) {
    class_matrix(ee, p.cls, nq, sige);
    if (level_block_fits(p, sige, none, nq, work)) continue;

    // write: the pair from this pattern, the share from every pattern of its class
    std::vector<RepeatPattern> same;
    for (const LevelPattern& o : pats)
      if (o.cls == p.cls) same.push_back({o.counts, o.code, {}});
    const RepeatBound one = repeat_bound(nq, {{p.counts, p.code, {}}}, sige.data(), none.data(), numbers.zero);
    const RepeatBound all = repeat_bound(nq, same, sige.data(), none.data(), numbers.zero);
    // with one pattern of two traits the pair's range says it all
    stop_rr_level(p, sige, one, same.size() > 1 || nq > 2 ? all.scale : 0.0);
  }
}

}  // namespace zl

#include "covariance/randomholds.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "covariance/bestpoint.h"
#include "covariance/transforms.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/plpool.h"
#include "state/relatedrows_record.h"
#include "state/residualvars_record.h"

namespace zl {

namespace {

// The PEQ effect (its covariances belong to the residual's rules), or -99.
int peq_number() { return residualvars.peq_model ? residualvars.krndpeq : -99; }


// Whether the factor in pivot order `order` (the row of each pivot) holds
// every covariance of held (kk x kk, by rows' columns) at zero: its
// element at pivots (b, a), a < b, is zero by structure when the
// covariance of their rows is and no earlier pivot has non-zeros at both.
bool factor_holds(const std::vector<char>& held, int kk, const std::vector<int>& order) {
  std::vector<char> nz(static_cast<std::size_t>(kk) * kk, 0);
  auto at = [kk](int b, int a) { return static_cast<std::size_t>((b - 1) + (a - 1) * kk); };
  auto is_held = [&](int a, int b) {
    const int ra = order[static_cast<std::size_t>(a - 1)], rb = order[static_cast<std::size_t>(b - 1)];
    return held[static_cast<std::size_t>((std::max(ra, rb) - 1) + (std::min(ra, rb) - 1) * kk)] != 0;
  };
  for (int a = 1; a <= kk; ++a)
    for (int b = a + 1; b <= kk; ++b) {
      bool x = !is_held(a, b);
      for (int m = 1; m < a && !x; ++m) x = nz[at(b, m)] && nz[at(a, m)];
      if (x && is_held(a, b)) return false;
      nz[at(b, a)] = x;
    }
  return true;
}

// A pivot order whose factor holds the covariances of held at zero, empty
// when none of those tried does: the natural order (that of the residual's
// held covariances), the rows with held covariances first, or last.
std::vector<int> holding_order(const std::vector<char>& held, int kk) {
  std::vector<char> in_pair(static_cast<std::size_t>(kk) + 1, 0);
  for (int i = 1; i <= kk; ++i)
    for (int j = i + 1; j <= kk; ++j)
      if (held[static_cast<std::size_t>((j - 1) + (i - 1) * kk)])
        in_pair[static_cast<std::size_t>(i)] = in_pair[static_cast<std::size_t>(j)] = 1;
  std::vector<int> natural, in, out;
  for (int r = 1; r <= kk; ++r) {
    natural.push_back(r);
    (in_pair[static_cast<std::size_t>(r)] ? in : out).push_back(r);
  }
  std::vector<int> first = in, last = out;
  first.insert(first.end(), out.begin(), out.end());
  last.insert(last.end(), in.begin(), in.end());
  for (const std::vector<int>* o : {&natural, &first, &last})
    if (factor_holds(held, kk, *o)) return *o;
  return {};
}

// What row r of effect k is, for the lines: its trait where the rows are
// the traits of the effect, else its number.
std::string row_label(int k, int r) {
  const bool traits = !options.randreg && model.nnq.allocated() && k <= model.nnq.hi() && r <= model.nnq(k) &&
                      model.kqrun.allocated() && r <= model.kqrun.hi1();
  if (!traits) return "row " + std::to_string(r);
  const int q = model.kqrun(r, k);
  const bool named = model.trait.allocated() && q >= model.trait.lo() && q <= model.trait.hi();
  const std::string t = named ? fmt::trimmed(model.trait(q)) : std::string();
  return "trait " + std::to_string(q) + (t.empty() ? std::string() : " (" + t + ")");
}

// The covariance of rows i < j of effect k is one a search found without
// information from the average information matrix.
bool held_by_search(int k, int i, int j) {
  const auto& a = relatedrows.aiheld;
  return std::find(a.begin(), a.end(), std::array<int, 3>{k, i, j}) != a.end();
}

}  // namespace

bool random_holdable(int k) {
  if (k < 1 || k > numbers.krand || k == peq_number()) return false;
  const int kk = model.kkfit(k);
  if (kk < 2 || model.diagonal(k) || model.krfit(k) != kk) return false;
  const ParForm f = estimates.para_form(k);
  return factor_form(f) || f == ParForm::Original;
}

bool random_held(int k, int i, int j) {
  const auto& fr = relatedrows.fixran;
  if (i == j || !fr.allocated() || k < 1 || k > fr.hi2()) return false;
  const int kk = model.kkfit(k);
  if (i < 1 || j < 1 || i > kk || j > kk) return false;
  const std::int64_t ij = ihmssf(std::min(i, j), std::max(i, j), kk);
  return ij <= fr.hi1() && fr(ij, k) != 0;
}

void fixranvars() {
  // set up: the marks, cleared
  auto& rr = relatedrows;
  const int krand = numbers.krand;
  int mf = 1;
  for (int k = 1; k <= krand; ++k) mf = std::max(mf, model.kkfit(k));
  rr.fixran.alloc("fixran", 1, mf * (mf + 1) / 2, 0, std::max(krand, 0), 0);
  const auto& pf = estimates.para_form;
  if (krand < 1 || pf(0) == ParForm::CanonDec || pf(1) == ParForm::CanonDec) return;

  // compute: the covariances without information, from the data or, with
  // no data read, from the point's record of them
  std::vector<HeldCov> found;
  if (options.bestonly) {
    found = bestpoint_held(fmt::trimmed(filenames.bestfile));
  } else {
    if (rr.linked.allocated())
      for (int k = 1; k <= std::min<int>(krand, static_cast<int>(rr.linked.hi2())); ++k) {
        const int kk = model.kkfit(k);
        for (int i = 1; i <= kk; ++i)
          for (int j = i + 1; j <= kk; ++j)
            if (rr.linked(ihmssf(i, j, kk), k) == 0) found.push_back({k, i, j});
      }
    // and those a search found from the average information matrix
    for (const auto& [k, i, j] : rr.aiheld) found.push_back({k, i, j});
    // and, combining part estimates, those every part holding both rows holds
    if (options.poolcovs)
      for (const auto& [k, i, j] : plpool.partheld) found.push_back({k, i, j});
  }

  // compute: matrix by matrix, the form that holds them
  for (int k = 1; k <= krand; ++k) {
    if (!random_holdable(k)) continue;
    const int kk = model.kkfit(k);
    std::vector<char> held(static_cast<std::size_t>(kk) * kk, 0);
    bool any = false;
    for (const HeldCov& h : found)
      if (h.k == k && h.i >= 1 && h.j > h.i && h.j <= kk) {
        held[static_cast<std::size_t>((h.j - 1) + (h.i - 1) * kk)] = 1;
        any = true;
      }
    if (!any) continue;
    if (factor_form(pf(k))) {
      const std::vector<int> order = holding_order(held, kk);
      if (order.empty() && options.force_chol) continue;
      if (order.empty()) {
        estimates.para_form(k) = ParForm::Original;
      } else {
        for (int r = 1; r <= kk; ++r) estimates.index(r, k) = order[static_cast<std::size_t>(r - 1)];
      }
    }

    // write: the marks and their zero starts
    for (int i = 1; i <= kk; ++i)
      for (int j = i + 1; j <= kk; ++j)
        if (held[static_cast<std::size_t>((j - 1) + (i - 1) * kk)]) {
          rr.fixran(ihmssf(i, j, kk), k) = 1;
          model.cov(ihmssf(i, j, kk), k) = 0.0;
        }
  }
}

bool random_order_held(int k) {
  if (k < 1 || k > numbers.krand || !factor_form(estimates.para_form(k))) return false;
  const int kk = model.kkfit(k);
  for (int i = 1; i <= kk; ++i)
    for (int j = i + 1; j <= kk; ++j)
      if (random_held(k, i, j)) return true;
  return false;
}

void hold_random_parameters() {
  auto& e = estimates;
  for (int p = 1; p <= e.nparm; ++p) {
    const int k = e.iparnos(1, p), i = e.iparnos(2, p), j = e.iparnos(3, p);
    if (k < 1 || i == j || i < 1 || j < 1 || k == peq_number()) continue;
    const bool factor = factor_form(e.para_form(k));
    const int ti = factor ? e.index(i, k) : i, tj = factor ? e.index(j, k) : j;
    if (random_held(k, ti, tj)) e.notfixed(p) = 0;
  }
}

bool random_component_held(int c) {
  const auto& fr = relatedrows.fixran;
  if (!fr.allocated() || c <= estimates.nrparm) return false;
  int pos = estimates.nrparm;
  for (int k = 1; k <= numbers.krand; ++k) {
    if (k == peq_number()) continue;
    const int kk = model.kkfit(k);
    const int nc = model.diagonal(k) ? kk : kk * (kk + 1) / 2;
    if (c <= pos + nc) return !model.diagonal(k) && k <= fr.hi2() && c - pos <= fr.hi1() && fr(c - pos, k) != 0;
    pos += nc;
  }
  return false;
}

bool random_covariance_at(int c, HeldCov& h) {
  for (int k = 1; k <= numbers.krand; ++k) {
    if (k == peq_number() || model.diagonal(k)) continue;
    const int kk = model.kkfit(k);
    for (int i = 1; i <= kk; ++i)
      for (int j = i + 1; j <= kk; ++j)
        if (component_position(k, i, j) == c) {
          h = {k, i, j};
          return true;
        }
  }
  return false;
}

std::vector<HeldCov> held_covariances() {
  std::vector<HeldCov> out;
  for (int k = 1; k <= numbers.krand; ++k) {
    const int kk = model.kkfit(k);
    for (int i = 1; i <= kk; ++i)
      for (int j = i + 1; j <= kk; ++j)
        if (random_held(k, i, j)) out.push_back({k, i, j});
  }
  return out;
}

std::string held_random_line(const HeldCov& h, const std::string& when) {
  const auto& lk = relatedrows.linked;
  const std::string name(fmt::trim(cov_name("COVS", h.k, h.i, h.j)));
  const std::string a = row_label(h.k, h.i), b = row_label(h.k, h.j);
  std::string why;
  if (options.poolcovs && !options.bestonly) {
    why = part_zero_reason(a + " and " + b, true);
  } else if (options.bestonly) {
    why = "the analysis that wrote \"" + fmt::trimmed(filenames.bestfile) + "\" found no information on it in its data";
  } else if (held_by_search(h.k, h.i, h.j)) {
    why = "its row of the average information matrix is 0 (log L does not depend on it)";
  } else if (!lk.allocated()) {
    why = "the analysis that wrote \"" + fmt::trimmed(filenames.bestfile) + "\" found no information on it in its data";
  } else if (cov_option(fmt::trim(model.kovrnd(h.k))) == CovOption::Ide) {
    why = "no level has records of both " + a + " and " + b;
  } else {
    why = "no level with records of " + a + " is related to one with records of " + b;
  }
  return " Covariance " + name + " of \"" + fmt::trimmed(model.krandom(h.k)) + "\" held at zero" +
         (when.empty() ? std::string() : " " + when) + " (not estimated, no information): " + why;
}

std::vector<std::string> held_random_lines(int k, bool advice) {
  std::vector<std::string> out;
  for (const HeldCov& h : held_covariances())
    if (k == 0 || h.k == k) out.push_back(held_random_line(h, ""));
  if (advice && !out.empty()) {
    // Log L is the same whatever such a covariance is, and the
    // predictions of a trait for levels related to none with its records
    // come from it alone: zero is the one value the data do not contradict.
    out.push_back("   Log L is the same whatever such a covariance is: it takes no part in the model");
    out.push_back("   and has no sampling error, no correlation and no place in p of the information");
    out.push_back("   criteria.  The solutions of a trait at levels related to none with its records are 0.");
  }
  return out;
}

}  // namespace zl

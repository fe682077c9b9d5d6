// Tools the inbreeding algorithms and the inverse builders share: a
// compensated sum for log determinants, and the walk over the descendants
// of one animal with parents before offspring.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "state/pedigreelist.h"

namespace zl::nrm_inverse_detail {

// Compensated (Neumaier) sum: the log determinant adds one term per
// animal, and over millions of animals a plain sum drifts in the last
// digits it reports.
class LogSum {
 public:
  void add(double x) {
    double t = s_ + x;
    c_ += std::fabs(s_) >= std::fabs(x) ? (s_ - t) + x : (x - t) + s_;
    s_ = t;
  }
  double value() const { return s_ + c_; }

 private:
  double s_ = 0.0, c_ = 0.0;
};

// ---- descendants of one animal, parents before offspring ------------------
//
// Quaas's algorithm and the X-linked inbreeding build column i of the
// factor L of A: its entries are non-zero only at animals that descend from
// i.  Visiting just those, in an order where every parent comes before its
// offspring, gives the same column as a scan of all later animals, at a
// cost proportional to the descendants instead of the whole pedigree.
// Animals are grouped by generation number (1 + the larger generation of
// the parents), which is such an order.
class Descendants {
 public:
  Descendants(int jj, int n) {
    auto& P = pedigreelist;
    gen_.assign(static_cast<std::size_t>(n) + 1, 0);
    start_.assign(static_cast<std::size_t>(n) + 2, 0);
    int gmax = 0;
    for (int i = 1; i <= n; ++i) {
      int s = P.jdwec(i, jj), t = P.kdwec(i, jj);
      int g = 0;
      if (s > 0) g = std::max(g, gen_[static_cast<std::size_t>(s)] + 1);
      if (t > 0) g = std::max(g, gen_[static_cast<std::size_t>(t)] + 1);
      gen_[static_cast<std::size_t>(i)] = g;
      gmax = std::max(gmax, g);
      if (s > 0) ++start_[static_cast<std::size_t>(s)];
      if (t > 0 && t != s) ++start_[static_cast<std::size_t>(t)];
    }
    // offspring lists in compressed form
    std::int64_t acc = 0;
    for (int i = 1; i <= n + 1; ++i) {
      std::int64_t c = start_[static_cast<std::size_t>(i)];
      start_[static_cast<std::size_t>(i)] = acc;
      acc += c;
    }
    off_.assign(static_cast<std::size_t>(acc), 0);
    std::vector<std::int64_t> fill(start_.begin(), start_.end());
    for (int i = 1; i <= n; ++i) {
      int s = P.jdwec(i, jj), t = P.kdwec(i, jj);
      if (s > 0) off_[static_cast<std::size_t>(fill[static_cast<std::size_t>(s)]++)] = i;
      if (t > 0 && t != s) off_[static_cast<std::size_t>(fill[static_cast<std::size_t>(t)]++)] = i;
    }
    bucket_.resize(static_cast<std::size_t>(gmax) + 1);
    mark_.assign(static_cast<std::size_t>(n) + 1, 0);
  }

  // walk: visits the descendants of a that pass(parent, offspring) lets
  // through, parents first; visit(j) returns whether j passes anything on.
  template <class Pass, class Visit>
  void walk(int a, Pass pass, Visit visit) {
    touched_.clear();
    mark_[static_cast<std::size_t>(a)] = 1;
    touched_.push_back(a);
    int glo = gen_[static_cast<std::size_t>(a)] + 1, ghi = -1;
    auto push_offspring = [&](int j) {
      for (std::int64_t k = start_[static_cast<std::size_t>(j)]; k < start_[static_cast<std::size_t>(j) + 1]; ++k) {
        int o = off_[static_cast<std::size_t>(k)];
        if (mark_[static_cast<std::size_t>(o)] || !pass(j, o)) continue;
        mark_[static_cast<std::size_t>(o)] = 1;
        touched_.push_back(o);
        int g = gen_[static_cast<std::size_t>(o)];
        bucket_[static_cast<std::size_t>(g)].push_back(o);
        ghi = std::max(ghi, g);
      }
    };
    push_offspring(a);
    for (int g = glo; g <= ghi; ++g) {
      auto& b = bucket_[static_cast<std::size_t>(g)];
      for (std::size_t m = 0; m < b.size(); ++m) {
        int j = b[m];
        if (visit(j)) push_offspring(j);
      }
      b.clear();
    }
    for (int j : touched_) mark_[static_cast<std::size_t>(j)] = 0;
  }

  // Animals met by the last walk (a first); their work entries need reset.
  const std::vector<int>& touched() const { return touched_; }

 private:
  std::vector<int> gen_;
  std::vector<std::int64_t> start_;
  std::vector<int> off_;
  std::vector<std::vector<int>> bucket_;
  std::vector<char> mark_;
  std::vector<int> touched_;
};

}  // namespace zl::nrm_inverse_detail

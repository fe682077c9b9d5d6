// Small graphs for the ordering and symbolic-factorisation tests, in the
// adjacency form the kernels take (row starts from 1, neighbour lists).
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace zl::testing_graphs {

// Graph: neighbour lists of nodes 1..n; adj[v-1] is node v's list, in the
// order the kernels will see it.
struct Graph {
  int n = 0;
  std::vector<std::vector<int>> adj;

  explicit Graph(int nodes = 0) : n(nodes), adj(nodes) {}
  void edge(int a, int b) {
    adj[a - 1].push_back(b);
    adj[b - 1].push_back(a);
  }
  // row starts (1-based positions) and the lists laid end to end
  std::vector<std::int64_t> xadj() const {
    std::vector<std::int64_t> x(n + 1, 1);
    for (int v = 0; v < n; ++v) x[v + 1] = x[v] + static_cast<std::int64_t>(adj[v].size());
    return x;
  }
  std::vector<std::int32_t> lists() const {
    std::vector<std::int32_t> a;
    for (const auto& l : adj) a.insert(a.end(), l.begin(), l.end());
    return a;
  }
  std::int64_t entries() const { return xadj()[n] - 1; }
};

// cycle: 1-2-...-n-1, each list ascending
inline Graph cycle(int n) {
  Graph g(n);
  for (int v = 1; v <= n; ++v) {
    int a = v == 1 ? n : v - 1, b = v == n ? 1 : v + 1;
    g.adj[v - 1] = {std::min(a, b), std::max(a, b)};
  }
  return g;
}

inline Graph path(int n) {
  Graph g(n);
  for (int v = 1; v < n; ++v) g.edge(v, v + 1);
  return g;
}

inline Graph complete(int n) {
  Graph g(n);
  for (int v = 1; v <= n; ++v)
    for (int u = 1; u <= n; ++u)
      if (u != v) g.adj[v - 1].push_back(u);
  return g;
}

inline Graph star(int n) {
  Graph g(n);
  for (int v = 2; v <= n; ++v) g.edge(1, v);
  return g;
}

// grid: r x c nodes numbered by rows, each list ascending
inline Graph grid(int r, int c) {
  Graph g(r * c);
  auto id = [&](int i, int j) { return i * c + j + 1; };
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < c; ++j) {
      auto& l = g.adj[id(i, j) - 1];
      if (i > 0) l.push_back(id(i - 1, j));
      if (j > 0) l.push_back(id(i, j - 1));
      if (j + 1 < c) l.push_back(id(i, j + 1));
      if (i + 1 < r) l.push_back(id(i + 1, j));
    }
  return g;
}

// random: n nodes, each pair joined with probability p; lists shuffled so
// that list order varies too
inline Graph random_graph(int n, double p, unsigned seed) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution coin(p);
  Graph g(n);
  for (int a = 1; a <= n; ++a)
    for (int b = a + 1; b <= n; ++b)
      if (coin(rng)) g.edge(a, b);
  for (auto& l : g.adj) std::shuffle(l.begin(), l.end(), rng);
  return g;
}

// is_permutation_pair: perm is a permutation of 1..n and inv its inverse
inline bool is_permutation_pair(const std::vector<std::int32_t>& perm, const std::vector<std::int32_t>& inv) {
  const int n = static_cast<int>(perm.size());
  if (static_cast<int>(inv.size()) != n) return false;
  std::vector<char> seen(n + 1, 0);
  for (int k = 1; k <= n; ++k) {
    int v = perm[k - 1];
    if (v < 1 || v > n || seen[v]) return false;
    seen[v] = 1;
    if (inv[v - 1] != k) return false;
  }
  return true;
}

// dense_fill: the pattern of the Cholesky factor of g in the order perm
// (new -> old) by plain elimination on a dense boolean matrix; result[j]
// holds the rows below j in column j, ascending
inline std::vector<std::vector<int>> dense_fill(const Graph& g, const std::vector<std::int32_t>& perm) {
  const int n = g.n;
  std::vector<int> inv(n + 1);
  for (int k = 1; k <= n; ++k) inv[perm[k - 1]] = k;
  std::vector<std::vector<char>> a(n + 1, std::vector<char>(n + 1, 0));
  for (int v = 1; v <= n; ++v)
    for (int u : g.adj[v - 1])
      if (u != v) a[inv[v]][inv[u]] = a[inv[u]][inv[v]] = 1;
  for (int k = 1; k <= n; ++k)
    for (int i = k + 1; i <= n; ++i)
      if (a[i][k])
        for (int j = k + 1; j <= n; ++j)
          if (a[j][k]) a[i][j] = a[j][i] = 1;
  std::vector<std::vector<int>> cols(n + 1);
  for (int j = 1; j <= n; ++j)
    for (int i = j + 1; i <= n; ++i)
      if (a[i][j]) cols[j].push_back(i);
  return cols;
}

}  // namespace zl::testing_graphs

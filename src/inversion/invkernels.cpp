/*
 * Passes the 1-based graph of the sparse inversion to the ordering, symbolic and counting kernels.
 * Both ordering entry points end in order_lists and differ only in whether the caller's lists or a
 * copy are overwritten. The resulting perm and invp go, with an intact graph, into inv_symbolic,
 * whose pattern inv_opscount and the numeric factorisation then read. A failed order stops the
 * run, whereas inv_symbolic returns false and inv_opscount returns 0.
 */
#include "inversion/invkernels.h"

#include <algorithm>
#include <array>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "sparse/genmmd.h"
#include "sparse/metis_order.h"
#include "sparse/symbfact.h"
#include "state/numbers.h"

namespace zl::inverse_only_detail {

namespace {

// order_lists: the order of the graph whose lists are lists[xadj[i] ..
// xadj[i+1]-1] (index 0 unused); the kernels overwrite the lists.
void order_lists(std::int64_t n, const std::vector<std::int64_t>& xadj, std::int32_t* lists, std::int64_t len,
                 std::vector<std::int32_t>& perm, std::vector<std::int32_t>& invp, std::int64_t& nofsub,
                 bool report) {
  // set up
  perm.assign(static_cast<std::size_t>(n) + 1, 0);
  invp.assign(static_cast<std::size_t>(n) + 1, 0);
  // Stays 0 after nested dissection, which makes first_maxsub guess the subscript space from the
  // record count.
  nofsub = 0;
  if (n == 0) return;
  std::int32_t nn = static_cast<std::int32_t>(n);
  // compute: minimum degree for small matrices, nested dissection otherwise
  SparseStatus st;
  if (n < 25000) {
    if (report) io::screen(fmt::free("Start of \"GENMMD\" - nsrow =", n));
    // Index 0 is unused, so arrays are passed from element 1 and the list length is len - 1.
    // ggenmmd takes invp before perm, metis_order the reverse.
    st = ggenmmd(nn, xadj.data() + 1, lists + 1, invp.data() + 1, perm.data() + 1, 0, numbers.ibig, nofsub, len - 1);
    if (report) io::screen(fmt::free("End of \"GENMMD\" - nsrow =", n, " nofsub =", nofsub));
  } else {
    int rc = 0;
    st = metis_order(nn, xadj.data() + 1, lists + 1, std::array<int, 8>{}, perm.data() + 1, invp.data() + 1, rc);
  }
  if (st != SparseStatus::Ok) zlm_stop("order " + std::string(sparse_status_text(st)));
}

}  // namespace

void inv_order(std::int64_t n, const std::vector<std::int64_t>& xadj, const std::vector<std::int32_t>& adjncy,
               std::vector<std::int32_t>& perm, std::vector<std::int32_t>& invp, std::int64_t& nofsub,
               bool report) {
  // the kernels overwrite the lists they order: a copy keeps the graph
  std::vector<std::int32_t> work(adjncy.begin(), adjncy.end());
  order_lists(n, xadj, work.data(), static_cast<std::int64_t>(work.size()), perm, invp, nofsub, report);
}

void inv_order_in_place(std::int64_t n, const std::vector<std::int64_t>& xadj, std::vector<std::int32_t>& adjncy,
                        std::vector<std::int32_t>& perm, std::vector<std::int32_t>& invp, std::int64_t& nofsub,
                        bool report) {
  // The lists are spent afterwards: inverse_diagonal calls build_adj again before inv_symbolic,
  // which needs the graph itself.
  order_lists(n, xadj, adjncy.data(), static_cast<std::int64_t>(adjncy.size()), perm, invp, nofsub, report);
}

bool inv_symbolic(std::int64_t n, const std::vector<std::int64_t>& xadj, const std::vector<std::int32_t>& adjncy,
                  const std::vector<std::int32_t>& perm, const std::vector<std::int32_t>& invp, std::int64_t maxsub,
                  FactorPattern& f) {
  // set up
  constexpr std::int64_t kMaxPos = 2147483647;
  std::vector<std::int64_t> xlnz(static_cast<std::size_t>(n) + 2, 1), xnzsub(static_cast<std::size_t>(n) + 2, 1);
  std::vector<std::int32_t> nzsub;
  std::int64_t maxlnz = 0, used = 0, nzend = 0;
  // compute: a subscript array too short for the guess is enlarged to what
  // the factorisation asked for, as long as 4-byte positions reach
  for (maxsub = std::max<std::int64_t>(maxsub, 1);;) {
    nzsub.assign(static_cast<std::size_t>(maxsub) + 1, 0);
    // Goes in as the room available and comes back as the number of subscripts to copy, so each
    // try sets it anew.
    used = maxsub;
    SparseStatus st = ssmbfct(static_cast<std::int32_t>(n), xadj.data() + 1, adjncy.data() + 1, perm.data() + 1,
                              invp.data() + 1, xlnz.data() + 1, maxlnz, xnzsub.data() + 1, nzsub.data() + 1, used,
                              nzend);
    if (st == SparseStatus::Ok) break;
    if (st != SparseStatus::TooFewSubscripts || maxsub >= kMaxPos) return false;
    // At least doubling keeps the retries few: from 1000, nzend 1500 gives 2000 and nzend 5000
    // gives 5000. A size at the cap is tried once, then the check above gives up.
    maxsub = std::min(kMaxPos, std::max(nzend, 2 * maxsub));
  }
  if (maxlnz >= kMaxPos) return false;
  // write: the layout of the numeric kernels
  f.n = n;
  f.xlnz.alloc("IXVEC1", 1, n + 1);
  f.xnzsub.alloc("IXVEC2", 1, n + 1);
  for (std::int64_t j = 1; j <= n + 1; ++j) {
    f.xlnz(j) = xlnz[j];
    f.xnzsub(j) = xnzsub[j];
  }
  // One element stays allocated even when there are no off-diagonal subscripts.
  f.nzsub.alloc("IXSUB", 1, std::max<std::int64_t>(used, 1));
  std::copy(nzsub.begin() + 1, nzsub.begin() + 1 + used, f.nzsub.data());
  return true;
}

double inv_opscount(const FactorPattern& f) {
  // Entries move down to index 0 for opscount, while the positions they hold stay 1-based; entry n
  // closes the last column.
  std::vector<std::int64_t> xlnz(static_cast<std::size_t>(f.n) + 1), xnzsub(static_cast<std::size_t>(f.n) + 1);
  for (std::int64_t j = 1; j <= f.n; ++j) {
    xlnz[j - 1] = f.xlnz(j);
    xnzsub[j - 1] = f.xnzsub(j);
  }
  xlnz[f.n] = f.xlnz(f.n + 1);
  xnzsub[f.n] = f.xnzsub(f.n + 1);
  double ops = 0.0;
  if (opscount(static_cast<std::int32_t>(f.n), xlnz.data(), xnzsub.data(), f.nzsub.data(), ops) != SparseStatus::Ok)
    return 0.0;
  return ops;
}

}  // namespace zl::inverse_only_detail

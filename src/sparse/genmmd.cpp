#include "sparse/genmmd.h"

#include <algorithm>
#include <bit>
#include <new>
#include <vector>

#include "io/fmt.h"

namespace zl {

namespace {

using detail::One1;

constexpr std::int64_t kProgressEvery = 5000;

// Nodes left unnumbered at which degrees start to come from bit rows (see
// Mmd::rows_start): below it a row of the reach set costs at most 64
// 64-bit words, 2 MB for all rows, while the lists the rows replace are
// walked once per adjacent element, often hundreds of entries each.
constexpr std::int32_t kRowsBelow = 4096;

// masked_count: the number of bits set in both a and b (words each).
std::int64_t masked_count(const std::uint64_t* a, const std::uint64_t* b, std::int32_t words) {
  std::int64_t count = 0;
  for (std::int32_t w = 0; w < words; ++w) count += std::popcount(a[w] & b[w]);
  return count;
}

using MaskedCount = std::int64_t (*)(const std::uint64_t*, const std::uint64_t*, std::int32_t);

#if defined(__GNUC__) && defined(__x86_64__)
// The same with the processor's count instruction, several times quicker
// than the portable count that a build for every x86-64 processor gets;
// the degrees of the last nodes spend most of their time here.
__attribute__((target("popcnt"))) std::int64_t masked_count_popcnt(const std::uint64_t* a, const std::uint64_t* b,
                                                                   std::int32_t words) {
  std::int64_t count = 0;
  for (std::int32_t w = 0; w < words; ++w) count += __builtin_popcountll(a[w] & b[w]);
  return count;
}

MaskedCount masked_count_here() { return __builtin_cpu_supports("popcnt") ? masked_count_popcnt : masked_count; }
#else
MaskedCount masked_count_here() { return masked_count; }
#endif

// The state of one ordering: the graph (which becomes the quotient graph
// in place), the degree lists held in invprm (forward) and ivperm
// (backward), and the four work arrays.  Inside the quotient graph a list
// ends at its storage end or at a 0, and a negative entry -k continues it
// in the storage of node k.
//
// Once few nodes are left (rows_below), each node v also has a bit row
// holding its reach set and itself: the nodes it would join in the factor
// (the elements' nodes and its neighbours), kept exact by adding each new
// element to the rows of its nodes.  Its external degree is then the sum of
// the weights (qsize) in its row, read through the bit planes of the
// weights: the same number the walk over its elements counts, at the cost of
// a few words per 64 nodes however many elements the node touches.
struct Mmd {
  std::int32_t n;
  std::int32_t delta, maxint;
  One1<const std::int64_t> xadj;
  One1<std::int32_t> adjncy, dforw, dbakw;
  One1<std::int32_t> dhead, qsize, llist, marker;
  std::int32_t rows_below = kRowsBelow;
  std::int32_t active = 0;  // nodes neither numbered nor merged

  // the bit rows: none while words is 0
  std::int32_t words = 0;               // 64-bit words of a row
  std::int32_t nrows = 0;               // rows made by the last rows_start
  std::vector<std::int32_t> slot{};     // node -> its row, -1 without one
  std::vector<std::uint64_t> rows{};    // row r at rows[r * words]
  std::vector<std::uint64_t> planes{};  // plane j: bit j of each weight
  std::vector<std::uint64_t> fresh{};   // the element being formed
  std::int32_t nplanes = 0;
  MaskedCount count_both = masked_count;

  // walk: calls f(node) for each entry of the list stored from node
  // link's storage on, following a negative entry -k into the storage of
  // node k, until a 0 or the end of the storage reached
  template <class F>
  void walk(std::int32_t link, F&& f) {
    while (true) {
      const std::int64_t jstrt = xadj(link), jstop = xadj(link + 1) - 1;
      bool follow = false;
      for (std::int64_t j = jstrt; j <= jstop; ++j) {
        const std::int32_t node = adjncy(j);
        if (node < 0) {
          link = -node;
          follow = true;
          break;
        }
        if (node == 0) return;
        f(node);
      }
      if (!follow) return;
    }
  }

  // merge: node joins the supernode of root and leaves the graph
  void merge(std::int32_t node, std::int32_t root) {
    qsize(root) += qsize(node);
    qsize(node) = 0;
    marker(node) = maxint;
    --active;
    if (words > 0) {
      set_weight(node, 0);
      if (dforw(root) >= 0) set_weight(root, qsize(root));
    }
    dforw(node) = -root;
    dbakw(node) = -maxint;
  }

  // rows_start: a bit row for every node not yet numbered or merged (dforw
  // >= 0), holding the node, its neighbours and the nodes of its elements,
  // and the weight planes.
  void rows_start() {
    slot.assign(static_cast<std::size_t>(n) + 1, -1);
    std::int32_t m = 0;
    for (std::int32_t v = 1; v <= n; ++v)
      if (dforw(v) >= 0) slot[v] = m++;
    nrows = m;
    words = std::max<std::int32_t>(1, (m + 63) / 64);
    rows.assign(static_cast<std::size_t>(m) * words, 0);
    fresh.assign(static_cast<std::size_t>(words), 0);
    planes.clear();
    nplanes = 0;
    count_both = masked_count_here();
    for (std::int32_t v = 1; v <= n; ++v) {
      if (slot[v] < 0) continue;
      std::uint64_t* row = &rows[static_cast<std::size_t>(slot[v]) * words];
      auto put = [&](std::int32_t node) {
        const std::int32_t s = slot[node];
        if (s >= 0) row[s >> 6] |= std::uint64_t{1} << (s & 63);
      };
      put(v);
      for (std::int64_t i = xadj(v), stop = xadj(v + 1) - 1; i <= stop; ++i) {
        const std::int32_t nabor = adjncy(i);
        if (nabor == 0) break;
        if (dforw(nabor) >= 0) {
          put(nabor);
        } else if (marker(nabor) < maxint) {
          // an element (a merged node carries maxint): its live nodes
          walk(nabor, [&](std::int32_t node) {
            if (dforw(node) >= 0) put(node);
          });
        }
      }
      set_weight(v, qsize(v));
    }
  }

  // set_weight: the weight planes give node v (which has a row) weight w
  void set_weight(std::int32_t v, std::int32_t w) {
    const std::int32_t s = slot[v];
    if (s < 0) return;
    while (nplanes < 31 && (w >> nplanes) != 0) {
      planes.resize(planes.size() + static_cast<std::size_t>(words), 0);
      ++nplanes;
    }
    const std::size_t at = static_cast<std::size_t>(s >> 6);
    const std::uint64_t bit = std::uint64_t{1} << (s & 63);
    for (std::int32_t j = 0; j < nplanes; ++j) {
      std::uint64_t& word = planes[static_cast<std::size_t>(j) * words + at];
      word = ((w >> j) & 1) != 0 ? word | bit : word & ~bit;
    }
  }

  // row_weight: the weight of the nodes in v's row, v included
  std::int32_t row_weight(std::int32_t v) const {
    const std::uint64_t* row = &rows[static_cast<std::size_t>(slot[v]) * words];
    std::int64_t sum = 0;
    for (std::int32_t j = 0; j < nplanes; ++j)
      sum += count_both(row, &planes[static_cast<std::size_t>(j) * words], words) << j;
    return static_cast<std::int32_t>(sum);
  }

  // mmdint: every node in the degree list of its degree (own list + 1)
  void mmdint() {
    for (std::int32_t node = 1; node <= n; ++node) {
      dhead(node) = 0;
      qsize(node) = 1;
      marker(node) = 0;
      llist(node) = 0;
    }
    for (std::int32_t node = 1; node <= n; ++node) {
      auto ndeg = static_cast<std::int32_t>(xadj(node + 1) - xadj(node) + 1);
      std::int32_t fnode = dhead(ndeg);
      dforw(node) = fnode;
      dhead(ndeg) = node;
      if (fnode > 0) dbakw(fnode) = node;
      dbakw(node) = -ndeg;
    }
  }

  // mmdelm: eliminates mdnode: its reachable set replaces its list (using
  // the storage of the elements it absorbs), the reached nodes leave the
  // degree lists, lose their neighbours inside the set and either merge
  // with mdnode (nothing else left) or are flagged for a degree update.
  void mmdelm(std::int32_t mdnode, std::int32_t tag) {
    marker(mdnode) = tag;
    --active;
    if (words > 0) set_weight(mdnode, 0);
    const std::int64_t istrt = xadj(mdnode), istop = xadj(mdnode + 1) - 1;
    std::int32_t elmnt = 0;
    std::int64_t rloc = istrt, rlmt = istop;
    for (std::int64_t i = istrt; i <= istop; ++i) {
      std::int32_t nabor = adjncy(i);
      if (nabor == 0) break;
      if (marker(nabor) >= tag) continue;
      marker(nabor) = tag;
      if (dforw(nabor) < 0) {
        llist(nabor) = elmnt;
        elmnt = nabor;
      } else {
        adjncy(rloc++) = nabor;
      }
    }
    // merge with the nodes reachable through the adjacent elements
    while (elmnt > 0) {
      adjncy(rlmt) = -elmnt;
      walk(elmnt, [&](std::int32_t node) {
        if (marker(node) >= tag || dforw(node) < 0) return;
        marker(node) = tag;
        // use the storage of eliminated nodes when the own list is full
        while (rloc >= rlmt) {
          std::int32_t to = -adjncy(rlmt);
          rloc = xadj(to);
          rlmt = xadj(to + 1) - 1;
        }
        adjncy(rloc++) = node;
      });
      elmnt = llist(elmnt);
    }
    if (rloc <= rlmt) adjncy(rloc) = 0;

    // with bit rows, the element joins the rows of its nodes
    if (words > 0) {
      std::fill(fresh.begin(), fresh.end(), 0);
      walk(mdnode, [&](std::int32_t rnode) {
        const std::int32_t s = slot[rnode];
        fresh[static_cast<std::size_t>(s >> 6)] |= std::uint64_t{1} << (s & 63);
      });
    }

    // every node of the reachable set
    walk(mdnode, [&](std::int32_t rnode) {
      if (words > 0) {
        std::uint64_t* row = &rows[static_cast<std::size_t>(slot[rnode]) * words];
        for (std::int32_t w = 0; w < words; ++w) row[w] |= fresh[static_cast<std::size_t>(w)];
      }
      // out of the degree lists
      std::int32_t pvnode = dbakw(rnode);
      if (pvnode != 0 && pvnode != -maxint) {
        std::int32_t nxnode = dforw(rnode);
        if (nxnode > 0) dbakw(nxnode) = pvnode;
        if (pvnode > 0) dforw(pvnode) = nxnode;
        if (pvnode < 0) dhead(-pvnode) = nxnode;
      }
      // drop the neighbours that are now inside the element
      const std::int64_t jstrt = xadj(rnode), jstop = xadj(rnode + 1) - 1;
      std::int64_t xqnbr = jstrt;
      for (std::int64_t j = jstrt; j <= jstop; ++j) {
        std::int32_t nabor = adjncy(j);
        if (nabor == 0) break;
        if (marker(nabor) >= tag) continue;
        adjncy(xqnbr++) = nabor;
      }
      auto nxnode = static_cast<std::int32_t>(xqnbr - jstrt);
      if (nxnode <= 0) {
        // nothing outside: rnode joins mdnode's supernode
        merge(rnode, mdnode);
      } else {
        dforw(rnode) = nxnode + 1;
        dbakw(rnode) = 0;
        adjncy(xqnbr++) = mdnode;
        if (xqnbr <= jstop) adjncy(xqnbr) = 0;
      }
    });
  }

  // mmdupd: new external degrees of the nodes of the elements just formed
  // (list ehead through llist), with the detection of indistinguishable
  // nodes among those with two neighbours; lowers mdeg as needed.
  void mmdupd(std::int32_t ehead, std::int32_t& mdeg, std::int32_t& tag) {
    const std::int32_t mdeg0 = mdeg + delta;
    auto relist = [&](std::int32_t enode, std::int32_t deg) {
      deg = deg - qsize(enode) + 1;
      std::int32_t fnode = dhead(deg);
      dforw(enode) = fnode;
      dbakw(enode) = -deg;
      if (fnode > 0) dbakw(fnode) = enode;
      dhead(deg) = enode;
      if (deg < mdeg) mdeg = deg;
    };
    for (std::int32_t elmnt = ehead; elmnt > 0; elmnt = llist(elmnt)) {
      std::int32_t mtag = tag + mdeg0;
      if (mtag >= maxint) {
        tag = 1;
        for (std::int32_t i = 1; i <= n; ++i)
          if (marker(i) < maxint) marker(i) = 0;
        mtag = tag + mdeg0;
      }
      // the element's nodes: those with two neighbours (the element and
      // one other) and the rest, each in its own list; deg0 their weight
      std::int32_t q2head = 0, qxhead = 0, deg0 = 0;
      walk(elmnt, [&](std::int32_t enode) {
        if (qsize(enode) == 0) return;
        deg0 += qsize(enode);
        marker(enode) = mtag;
        if (dbakw(enode) != 0) return;
        if (dforw(enode) == 2) {
          llist(enode) = q2head;
          q2head = enode;
        } else {
          llist(enode) = qxhead;
          qxhead = enode;
        }
      });
      for (std::int32_t enode = q2head; enode > 0; enode = llist(enode)) {
        if (dbakw(enode) != 0) continue;
        ++tag;
        std::int32_t deg = deg0;
        const std::int64_t istrt = xadj(enode);
        std::int32_t nabor = adjncy(istrt);
        if (nabor == elmnt) nabor = adjncy(istrt + 1);
        if (dforw(nabor) >= 0) {
          deg += qsize(nabor);
        } else {
          // the other neighbour is an element: count its new nodes;
          // nodes of both elements with two neighbours merge into enode
          walk(nabor, [&](std::int32_t node) {
            if (node == enode || qsize(node) == 0) return;
            if (marker(node) < tag) {
              marker(node) = tag;
              deg += qsize(node);
              return;
            }
            if (dbakw(node) != 0) return;
            if (dforw(node) == 2) {
              merge(node, enode);
            } else {
              // outmatched by enode
              dbakw(node) = -maxint;
            }
          });
        }
        relist(enode, deg);
      }

      for (std::int32_t enode = qxhead; enode > 0; enode = llist(enode)) {
        if (dbakw(enode) != 0) continue;
        ++tag;
        // while tag is below mtag the nodes of elmnt are all marked (or
        // merged): the element itself adds nothing, and the bit row gives
        // the count the walk would make (the marks it leaves are below
        // every later tag)
        if (tag < mtag && words > 0) {
          relist(enode, row_weight(enode));
          continue;
        }
        std::int32_t deg = deg0;
        const std::int64_t istrt = xadj(enode), istop = xadj(enode + 1) - 1;
        for (std::int64_t i = istrt; i <= istop; ++i) {
          std::int32_t nabor = adjncy(i);
          if (nabor == 0) break;
          if (marker(nabor) >= tag) continue;
          marker(nabor) = tag;
          if (dforw(nabor) >= 0) {
            deg += qsize(nabor);
            continue;
          }
          if (nabor == elmnt && tag < mtag) continue;
          // an element: its unmarked nodes count
          walk(nabor, [&](std::int32_t node) {
            if (marker(node) >= tag) return;
            marker(node) = tag;
            deg += qsize(node);
          });
        }
        relist(enode, deg);
      }
      tag = mtag;
    }
  }

  // mmdnum: merged nodes are numbered right after the root of their
  // merge tree; then the permutation from its inverse
  void mmdnum() {
    One1<std::int32_t>& perm = dbakw;
    One1<std::int32_t>& invp = dforw;
    for (std::int32_t node = 1; node <= n; ++node) perm(node) = qsize(node) <= 0 ? invp(node) : -invp(node);
    for (std::int32_t node = 1; node <= n; ++node) {
      if (perm(node) > 0) continue;
      std::int32_t father = node;
      while (perm(father) <= 0) father = -perm(father);
      const std::int32_t root = father;
      const std::int32_t num = perm(root) + 1;
      invp(node) = -num;
      perm(root) = num;
      // shorten the tree
      father = node;
      for (std::int32_t nextf = -perm(father); nextf > 0; nextf = -perm(father)) {
        perm(father) = -root;
        father = nextf;
      }
    }
    for (std::int32_t node = 1; node <= n; ++node) {
      const std::int32_t num = -invp(node);
      invp(node) = num;
      perm(num) = node;
    }
  }
};

}  // namespace

std::string genmmd_progress_line(std::int64_t mmdcal, std::int32_t node, std::int32_t mdeg) {
  return fmt::free("genmmd", mmdcal, node, mdeg);
}

SparseStatus ggenmmd(std::int32_t nsrow, const std::int64_t* kfirst, std::int32_t* kvcol, std::int32_t* invprm,
                     std::int32_t* ivperm, std::int32_t idelta, std::int32_t ibig, std::int64_t& nofsub,
                     std::int64_t mkvcol, const GenmmdProgress& progress) {
  return detail::ggenmmd_rows_below(kRowsBelow, nsrow, kfirst, kvcol, invprm, ivperm, idelta, ibig, nofsub, mkvcol,
                                    progress);
}

SparseStatus detail::ggenmmd_rows_below(std::int32_t rows_below, std::int32_t nsrow, const std::int64_t* kfirst,
                                        std::int32_t* kvcol, std::int32_t* invprm, std::int32_t* ivperm,
                                        std::int32_t idelta, std::int32_t ibig, std::int64_t& nofsub,
                                        std::int64_t mkvcol, const GenmmdProgress& progress) {
  // check inputs
  if (nsrow <= 0) return SparseStatus::Ok;
  if (kfirst[0] < 1 || kfirst[nsrow] - 1 > mkvcol) return SparseStatus::BadInput;

  // set up
  std::vector<std::int32_t> dhead, qsize, llist, marker;
  try {
    dhead.resize(nsrow);
    qsize.resize(nsrow);
    llist.resize(nsrow);
    marker.resize(nsrow);
  } catch (const std::bad_alloc&) {
    return SparseStatus::NoMemory;
  }
  Mmd g{nsrow,
        idelta,
        ibig,
        One1<const std::int64_t>(kfirst, nsrow + 1),
        One1<std::int32_t>(kvcol, mkvcol),
        One1<std::int32_t>(invprm, nsrow),
        One1<std::int32_t>(ivperm, nsrow),
        One1<std::int32_t>(dhead.data(), nsrow),
        One1<std::int32_t>(qsize.data(), nsrow),
        One1<std::int32_t>(llist.data(), nsrow),
        One1<std::int32_t>(marker.data(), nsrow)};
  const std::int32_t n = nsrow;
  // An element takes at most mdeg0 tags when delta is -1 or more, so that
  // no mark outlives its update and the quotient graph keeps every edge of
  // the elimination graph, which the bit rows hold.  With a lower delta an
  // element may take more, tag falls back to mtag at its end, and the marks
  // left above it hide nodes from later updates: the lists alone then give
  // the published order.
  g.rows_below = idelta >= -1 ? rows_below : 0;

  // compute
  nofsub = 0;
  g.mmdint();
  std::int32_t num = 1;
  // isolated nodes first
  for (std::int32_t nextmd = g.dhead(1); nextmd > 0;) {
    const std::int32_t mdnode = nextmd;
    nextmd = g.dforw(mdnode);
    g.marker(mdnode) = ibig;
    g.dforw(mdnode) = -num;
    ++num;
  }
  g.active = n - (num - 1);
  std::int64_t mmdcal = 0;
  if (num <= n) {
    std::int32_t tag = 1;
    g.dhead(1) = 0;
    std::int32_t mdeg = 2;
    bool done = false;
    while (!done) {
      while (g.dhead(mdeg) <= 0) ++mdeg;
      // with delta, nodes up to mdeg + delta are eliminated before an update
      const std::int32_t mdlmt = mdeg + idelta;
      std::int32_t ehead = 0;
      while (true) {
        const std::int32_t mdnode = g.dhead(mdeg);
        if (mdnode <= 0) {
          ++mdeg;
          if (mdeg > mdlmt) break;
          continue;
        }
        const std::int32_t nextmd = g.dforw(mdnode);
        g.dhead(mdeg) = nextmd;
        if (nextmd > 0) g.dbakw(nextmd) = -mdeg;
        g.dforw(mdnode) = -num;
        nofsub += mdeg + g.qsize(mdnode) - 2;
        if (num + g.qsize(mdnode) > n) {
          done = true;
          break;
        }
        ++tag;
        if (tag >= ibig) {
          tag = 1;
          for (std::int32_t i = 1; i <= n; ++i)
            if (g.marker(i) < ibig) g.marker(i) = 0;
        }
        ++mmdcal;
        if (mmdcal % kProgressEvery == 0 && progress) progress(mmdcal, mdnode, mdeg);
        g.mmdelm(mdnode, tag);
        num += g.qsize(mdnode);
        g.llist(mdnode) = ehead;
        ehead = mdnode;
        if (idelta < 0) break;
      }
      if (done || num > n) break;
      // the rows are made again for the nodes left once half of them
      // are gone, which halves the words of each
      if ((g.words == 0 && g.active < g.rows_below) || (g.words > 4 && 2 * g.active < g.nrows)) {
        // the rows only save time: without the memory the lists serve
        try {
          g.rows_start();
        } catch (const std::bad_alloc&) {
          g.words = 0;
          g.rows_below = 0;
        }
      }
      g.mmdupd(ehead, mdeg, tag);
    }
  }

  // write
  g.mmdnum();
  return SparseStatus::Ok;
}

}  // namespace zl

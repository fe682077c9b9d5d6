#include "sparse/linkedlist.h"

#include <algorithm>

#include "io/fmt.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "state/linked_list.h"
#include "state/options.h"
#include "state/px_lnklst.h"

namespace zl {

namespace {

// The two merges differ only in their progress lines and in how they
// react to a full store; Variant selects those.
enum class Variant { Lnk, Llnk };

// add_element: stores column c as a new element before position p of row
// irow (after prev); returns its position, or 0 when a structure-only
// merge found the store full (the count still grows, so that the caller
// sees by how much it fell short).
std::int64_t add_element(Variant var, std::int64_t irow, std::int64_t prev, std::int64_t p, std::int32_t c,
                         double val, bool opt, bool& error) {
  auto& L = linked_list;
  std::int64_t n = ++L.nrczhz;

  if (var == Variant::Lnk) {
    if (n % 500000 == 0)
      io::screen(fmt::pad(L.lnktxt, 6) + fmt::I(n, 16) + fmt::I(L.lmxcol, 16) + "  at row" + fmt::I(irow, 10) +
                 fmt::I(L.lmx1st, 10));
  } else if (n % 200000 == 0) {
    io::screen(fmt::free("llnkzhz", n, L.ivcol.size()));
  }

  if (!opt) {
    std::int64_t cap = var == Variant::Lnk ? L.lmxcol : L.ivcol.size();
    if (n > cap) {
      error = true;
      return 0;
    }
  } else {
    if (n > L.zhz.size()) {
      if (var == Variant::Llnk) zlm_stop("\"lnkzhz\" : dimensions exceeded !!");
      errl_set(1, fmt::pad(L.lnktxt, 6) + fmt::I(n, 16) + fmt::I(L.lmxcol, 16) + "  at row" + fmt::I(irow, 12));
      errl_set(2, fmt::free("\"lnkzhz\" : dimensions exceeded !!"));
      errl_set(3, fmt::free(" ... current limit is", L.zhz.size()));
      write_errlines(1, 3, true);
    }
    L.zhz(n) = val;
  }
  L.ivcol(n) = c;

  // link it in where the chain stays ascending
  if (p == 0) {
    if (prev == 0)
      L.ifirst(irow) = n;
    else
      L.inext(prev) = n;
    L.inext(n) = 0;
  } else if (prev == 0) {
    L.inext(n) = L.ifirst(irow);
    L.ifirst(irow) = n;
  } else {
    L.inext(n) = L.inext(prev);
    L.inext(prev) = n;
  }
  return n;
}

void merge(Variant var, std::int64_t irow, int nn, const std::int32_t* ivec, const double* rvec, bool opt,
           bool& error) {
  // check inputs
  error = false;
  if (nn < 1 || irow < 1) return;
  auto& L = linked_list;

  // compute: one forward pass along the row's chain; the columns are
  // ascending, so the scan never has to step back.
  std::int64_t prev = 0;
  std::int64_t p = L.ifirst(irow);
  for (int k = 0; k < nn; ++k) {
    std::int32_t c = ivec[k];
    while (p > 0 && L.ivcol(p) < c) {
      prev = p;
      p = L.inext(p);
    }
    if (p > 0 && L.ivcol(p) == c) {
      if (opt) L.zhz(p) += rvec[k];
      prev = p;
      p = L.inext(p);
    } else {
      std::int64_t n = add_element(var, irow, prev, p, c, opt ? rvec[k] : 0.0, opt, error);
      if (n > 0) {
        prev = n;
        p = L.inext(n);
      }
    }
  }
}

// compress: the in-place compression of a chain store: each element is
// swapped to its final position; the element it displaces leaves its new
// address in the link of the vacated final position, so that old links
// that lead there can be followed on.
void compress(std::int64_t nsrow, Arr1<std::int64_t>& first, Arr1<std::int64_t>& next, Arr1<std::int32_t>& col,
              std::int64_t& newplc) {
  newplc = 0;
  for (std::int64_t row = 1; row <= nsrow; ++row) {
    std::int64_t count = 0;
    std::int64_t p = first(row);
    while (p >= 1) {
      ++newplc;
      while (p >= 1 && p < newplc) p = next(p);
      std::int64_t q = next(p);
      if (p != newplc) {
        next(p) = next(newplc);
        next(newplc) = p;
        std::swap(col(p), col(newplc));
      }
      ++count;
      p = q;
    }
    first(row) = count;
  }
  std::int64_t s = 1;
  for (std::int64_t row = 1; row <= nsrow; ++row) {
    std::int64_t k = first(row);
    first(row) = s;
    s += k;
  }
  first(nsrow + 1) = s;
}

}  // namespace

void lnkzhz(std::int64_t irow, int nn, const std::int32_t* ivec, const double* rvec, bool opt, bool& error) {
  merge(Variant::Lnk, irow, nn, ivec, rvec, opt, error);
}

void llnkzhz(std::int64_t irow, int nn, const std::int32_t* ivec, const double* rvec, bool opt, bool& error) {
  merge(Variant::Llnk, irow, nn, ivec, rvec, opt, error);
}

void sort_lnklst(std::int64_t nsrow, std::int64_t nn, Arr1<std::int64_t>& ifirst, Arr1<std::int64_t>& inext,
                 Arr1<std::int32_t>& ivcol) {
  // check inputs: nn is the arrays' length; the links say where elements are.
  (void)nn;
  std::int64_t newplc = 0;
  compress(nsrow, ifirst, inext, ivcol, newplc);
}

void sort_pxlnklst(std::int64_t nsrow) {
  auto& P = px_lnklst;
  compress(nsrow, P.jfirst, P.jnext, P.jvcol, P.newplc);
}

std::int64_t lnkloc(std::int64_t jrow, std::int64_t jcol, bool sorted) {
  // check inputs
  if (jrow <= 0 || jcol <= 0) zlm_stop("lnkloc row/col no");
  auto& P = px_lnklst;
  std::int64_t r = std::max(jrow, jcol);
  auto c = static_cast<std::int32_t>(std::min(jrow, jcol));

  // compute: compressed form - scan the row's contiguous columns
  if (sorted) {
    for (std::int64_t p = P.jfirst(r); p < P.jfirst(r + 1); ++p) {
      if (P.jvcol(p) == c) return p;
      if (P.jvcol(p) > c) break;
    }
    return 0;
  }

  // chain form: locate, or create at the place that keeps the row ascending
  std::int64_t prev = 0;
  std::int64_t p = P.jfirst(r);
  while (p != 0 && P.jvcol(p) < c) {
    prev = p;
    p = P.jnext(p);
  }
  if (p > 0 && P.jvcol(p) == c) return p;

  std::int64_t n = ++P.nrczhz;
  if (options.verbose && n % 500000 == 0) io::screen(fmt::free("lnkloc", n, P.jvcol.size()));
  if (n > P.jvcol.size()) {
    if (p == 0) io::screen(fmt::free("nrczhz", n, P.jvcol.size()));
    zlm_stop("\"lnkloc\" : dimensions exceeded !!");
  }
  P.jvcol(n) = c;
  if (p == 0) {
    if (prev == 0)
      P.jfirst(r) = n;
    else
      P.jnext(prev) = n;
    P.jnext(n) = 0;
  } else if (prev == 0) {
    P.jnext(n) = P.jfirst(r);
    P.jfirst(r) = n;
  } else {
    P.jnext(n) = P.jnext(prev);
    P.jnext(prev) = n;
  }
  return n;
}

std::int64_t lnklok(std::int64_t jrow, std::int64_t jcol) {
  if (jrow <= 0 || jcol <= 0) return 0;
  auto& P = px_lnklst;
  std::int64_t r = std::max(jrow, jcol);
  std::int64_t c = std::min(jrow, jcol);
  std::int64_t p = P.jfirst(r);
  while (p != 0 && P.jvcol(p) < c) p = P.jnext(p);
  return p > 0 && P.jvcol(p) == c ? p : 0;
}

}  // namespace zl

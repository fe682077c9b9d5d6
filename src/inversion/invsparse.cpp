#include "inversion/invsparse.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <vector>

#include "base/zlmroutines.h"
#include "inversion/invcheck.h"
#include "inversion/inversion.h"
#include "inversion/invkernels.h"
#include "io/fmt.h"
#include "io/units.h"
#include "sparse/factor.h"
#include "sparse/factorise.h"
#include "sparse/takahashi.h"
#include "sparse/ggsfct.h"
#include "state/arrays.h"
#include "state/options.h"
#include "state/numbers.h"

namespace zl::inverse_only_detail {

namespace {

// The records of the matrix file, read once: the order, the factor and the
// output need nothing else from the file.
using Records = MatrixElements;

// get_records: the second reading pass, row, column and value of every
// record in file order (the first pass has checked the numbers).
Records get_records(MatrixFile& mf) {
  // set up
  Records rs;
  try {
    rs.row.resize(static_cast<std::size_t>(mf.nrec));
    rs.col.resize(static_cast<std::size_t>(mf.nrec));
    rs.value.resize(static_cast<std::size_t>(mf.nrec));
  } catch (const std::bad_alloc&) {
    zlm_noalloc("RECORDS", 8, {mf.nrec});
  }
  // compute
  mf.rewind();
  MatrixRecord rec;
  for (std::int64_t k = 0; k < mf.nrec; ++k) {
    mf.next(k, true, rec);
    rs.row[k] = static_cast<std::int32_t>(rec.row);
    rs.col[k] = static_cast<std::int32_t>(rec.col);
    rs.value[k] = rec.value;
  }
  mf.close();
  return rs;
}

// The first guess of the subscript space: the bound of the minimum degree
// ordering, else twice the store of 1.25 elements per record.
std::int64_t first_maxsub(std::int64_t nrec, std::int64_t nofsub) {
  constexpr std::int64_t kMaxZhz = 789999999;
  const std::int64_t mzhz = std::min(kMaxZhz, nrec + nrec / 4);
  return nofsub > 0 ? nofsub : std::min(2 * mzhz, kMaxZhz);
}

// place_values: the matrix in the new numbering over the pattern of L;
// a value given twice replaces the earlier one.  With scale, element
// (i, j) of the input numbering is placed times scale[i-1] scale[j-1].
void place_values(const ElementSource& elements, const std::vector<std::int32_t>& invp, const FactorPattern& f,
                  Arr1<double>& x, Arr1<double>& dia, const std::vector<double>* scale = nullptr) {
  elements([&](const ElementRun& run) {
    for (std::size_t k = 0; k < run.n; ++k) {
      std::int32_t r = invp[run.row[k]], c = invp[run.col[k]];
      const double v = scale ? run.value[k] * (*scale)[static_cast<std::size_t>(run.row[k] - 1)] *
                                   (*scale)[static_cast<std::size_t>(run.col[k] - 1)]
                             : run.value[k];
      if (r == c) {
        dia(r) = v;
        continue;
      }
      std::int32_t lo = std::min(r, c), hi = std::max(r, c);
      const std::int32_t* b = f.nzsub.data() + (f.xnzsub(lo) - 1);
      const std::int32_t* e = b + (f.xlnz(lo + 1) - f.xlnz(lo));
      const std::int32_t* it = std::lower_bound(b, e, hi);
      if (it == e || *it != hi) {
        errl_set(1, fmt::free("ERROR: no space for element", run.row[k], run.col[k], r, c));
        write_errlines(1, 1, true);
      }
      x(f.xlnz(lo) + (it - b)) = v;
    }
  });
}

// Column j of the pattern: its rows and values as plain runs.
struct Column {
  const std::int32_t* rows;
  double* vals;
  std::int64_t len;
};
Column column(const FactorPattern& f, Arr1<double>& x, std::int64_t j) {
  std::int64_t len = f.xlnz(j + 1) - f.xlnz(j);
  return {f.nzsub.data() + (f.xnzsub(j) - 1), x.data() + (f.xlnz(j) - 1), len};
}

// takahashi: replaces L (dia and x) by the elements of the inverse at the
// same places of the pattern.  Only the pattern of each column is visited:
// the rows of column i are closed under elimination, so every inverse
// element the recursion needs lies within the pattern.
void takahashi(const FactorPattern& f, Arr1<double>& x, Arr1<double>& dia) {
  // set up: L D L' with unit L
  std::int64_t n = f.n;
  for (std::int64_t j = 1; j <= n; ++j) {
    double d = dia(j);
    dia(j) = d * d;
    Column cj = column(f, x, j);
    for (std::int64_t t = 0; t < cj.len; ++t) cj.vals[t] /= d;
  }
  if (n > 0) dia(n) = 1.0 / dia(n);
  std::vector<double> rrow(static_cast<std::size_t>(n) + 1, 0.0), qq(static_cast<std::size_t>(n) + 1, 0.0);
  std::vector<char> ll(static_cast<std::size_t>(n) + 1, 0);
  // compute: columns from the last; qq(m) sums inverse element (m, j)
  // times L(j, i) over the pattern of column i, j ascending as the rows
  // of the column come
  PhaseProgress progress("Inverse of a sparse matrix", options.terse);
  for (std::int64_t i = n - 1; i >= 1; --i) {
    progress.at(n - i, n - 1, "row");
    Column ci = column(f, x, i);
    for (std::int64_t t = 0; t < ci.len; ++t) {
      rrow[ci.rows[t]] = ci.vals[t];
      ll[ci.rows[t]] = 1;
      qq[ci.rows[t]] = 0.0;
    }
    for (std::int64_t t = 0; t < ci.len; ++t) {
      std::int32_t j = ci.rows[t];
      Column cj = column(f, x, j);
      for (std::int64_t u = 0; u < cj.len; ++u) {
        std::int32_t m = cj.rows[u];
        if (!ll[m]) continue;
        qq[m] += cj.vals[u] * rrow[j];
        qq[j] += cj.vals[u] * rrow[m];
      }
      qq[j] += dia(j) * rrow[j];
    }
    double s = 0.0;
    for (std::int64_t t = 0; t < ci.len; ++t) {
      std::int32_t m = ci.rows[t];
      s += qq[m] * rrow[m];
      ci.vals[t] = -qq[m];
      ll[m] = 0;
    }
    dia(i) = 1.0 / dia(i) + s;
  }
  io::screen(fmt::free("TAKAHASHI: Inversion complete", n));
}

// unscale: the elements of the pattern (x, dia) of the inverse of S A S
// made those of the inverse of A, S (S A S)^-1 S; scale[i-1] is S(i, i)
// of row i of the input numbering, perm[r] the input row at position r.
void unscale(const FactorPattern& f, const std::vector<std::int32_t>& perm, const std::vector<double>& scale,
             Arr1<double>& x, Arr1<double>& dia) {
  auto sc = [&](std::int64_t r) { return scale[static_cast<std::size_t>(perm[r] - 1)]; };
  for (std::int64_t c = 1; c <= f.n; ++c) {
    Column cc = column(f, x, c);
    const double s = sc(c);
    for (std::int64_t t = 0; t < cc.len; ++t) cc.vals[t] = times_scales(cc.vals[t], s, sc(cc.rows[t]));
    dia(c) = times_scales(dia(c), s, s);
  }
}

// first_not_finite_in: of the elements of the pattern (x, dia) that are no
// finite number, the one whose row in the numbering of the input (perm[r]
// the input row at position r) comes first, the smaller of its two
// numbers its row; row 0: none.
ElementAt first_not_finite_in(const FactorPattern& f, const std::vector<std::int32_t>& perm, Arr1<double>& x,
                              const Arr1<double>& dia) {
  ElementAt first;
  auto take = [&first](std::int64_t a, std::int64_t b) {
    const ElementAt e{std::min(a, b), std::max(a, b)};
    if (first.row == 0 || e.row < first.row || (e.row == first.row && e.col < first.col)) first = e;
  };
  for (std::int64_t c = 1; c <= f.n; ++c) {
    if (!std::isfinite(dia(c))) take(perm[c], perm[c]);
    Column cc = column(f, x, c);
    for (std::int64_t t = 0; t < cc.len; ++t)
      if (!std::isfinite(cc.vals[t])) take(perm[c], perm[cc.rows[t]]);
  }
  return first;
}

// diagonal_elements: the diagonal of the matrix of order n the source
// gives (the later of two values of an element counts).
std::vector<double> diagonal_elements(std::int64_t n, const ElementSource& elements) {
  std::vector<double> d(static_cast<std::size_t>(n), 0.0);
  elements([&](const ElementRun& run) {
    for (std::size_t k = 0; k < run.n; ++k)
      if (run.row[k] == run.col[k]) d[static_cast<std::size_t>(run.row[k] - 1)] = run.value[k];
  });
  return d;
}

// write_pattern: the inverse elements in the numbering of the input, lower
// triangle row by row, columns ascending, each row ending with its
// diagonal; returns the number of lines.
std::int64_t write_pattern(const FactorPattern& f, const std::vector<std::int32_t>& perm,
                           const std::vector<std::int32_t>& invp, Arr1<double>& x, const Arr1<double>& dia) {
  // set up: the elements of L's pattern by input row (counting sort), each
  // row then sorted by input column
  std::int64_t n = f.n;
  std::vector<std::int64_t> start(static_cast<std::size_t>(n) + 2, 0);
  for (std::int64_t c = 1; c <= n; ++c) {
    Column cc = column(f, x, c);
    for (std::int64_t t = 0; t < cc.len; ++t) ++start[std::max(perm[c], perm[cc.rows[t]]) + 1];
  }
  for (std::int64_t i = 1; i <= n; ++i) start[i + 1] += start[i];
  struct Elem {
    std::int32_t col;
    double value;
  };
  std::vector<Elem> el(static_cast<std::size_t>(f.maxlnz()));
  std::vector<std::int64_t> put(start.begin(), start.end());
  for (std::int64_t c = 1; c <= n; ++c) {
    Column cc = column(f, x, c);
    for (std::int64_t t = 0; t < cc.len; ++t) {
      std::int32_t a = perm[c], b = perm[cc.rows[t]];
      el[put[std::max(a, b)]++] = {std::min(a, b), cc.vals[t]};
    }
  }
  // write
  std::int64_t count = 0;
  for (std::int64_t i = 1; i <= n; ++i) {
    auto b = el.begin() + start[i], e = el.begin() + start[i + 1];
    std::sort(b, e, [](const Elem& u, const Elem& v) { return u.col < v.col; });
    for (auto it = b; it != e; ++it) write_element(i, it->col, it->value);
    write_element(i, i, dia(invp[i]));
    count += (e - b) + 1;
  }
  return count;
}

// symbolic_report: the screen lines of the symbolic factorisation; with
// too_many the lines of the stop as well.
void symbolic_report(const FactorPattern& f, bool too_many) {
  std::string l1 = fmt::label_line(33, "End of \"SMBFCT\": maxsub", fmt::I(too_many ? 0 : f.nzsub.size(), 17));
  std::string l2 = fmt::label_line(33, "                 maxlnz", fmt::I(too_many ? 0 : f.maxlnz(), 17));
  if (too_many) {
    errl_set(1, l1);
    errl_set(2, l2);
    errl_set(3, fmt::free("routine \"SMBFCT\" : too many subscripts !"));
    errl_set(4, fmt::free("max. allowed   =", std::int64_t{2147483647}, " required  >", std::int64_t{2147483647}));
    write_errlines(1, 4, true);
  }
  io::screen(l1);
  io::screen(l2);
  io::screen(fmt::label_line(33, "                 nnops", fmt::F(inv_opscount(f), 18, 0)));
}

}  // namespace

std::int64_t build_adj(std::int64_t n, const ElementSource& elements, std::vector<std::int64_t>& xadj,
                       std::vector<std::int32_t>& adjncy) {
  // set up: every off-diagonal element at both its ends, repeats included
  const std::size_t nn = static_cast<std::size_t>(n);
  std::int64_t count = 0;
  xadj.assign(nn + 2, 0);
  elements([&](const ElementRun& run) {
    count += static_cast<std::int64_t>(run.n);
    for (std::size_t k = 0; k < run.n; ++k) {
      if (run.row[k] == run.col[k]) continue;
      ++xadj[static_cast<std::size_t>(run.row[k]) + 1];
      ++xadj[static_cast<std::size_t>(run.col[k]) + 1];
    }
  });
  xadj[0] = xadj[1] = 1;
  for (std::size_t i = 1; i <= nn; ++i) xadj[i + 1] += xadj[i];
  adjncy.assign(static_cast<std::size_t>(xadj[nn + 1]), 0);
  {
    std::vector<std::int64_t> put(xadj.begin(), xadj.end());
    elements([&](const ElementRun& run) {
      for (std::size_t k = 0; k < run.n; ++k) {
        const std::int32_t r = run.row[k], c = run.col[k];
        if (r == c) continue;
        adjncy[static_cast<std::size_t>(put[static_cast<std::size_t>(r)]++)] = c;
        adjncy[static_cast<std::size_t>(put[static_cast<std::size_t>(c)]++)] = r;
      }
    });
  }

  // compute: each list ascending (its neighbours below the row, then those
  // above) without repeats, moved up in place; elements given in order
  // of rows or of columns arrive ascending already and need no sort
  std::int64_t at = 1;
  for (std::size_t i = 1; i <= nn; ++i) {
    const auto b = adjncy.begin() + xadj[i], e = adjncy.begin() + xadj[i + 1];
    if (!std::is_sorted(b, e)) std::sort(b, e);
    const auto last = std::unique(b, e);
    xadj[i] = at;
    at = std::copy(b, last, adjncy.begin() + at) - adjncy.begin();
  }
  xadj[nn + 1] = at;
  adjncy.resize(static_cast<std::size_t>(at));
  return count;
}

void sparse_run(MatrixFile& mf, SparseTimes* times) {
  SparseTimes local;
  SparseTimes& tm = times ? *times : local;
  auto t0 = std::chrono::steady_clock::now();
  auto lap = [&t0](double& into) {
    auto t = std::chrono::steady_clock::now();
    into = std::chrono::duration<double>(t - t0).count();
    t0 = t;
  };
  // set up: records, then, before anything of the order's size, a row
  // that no record names (singular: the factorisation would meet it only
  // after work and memory of the size of the order the file names)
  std::int64_t n = mf.nrow;
  Records rs = get_records(mf);
  if (const std::int64_t row = first_empty_row(n, rs.row.data(), rs.col.data(), rs.row.size()); row != 0)
    stop_empty_row(mf, "--invspa", row);
  // set up: graph, order
  const ElementSource elements = source_of(rs);
  std::vector<std::int64_t> xadj;
  std::vector<std::int32_t> adjncy, perm, invp;
  build_adj(n, elements, xadj, adjncy);
  lap(tm.read);
  std::int64_t nofsub = 0;
  inv_order(n, xadj, adjncy, perm, invp, nofsub);
  lap(tm.order);
  // compute: symbolic and numeric factorisation, inverse elements
  FactorPattern pat;
  bool fits = inv_symbolic(n, xadj, adjncy, perm, invp, first_maxsub(mf.nrec, nofsub), pat);
  std::vector<std::int64_t>().swap(xadj);
  std::vector<std::int32_t>().swap(adjncy);
  symbolic_report(pat, !fits);
  lap(tm.symbolic);
  // the matrix scaled to a unit diagonal, so that the factorisation
  // judges each pivot against the operational zero relative to its row's
  // diagonal: the matrix's units do not decide whether it is positive
  // definite
  std::vector<double> scale = row_scales(diagonal_elements(n, elements));
  for (double& v : scale) v = 1.0 / std::sqrt(v);
  Arr1<double> x("XSPARS", 1, pat.maxlnz(), 0.0), dia("DIA", 1, n, 0.0);
  place_values(elements, invp, pat, x, dia, &scale);
  rs = Records();  // the file's values are in place now
  if (const ElementAt at = first_not_finite_in(pat, perm, x, dia); at.row != 0)
    stop_beyond(mf, "--invspa", Beyond::Scaled, at);
  NodePartition part;
  Arr2<double> ttt2;
  Factor fac{n, pat.xlnz, pat.xnzsub, pat.nzsub, x, dia, part, ttt2};
  KernelTalk talk{options.verbose, options.details, options.terse, false};
  const FactResult fr = ggsfct(fac, 0, numbers.zero, talk);
  for (const std::string& l : fr.lines) io::screen(l);
  if (!fr.ok()) {
    errl_set(1, fmt::free("***** ERROR in sparse matrix factorisation "));
    errl_set(2, fmt::free("      matrix is not positive definite !!!"));
    write_errlines(1, 2, true);
  }
  lap(tm.factor);
  takahashi(pat, x, dia);
  unscale(pat, perm, scale, x, dia);
  if (const ElementAt at = first_not_finite_in(pat, perm, x, dia); at.row != 0)
    stop_beyond(mf, "--invspa", Beyond::Element, at);
  lap(tm.inverse);
  // write
  std::string ff = mf.name + ".inv";
  open_output(ff);
  io::screen(fmt::free("INVERSE: Output file is \"" + ff + "\""));
  std::int64_t count = write_pattern(pat, perm, invp, x, dia);
  io::close_unit(kMatOut);
  io::screen(fmt::free("   No. of non-zero elements =", count));
  lap(tm.output);
}

}  // namespace zl::inverse_only_detail

namespace zl {

ElementSource source_of(const MatrixElements& el) {
  return [&el](const ElementSink& take) {
    take(ElementRun{el.row.data(), el.col.data(), el.value.data(), el.row.size()});
  };
}

bool inverse_diagonal(std::int64_t n, const ElementSource& elements, LentStorage lent, std::vector<double>& diag) {
  using namespace inverse_only_detail;
  // set up: graph, order and pattern, as the sparse inversion run has them.
  // The order is found in the graph's own lists, and the graph built again
  // for the pattern: a walk over the elements costs less than holding a
  // copy of the graph beside them, which a dense matrix would feel.
  diag.clear();
  if (n <= 0) return true;
  // what is lent is dead until the factor's values and the kernels write
  // it: its pages go back to the system meanwhile, so that the graph takes
  // their room, not more
  for (WorkBlock<double>* b : {&lent.work.t, &lent.work.g, &lent.work.s21, &lent.work.f21, &lent.work.s22})
    b->discard();
  lent.work.pos.discard();
  if (lent.values != nullptr && lent.values->allocated())
    detail::block_discard(lent.values->data(), static_cast<std::size_t>(lent.values->size()) * sizeof(double));
  std::vector<std::int64_t> xadj;
  std::vector<std::int32_t> adjncy, perm, invp;
  const std::int64_t count = build_adj(n, elements, xadj, adjncy);
  std::int64_t nofsub = 0;
  inv_order_in_place(n, xadj, adjncy, perm, invp, nofsub, false);
  build_adj(n, elements, xadj, adjncy);
  FactorPattern pat;
  if (!inv_symbolic(n, xadj, adjncy, perm, invp, first_maxsub(count, nofsub), pat)) return false;
  std::vector<std::int64_t>().swap(xadj);
  std::vector<std::int32_t>().swap(adjncy);

  // set up: the factor storage of the augmented form the node kernels
  // take, the matrix bordered by a right-hand-side row n+1 that couples
  // with nothing (its solutions are 0 and its value does not matter)
  const std::int64_t m = n + 1;
  Arr1<std::int64_t> xlnz("XLNZ", 1, m + 1), xnzsub("XNZSUB", 1, m + 1);
  for (std::int64_t j = 1; j <= n + 1; ++j) {
    xlnz(j) = pat.xlnz(j);
    xnzsub(j) = pat.xnzsub(j);
  }
  xlnz(m + 1) = xlnz(m);
  xnzsub(m + 1) = xnzsub(m);
  const std::int64_t places = std::max<std::int64_t>(pat.maxlnz(), 1);
  Arr1<double> own;
  Arr1<double>* values = lent.values;
  if (values == nullptr || !values->allocated() || values->lo() != 1 || values->hi() < places) {
    own.alloc("XSPARS", 1, places, 0.0);
    values = &own;
  } else {
    std::fill(values->data(), values->data() + places, 0.0);
  }
  Arr1<double>& x = *values;
  Arr1<double> dia("DIA", 1, m, 0.0);
  place_values(elements, invp, pat, x, dia);
  dia(m) = 1.0;

  // compute: Cholesky factor and inverse elements, node by node, in the
  // lent work blocks, handed back on every way out (the kernels write
  // every place of them they read, so what they held does not matter)
  NodePartition part;
  std::swap(part.work, lent.work);
  struct HandBack {
    NodePartition::NodeWork& to;
    NodePartition::NodeWork& from;
    ~HandBack() { std::swap(to, from); }
  } hand_back{lent.work, part.work};
  Arr2<double> ttt2;
  Factor fac{m, xlnz, xnzsub, pat.nzsub, x, dia, part, ttt2};
  if (!xjgsfct_nodes(fac).ok()) return false;
  Arr1<double> solns;
  if (!takainv_nodes(fac, solns, KernelTalk{false, false, true, false}).ok()) return false;

  // write: back in the matrix's own numbering
  diag.resize(static_cast<std::size_t>(n));
  for (std::int64_t i = 1; i <= n; ++i) diag[static_cast<std::size_t>(i - 1)] = dia(invp[i]);
  return true;
}

}  // namespace zl

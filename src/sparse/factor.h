// The factor object of the numeric kernels: the compressed column storage
// of the Cholesky factor L of the augmented mixed model matrix (pattern and
// values), its supernode partition and the trailing dense block.
//
// Storage (all indices are rows of the ordered matrix, from 1):
// - xlnz(1..neqns+1): the off-diagonal non-zeros of column j are
//   xspars(xlnz(j) .. xlnz(j+1)-1);
// - xnzsub(1..neqns+1): the row of xspars(xlnz(j)+t) is nzsub(xnzsub(j)+t);
//   rows ascend within a column and all exceed j; the lists of several
//   columns may share subscripts;
// - dia(1..neqns): the diagonal, apart.
// Positions (xlnz, xnzsub) are 64-bit, row numbers (nzsub) 32-bit, as the
// symbolic factorisation gives them.
// Row neqns is the right-hand-side row.  Before a factorisation dia and
// xspars hold the lower triangle of the matrix (0 at fill positions), after
// it L, after a sparse inverse the inverse elements.
//
// The pattern is closed under elimination: when a column holds rows a and
// b, column min(a,b) holds row max(a,b).  The kernels rely on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/arrays.h"
#include "state/sparse.h"  // NodePartition

namespace zl {

// View of the storage; the arrays belong to the caller (for the mixed
// model matrix, the record sparse).
struct Factor {
  std::int64_t neqns;
  const Arr1<std::int64_t>& xlnz;    // column pointers (ixvec1), positions in xspars
  const Arr1<std::int64_t>& xnzsub;  // subscript pointers (ixvec2), positions in nzsub
  const Arr1<std::int32_t>& nzsub;   // row subscripts (ixsub)
  Arr1<double>& xspars;              // off-diagonal values
  Arr1<double>& dia;                 // diagonal values
  NodePartition& part;
  // The column route's trailing dense block, rows and columns
  // neqns-mm+1 .. neqns, kept after the factorisation (lower triangle L of
  // the block, upper triangle 0) for the sweeps that follow.
  Arr2<double>& ttt2;

  // Number of off-diagonal entries of column c.
  std::int64_t count(std::int64_t c) const { return xlnz(c + 1) - xlnz(c); }
  // 0-based offsets of column c's first value in xspars.data() and of its
  // first row in nzsub.data().
  std::int64_t val0(std::int64_t c) const { return xlnz(c) - 1; }
  std::int64_t sub0(std::int64_t c) const { return xnzsub(c) - 1; }
};

// Screen output of the kernels.
struct KernelTalk {
  bool verbose = false;
  bool details = false;
  bool terse = false;
  bool print_times = false;
};

// The names of the long phases of the kernels on the screen (their
// progress lines, PhaseProgress).
inline constexpr const char* kFactorPhase = "Factorising the mixed model equations";
inline constexpr const char* kDerivPhase = "Derivatives of log L (AutoDiff)";
inline constexpr const char* kInversePhase = "Inverse of the mixed model equations";

// Outcome of a factor kernel.  The kernels never stop the run: the stage
// that called them turns a failure into its message and its stop (or, for
// a rejected pivot of the column route, into an invalid point).
enum class FactStatus {
  Ok,
  Pivot,   // column route: a pivot below the tolerance; code = the row
  Dpotrf,  // a dense block not positive definite; code = LAPACK info
  Dpotri,  // sparse inverse: a diagonal block not invertible; code = info
  Dpptrs,  // dense route: the packed solve refused; code = LAPACK info
  OutOfOrder  // a held factor's method called in a state it does not take;
              // code = the state (FactorState as a number)
};

// A factor kernel's status with what its messages need.  lines are the
// screen lines the kernel would have written (progress, the dense block,
// a rejected pivot): the kernels write nothing themselves, the stage that
// called them shows the lines, in order, right after the call.
struct FactResult {
  FactStatus status = FactStatus::Ok;
  std::int64_t code = 0;
  double before = 0.0;  // Pivot: the diagonal element of the matrix
  double after = 0.0;   // Pivot: the pivot after the updates
  std::vector<std::string> lines;
  std::int64_t row = 0;  // Pivot, Dpotrf: the matrix row whose pivot failed (0 unknown)
  bool ok() const { return status == FactStatus::Ok; }
};

// fact_status_lines: the message lines a stage writes before it stops for
// a failed kernel: the dense-block and inverse failures, and a rejected
// pivot when the matrix must be positive definite.  Ok gives no lines.
std::vector<std::string> fact_status_lines(const FactResult& st);
// factor_state_name: what a storage in state s holds, in words.
const char* factor_state_name(FactorState s);

// grow_work: v enlarged to at least n elements (never shrunk), and its
// data, whose values are undefined.  The node kernels' work blocks grow to
// the largest node once and are reused by every later call on the
// pattern; no kernel reads a place of them it has not written.
template <class T>
T* grow_work(WorkBlock<T>& v, std::int64_t n) {
  if (n > 0) v.grow(static_cast<std::size_t>(n));
  return v.data();
}

// Marks of the rows below a node, kept between nodes: kvec(1..n) the rows
// in ascending order, jvec(r) the place of row r in kvec, 0 for rows
// outside the set.  Only the marks set are cleared, so a node costs time in
// proportion to its own entries, not to neqns.
struct NodeRows {
  Arr1<std::int32_t> kvec;
  Arr1<std::int32_t> jvec;
  std::int64_t n = 0;

  void alloc(std::int64_t neqns);
  // gather: the rows r with icol2 < r < limit of columns icol1..icol2, in
  // ascending order.  Closure makes them the rows of column icol2; the
  // other columns are checked against them and any extra row is added.
  void gather(const Factor& f, std::int64_t icol1, std::int64_t icol2, std::int64_t limit);
  void clear();
};

// gather_node: the node's diagonal block (columns icol1..icol2, full in
// the pattern) into t (mm by mm, lower triangle, leading dimension mm) and
// its values in the rows of `rows` (those below limit) into s (rows.n by
// mm, leading dimension rows.n; 0 where a column lacks a row).
void gather_node(const Factor& f, std::int64_t icol1, std::int64_t icol2, std::int64_t limit, const NodeRows& rows,
                 double* t, double* s);
// scatter_node: the reverse: dia and the block from t, the values below
// the node (rows below limit) from sign * s; other values stay.
void scatter_node(Factor& f, std::int64_t icol1, std::int64_t icol2, std::int64_t limit, const NodeRows& rows,
                  const double* t, const double* s, double sign);

// Columns of a node's update (factorisation) or of the block on its rows
// (inverse, sweep) formed at a time: a node with more rows below it works
// in panels of this many columns (n by the panel, n its rows below), so
// that no work block grows with the square of the densest part of the
// factor.  Nodes with fewer rows are done in one call.
inline constexpr std::int64_t kUpdatePanel = 256;

// A node of at least this many columns with no rows below it (the dense
// trailing node of an animal model: fixed effects, herd-years and the
// right-hand side) is factorised and swept in its own storage, a panel of
// columns at a time.  Its square work block would hold about twice the
// node's share of the factor, and the node can be most of the factor: the
// factor, its adjoint and that block could then not be resident together.
// Smaller nodes take the square block, whose single BLAS calls are faster.
inline constexpr std::int64_t kInPlaceNode = 4096;

// in_place_node: the node of columns icol1..icol2 with n rows below it is
// worked in its storage (at least `inplace` columns, none below).
inline bool in_place_node(std::int64_t icol1, std::int64_t icol2, std::int64_t n, std::int64_t inplace) {
  return n == 0 && icol2 - icol1 + 1 >= inplace;
}

// node_panel_gather: columns c0..c1-1 (0-based within the node of
// columns icol1..icol2, which has no rows below it) from their rows c0..mm-1
// into p (mm-c0 rows, leading dimension mm-c0), the diagonal times dscale;
// the upper triangle of the top block is set to 0.  Such a column's places
// are exactly the node's later rows, in order.
void node_panel_gather(const Factor& f, std::int64_t icol1, std::int64_t icol2, std::int64_t c0, std::int64_t c1,
                       double dscale, double* p);
// node_panel_scatter: the reverse for the lower part (diagonal and below).
void node_panel_scatter(Factor& f, std::int64_t icol1, std::int64_t icol2, std::int64_t c0, std::int64_t c1,
                        const double* p);

// node_sym_product: acc = alpha * Z * b + beta * acc, Z the symmetric
// matrix on the node's n rows kv[0..n-1] whose lower triangle lies in a
// storage of f's pattern: Z(p,p) = dscale * diag[kv[p]-1], Z(q,p), q > p,
// the value in vals at the place of row kv[q] in column kv[p], 0 where
// there is none; b and acc are n by ncols.  Z is gathered in panels of at
// most `panel` columns into z (n by min(n, panel)); pos takes n offsets.
// With n <= panel it is one dsymm on the whole of Z.  Rows that lead a
// column's run and share its compressed subscripts are placed through one
// merge along the run's last column; other columns are merged on their own.
void node_sym_product(const Factor& f, const double* diag, double dscale, const double* vals, const std::int32_t* kv,
                      std::int64_t n, int ncols, double alpha, const double* b, int ldb, double beta, double* acc,
                      int ldacc, std::int64_t panel, double* z, std::int64_t* pos);

// column_positions: for each of the ascending rows rows[0..nrows-1], its
// 0-based offset in xspars.data() within column c, or -1 when the pattern
// has no place for it.  One galloping merge along the column's
// subscripts, so a long column costs the log of its length per row.
void column_positions(const Factor& f, std::int64_t c, const std::int32_t* rows, std::int64_t nrows,
                      std::int64_t* pos);

}  // namespace zl

// Supernode partition, supernodal Cholesky factorisation and the numeric
// core of the factorisation driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sparse/factor.h"

namespace zl {

// supernode_partition: partitions the columns of the pattern of f into
// supernodes, scanning from column neqns-1 down to 1 with a node that ends
// at row neqns: a column joins the current node (ending at row e) when its
// first subscripts are exactly the rows from the next one to e, otherwise
// it starts a new node.  Fills part.inode (1 .. neqns+1, allocated when its
// size differs) and part.nnode; part.mmdense is left alone.  Cannot fail.
void supernode_partition(const Factor& f, NodePartition& part);

// node_report_lines: the screen report of a partition: with verbose, one
// line per node size that occurs (size and number of nodes, ascending),
// then "no. of rows =", neqns, " no. of nodes =", nnode.
std::vector<std::string> node_report_lines(const NodePartition& part, std::int64_t neqns, bool verbose);

// dense_block_rows: the trailing dense block of the column route.  With
// denseprop > 0 the rows from the last column (scanning from neqns-1
// down) whose share of non-zero rows below it is under denseprop percent;
// shown = that count limited to maxdense and neqns (the "mm =" line);
// mmdense = shown, or 0 when it is under 10 rows.  denseprop <= 0: both 0.
struct DenseBlockChoice {
  std::int64_t shown = 0;
  std::int64_t mmdense = 0;
};
DenseBlockChoice dense_block_rows(const Factor& f, double denseprop, std::int64_t maxdense);

// xjgsfct_nodes: overwrites the matrix in f.dia / f.xspars with its
// Cholesky factor, node by node, right-looking: each node's diagonal block
// is factorised by dpotrf, its panel solved by dtrsm, its update formed by
// dsyrk and dgemm in panels of `panel` columns and subtracted from the
// later columns at their places.  Work blocks are kept in f.part.work.
// The partition is made afresh from the pattern (f.part).  Nothing
// survives the call: f.ttt2 is released if it was held.  A block that
// dpotrf rejects gives Dpotrf with the code (the order of the
// failing minor within the node's block); the storage is then partly
// modified.  A node of at least `inplace` columns with no rows below it
// (in_place_node) is factorised in its storage by panels of `panel`
// columns instead, with work blocks of its rows by the panel.
// With a phase name, a long factorisation shows its progress under it
// (PhaseProgress: at most a line every few seconds).
FactResult xjgsfct_nodes(Factor& f, std::int64_t panel = kUpdatePanel, std::int64_t inplace = kInPlaceNode,
                         const char* phase = nullptr);

struct FactSettings {
  bool supernode = true;     // supernodal kernel, else the column kernel
  double denseprop = 0.0;    // density threshold of the trailing block (%)
  std::int64_t maxdense = 10000;
  double zero = 1e-8;        // pivot tolerance and threshold of detc (log_det_equations)
  KernelTalk talk;
};

// log_det_equations: log|C| of the factor L in f, 2 * sum of ln L(i,i) over
// the rows of the equations (i < neqns) whose diagonal is above zero on
// their own scale: L(i,i) > zero * sqrt(min(1, c(i,i))), c(i,i) the row's
// diagonal in the matrix L L'.  A row below that is dependent on earlier
// ones (a pivot of rounding size: L(i,i)^2 not above 1e-16 of c(i,i)) and
// adds nothing.  Relative below 1: a matrix whose elements are all small
// (the mixed model equations of a residual variance of 1e18 hold 1e-18 for
// each record) keeps every row, while at unit scale and above the rule is
// zero as it stands.  c is formed, by one pass over the factor, only
// where some L(i,i) is not above zero itself.
double log_det_equations(const Factor& f, double zero);

// factorise_mmm_core: factorises the augmented matrix in f by the chosen
// kernel (the column route takes its dense block from dense_block_rows of
// the current pattern, kept in f.part.mmdense; the supernodal route sets
// f.part.mmdense to the size of node 1 when denseprop > 0) and forms
//   detc = log_det_equations(f, zero),
//   ypy  = dia(neqns)^2.
// On a failed kernel its status comes back and detc and ypy keep their
// values; a rejected pivot (Pivot) is an invalid point unless the
// caller requires a positive definite matrix.  The kernel's screen lines
// (column route) come back in the result, on success as well.
FactResult factorise_mmm_core(Factor& f, const FactSettings& s, double& detc, double& ypy);

}  // namespace zl

// Factor storage of the augmented mixed model matrix: the pattern of the
// Cholesky factor L fixed by the symbolic factorisation, and the values the
// assembly, the factorisation and the sparse inverse write over it.
//
// Rows are positions in the fill-reducing order, 1..nsrow; row nsrow is the
// right-hand-side row.  Column j of L owns the places ixvec1(j) ..
// ixvec1(j+1)-1 of xspars; the row of place ixvec1(j)+t is
// ixsub(ixvec2(j)+t), ascending and all above j.  Positions are 64-bit,
// row numbers 32-bit.  The diagonal is apart in dia.
#pragma once

#include <cstdint>
#include <vector>

#include "state/arrays.h"

namespace zl {

// Supernode partition and trailing dense block of one pattern of L.  Node
// k covers columns inode(k+1)+1 .. inode(k); inode(1) = nsrow, so node 1
// holds the right-hand-side row, and inode(nnode+1) = 0.  Every column of
// a node holds every row of the node below its diagonal.  Both are
// functions of the pattern: the kernels recompute them from the pattern
// they are given, so a re-ordered pattern never meets a stale partition.
struct NodePartition {
  Arr1<std::int32_t> inode;
  std::int32_t nnode = 0;
  // Trailing rows nsrow-mmdense+1 .. nsrow treated as one dense block by
  // the column factorisation; 0 means none.
  std::int32_t mmdense = 0;

  // Work blocks of the node kernels (factorisation, sparse inverse,
  // derivative sweep): grown to the largest node of the pattern by the
  // first kernel that needs them and kept, so that later evaluations
  // neither allocate nor clear them; a grown block is not cleared either
  // (each kernel writes what it reads).
  struct NodeWork {
    WorkBlock<double> t, g, s21, f21, s22;
    WorkBlock<std::int64_t> pos;
  };
  NodeWork work;
};

// What a factor's storage holds (see sparse/heldfactor.h, the only writer).
enum class FactorState : std::uint8_t {
  Empty,       // nothing yet: new, or released for a new pattern
  Assembled,   // the matrix
  Factorised,  // its Cholesky factor
  Inverted,    // elements of the inverse within the pattern
  Spent,       // nothing usable: overwritten by another use, or a failed kernel
};

// The state of a factor's storage with the two terms of the likelihood its
// factorisation gave, kept beside it so that a reuse of the factor reuses
// its own terms.  The sparse route's factor and the dense route's packed
// factor hold one each.
struct FactorHold {
  FactorState state = FactorState::Empty;
  double logdet = 0.0;  // log|C| of the factorisation held
  double ypy = 0.0;     // y'Py of the factorisation held
};

// The record is also the partition of its own pattern (sparse.inode,
// sparse.nnode, sparse.mmdense), so that the kernels' factor view can
// refer to it directly.
struct Sparse : NodePartition {
  // ---- pattern (symbolic factorisation) ------------------------------------
  Arr1<std::int64_t> ixvec1;   // 1..nsrow+1: column pointers into xspars
  Arr1<std::int64_t> ixvec2;   // 1..nsrow+1: subscript pointers into ixsub
  Arr1<std::int32_t> ixsub;    // 1..maxsub: row subscripts, shared between columns
  std::int64_t maxlnz = 0;     // off-diagonal places of L, the length of xspars
  std::int64_t maxsub = 0;     // length of ixsub in use

  // ---- values (assembly, factorisation, inverse) ----------------------------
  Arr1<double> xspars;         // 1..maxlnz: off-diagonal values by columns
  Arr1<double> dia;            // 1..nsrow: diagonal; dia(nsrow) = y'R^-1 y after assembly
  Arr1<double> xrhs;           // 1..nsrow: right-hand side, gathered during the record loop
  Arr2<double> xhx;            // lim1 x lim1: covariable cross-products, upper triangle
  Arr1<double> fdia;           // 1..nsrow: adjoint diagonal of the derivative sweep
  Arr1<double> foff;           // 1..maxlnz: adjoint off-diagonals of the derivative sweep
  // The data part (records only) of the matrix under PX-EM without reduced
  // rank: arrays of its own, so that a derivative sweep between EM rounds
  // cannot overwrite it.  Allocated by pxem_setup, refilled by every build.
  Arr1<double> pxdia;          // 1..nsrow
  Arr1<double> pxoff;          // 1..maxlnz

  // ---- supernodes and the trailing dense block ------------------------------
  // (inode, nnode, mmdense: the partition above)
  double denseprop = 0.0;      // density threshold of the trailing dense block (%)
  int maxdense = 10000;        // largest trailing dense block of the column route
  // The column route's trailing dense block (rows and columns nsrow-mmdense+1
  // .. nsrow, L in the lower triangle) after a factorisation; released by a
  // supernodal factorisation and by the sweeps that spend it.
  Arr2<double> ttt2;

  // ---- structure builder ------------------------------------------------------
  // (row, 1): row has an element in the right-hand-side row; (j, d), d >= 2:
  // the d-th dense row has an element in column j.  Lives within one build.
  Arr2<char> llxrhs;

  // ---- what the values hold ------------------------------------------------------
  FactorHold held;
};

inline Sparse sparse;

}  // namespace zl

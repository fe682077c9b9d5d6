// Non-zero structure of the augmented mixed model matrix: the graph with
// one vertex per row of the full-rank system and an edge for every pair of
// rows whose element the assembly can make non-zero, from the recoded data
// (subject by subject), the relationship and general inverses of the random
// effects, the dense rows and the right-hand-side row; and its cache file
// "adjacency.bin".
//
// Reads numbers, mmequations, orders.jeq, mudmap, levels, model, options,
// residualvars, randomvars.sigs (reduced rank), pedigreelist,
// geneticgroups, denseadjac and the recoded data; writes linked_list (the graph) and "adjacency.bin".  Stops the run
// when the store is full or a file cannot be read.
#pragma once

#include <cstdint>
#include <string>

#include "io/binfile.h"

namespace zl {

struct CovPoint;

// Kind codes of the reusable files of the ordering set-up, written with the
// fingerprint into their first record.
enum CacheKind : std::int32_t { kCacheAdjacency = 11, kCacheOrder = 12, kCacheSymbfact = 13 };

// structure_fingerprint: 128-bit digest of what the structure is built
// from: the subjects' equation lists of the set-up numbering
// ("recoded2.bin"), the first record of each relationship-inverse file in
// use (its kind and pedigree checksum), each general-inverse file, and the
// model settings the builder reads (covariance options, diagonal and
// identity flags, ranks of fit, a reduced-rank analysis, the PEQ effect,
// the repeated-records option, the residual zero pattern, the dense fixed
// effect).  The flags of a call are not part of it.  Computed once per run
// and kept.
io::Digest structure_fingerprint();
// forget_fingerprint: the next call computes it again (after a redo, and
// between tests); the structure kept for a second use is dropped too.
void forget_fingerprint();
// forget_kept_structure: drops the structure that a build writing
// "adjacency.bin" keeps in memory, so that the next build with reuse takes
// it from there instead of reading the file back (the ordering stage
// drops it when it ends).
void forget_kept_structure();

// put_fingerprint / take_fingerprint: the kind code and the digest as the
// last five items of a record; take is true when both match.
void put_fingerprint(io::BinWriter& w, std::int32_t kind, const io::Digest& ck);
bool take_fingerprint(io::BinReader& r, std::int32_t kind, const io::Digest& ck);

// adjacency: builds the structure into linked_list (see Part notes in the
// source): ifirst(1..nsrow+1) and ivcol hold full symmetric neighbour
// lists, ascending, without the diagonal; nrczhz is the number of distinct
// off-diagonal pairs; ivcol has at least 2*(nsrow+nrczhz) entries.
//   mzhz         capacity of the element store
//   truecov_res  the residual coupling from the residual covariances
//   truecov_ran  diagonal and reduced-rank random-effect structures taken
//                into account
//   add_rhs      the right-hand-side row (row nsrow) is appended
//   werbose      element counts after each source
//   reuse        "adjacency.bin" may be read
void adjacency(std::int32_t neqns, std::int64_t mzhz, bool truecov_res, bool truecov_ran, bool add_rhs, bool werbose,
               bool reuse);

// find_adjacency: reads "adjacency.bin" when it exists and belongs to this
// model (found true); enlarges the column store first when the file holds
// more elements than it can take.
void find_adjacency(bool add_rhs, bool& found);

// write_adjacency: writes the chain form of the structure built (and drops
// the structure kept from an earlier one); compressed: linked_list holds
// it in compressed rows 1..nsrow, written as chains of one run each.
void write_adjacency(bool compressed = false);

// The structure of a fresh build without the right-hand side, kept for
// the second build of the same ordering stage: keep_structure_header takes
// the header items, fingerprint and right-hand-side flags of the
// "adjacency.bin" just written; keep_structure_rows then the compressed
// rows 1..nrows of linked_list.  take_kept_structure puts it back into
// linked_list and sparse.llxrhs (compressed, nrczhz set, ivcol at least
// as long as the file's reading makes it) where find_adjacency would take
// the file, and is false otherwise.
void keep_structure_header();
void keep_structure_rows(std::int32_t nrows);
bool take_kept_structure(bool add_rhs);

// structure_inverses: randomvars.sigs and detran (allocated when needed)
// at the point pt (PointScope::Random or wider), without derivatives: the
// multipliers of reduced-rank effects that the data pass reads.  The
// driver forms them before eqnorders; an evaluation that re-orders has
// formed those of its own point.  Stops with "all sigs" when they cannot
// be allocated, with "RE-inv adjac" for an invalid point.
void structure_inverses(const CovPoint& pt);

// data2adjac: the data pass.  rinv_structure: the residual coupling
// pattern (ddiagonal: observations of a subject are not coupled).  Under
// options.principal the data pass reads randomvars.sigs as formed (an
// internal fault when they are not).
void data2adjac(bool truecov_res, bool werbose, int nxrhs);
void rinv_structure(bool truecov_res, bool& ddiagonal, bool& getrinv);

// covar2adjac: the blocks of random effect irand into the chains of
// linked_list (not a general inverse of one coefficient a level: an
// internal fault); add_nrmblox: the elements of one block (level ii, level
// jj) of it.
void covar2adjac(bool truecov_ran, int irand);
// gin_pairwise: random effect irand has a general inverse and one
// coefficient a level, so that its elements are pairs of rows.
bool gin_pairwise(int irand);
// gin2adjac: the elements of such an effect merged into the compressed
// rows 1..nsrow of linked_list (ll_merge_pairs), the column store grown
// at once to what the full lists with a right-hand-side row need.  Stops
// with "lnk nrmblox" when the store's capacity is passed.
void gin2adjac(int irand);
void add_nrmblox(int irand, std::int32_t ii, std::int32_t jj, int kfit, bool ddiagonal);
// add_semiblox: element (ii, jj) of the covariance structure of B-spline
// ispl, between the levels of every (covariable, trait) pair carrying it.
void add_semiblox(std::int32_t ii, std::int32_t jj, int ispl);

// set_dense_nos: numbers the rows of the dense fixed effect (nxrhs grows
// by their number).
void set_dense_nos(std::int32_t nsrow, int& nxrhs);

// adjac2full: the compressed lower triangle into full symmetric lists, in
// place.
void adjac2full(std::int32_t nsrow);

}  // namespace zl

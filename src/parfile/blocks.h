// The block readers of the parameter file.  Each works on the one reader
// it is handed, entered with its opening line current, and reports errors
// through the reader's error report (or its own messages) by ending the run.
#pragma once

#include <string_view>
#include <vector>

#include "parfile/parreader.h"

namespace zl::parfile {

// Resets made before the file is opened.
void readpar_init(ParReader& r);

// ANALYSIS, DATA and PEDIGREE lines (datalines.cpp).
void analysis_line(ParReader& r);
void data_line(ParReader& r);
void pedigree_line(ParReader& r);
// Trait numbers after the item that ends before column r.i2: r.itrvec and
// r.ntr; all traits when none follows.
void get_traitnos(ParReader& r);
// The renumbering item "o"->n at r.i1..r.i2-1; returns the analysis trait n.
int get_iqnew(ParReader& r);
[[noreturn]] void iqnew_wrong(ParReader& r);

// MODEL block (modelblock.cpp).
void model_block(ParReader& r);
void check_nrmopt(ParReader& r);
void alloc_kkfit(ParReader& r);

// VARIANCE blocks (varblocks.cpp).
void var_block(ParReader& r);
void check_rename(ParReader& r);
void get_merrvars(ParReader& r);
// readcov_err: value ij of the ll values of matrix kk (of order mm) cannot
// be read; why, when given, is a line saying what stands in its place.
[[noreturn]] void readcov_err(int ij, int kk, int ll, int mm, std::string_view why = {});
// values_beyond: for the current line, at the top level right after a
// VARIANCE block, that holds no keyword.  A line of values there means
// that the block holds more values than its matrix takes (most often a
// full matrix where the upper triangle stands): the run stops naming the
// block, the line and what the block takes.  Any other line returns.
void values_beyond(ParReader& r);
// Number of the covariance matrix named name: 0 for the residual (any name
// beginning with ERR or RES, in any case), else the first random-effect
// matrix 1..krand of that name; -1 when there is none.
int matrix_no(std::string_view name);

// ZEROUT, PSEUDOFIX, SE+ and FIXVAR blocks (extrablocks.cpp).
void zerout_block(ParReader& r);
void pseudofix_block(ParReader& r);
void seplus_block(ParReader& r);
void fixvar_block(ParReader& r);

// free_reals: the first k free-format numbers of s into v; false when
// fewer can be read or an item before them is no number (penalty.cpp; the
// tuning factors of the SPECIAL and POOL blocks).
bool free_reals(std::string_view s, std::vector<double>& v, std::size_t k);

// SPECIAL block (special.cpp) and its options (penalty.cpp, specialgroups.cpp).
void special_block(ParReader& r);
int cov_count();
void tuning_factors(ParReader& r);
// check_caneig_matrices: once the whole file is read, PENALTY CANEIG in its
// canonical form with a diagonal matrix (DIA) among the two it decomposes
// stops the run, naming the matrix and what to write instead.
void check_caneig_matrices();
void social_option(ParReader& r);
void gengroups_option(ParReader& r);
void ggroup_option(ParReader& r);
void qtleff_option(ParReader& r);

// POOL block (poolopts.cpp).
void get_poolopts(ParReader& r);
// One line of the POOL block in a pooling run; first_line says that it is
// the first line inside the block (where MINPAR must stand).
void pool_option(ParReader& r, bool first_line);

}  // namespace zl::parfile

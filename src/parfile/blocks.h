// The block readers of the parameter file.  Each works on the one reader
// it is handed, entered with its opening line current, and reports errors
// through the reader's error report (or its own messages) by ending the run.
#pragma once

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

// POOL block frame (poolopts.cpp).
void get_poolopts(ParReader& r);
// One line of the POOL block in a pooling run.
void pool_option(ParReader& r);

}  // namespace zl::parfile

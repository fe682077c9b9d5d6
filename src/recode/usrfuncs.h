// User-defined basis functions of covariables: for each covariable name
// with the basis "USR" a table of k functions at every distinct integer
// code of the covariable, read from "<name>_USR<k>.baf".
#pragma once

#include <cstdint>
#include <string>

#include "io/textin.h"

namespace zl {

// setup_usrfuncs (stage): reads the table of every user function into
// usrfuncs.  k is the largest order given for the name over all traits;
// row r of the file belongs to the r-th smallest code of the covariable
// over every trait that uses the name.  Reads model, mudmap and the value
// lists of covmeans.  Stops (message writer) on a name with two basis
// codes, a file that cannot be opened and a row that cannot be read.
// mreg is not used.
void setup_usrfuncs(int mreg);

// usrf_runno: the row of covariable icov of trait iq for the code ii; an
// absent code stops the run with "bspl code not found".
int usrf_runno(std::int32_t ii, int icov, int iq);

// baf_order: the order of fit as it stands in a basis file name, one digit
// up to 9, otherwise all its digits.
std::string baf_order(int k);

// read_basis_row: k reals from input unit iun into v[0..k-1], starting on a
// new line and going on over line ends; the rest of the last line is
// passed over.  Eof when the file ends first, Error for an item that is
// not a number.
LineRead read_basis_row(int iun, int k, double* v);

}  // namespace zl

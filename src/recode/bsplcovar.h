// Covariance structures of the random coefficients of penalised B-spline
// covariables, one small binary file per B-spline: a first record with the
// log determinant, then one record (i, j, value) per non-zero element of
// the upper triangle in row order, up to the end of the file.
#pragma once

#include <string>
#include <vector>

namespace zl {

namespace io {
class BinReader;
}

// semip88_name: "bsplcovar", the 3-character option, the B-spline number
// with at least two digits, ".bin" (B-spline 1 with "DD2":
// "bsplcovarDD201.bin").
std::string semip88_name(const std::string& covopt, int s);

// bspline_covstruc: builds the n by n structure of option covopt ("DD1",
// "DD2", "DD3" difference penalties, "DUR" tridiagonal, "CAN" inverted
// linear decay; any other option a zero matrix) for B-spline s and writes
// its file.  knots is not used.  Stops (message writer) when "DD2" has
// fewer than 3 or "DD3" fewer than 4 coefficients, and when the file
// cannot be written.  Returns the rank of the matrix written.
int bspline_covstruc(const std::string& covopt, int s, int n, const std::vector<double>& knots);

// open_semip88: opens the file of B-spline s (option from splines.bsplcov)
// on in and reads its first record into x; in is then at the first element
// record.  False when the file is missing or its first record is bad.
bool open_semip88(int s, double& x, io::BinReader& in);

}  // namespace zl

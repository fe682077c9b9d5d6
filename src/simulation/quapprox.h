// Quadratic approximation of a profile likelihood: a parabola through the
// best of the points in "LogL4Quapprox.dat" and its best neighbour on
// either side gives a new value of a factor fixed in the parameter file
// (dosage compensation after "+SEX", or the dilution of social effects).
#pragma once

#include <string>

namespace zl {

// quad_approx (stage, the whole run): reads the points, reports the vertex
// of the parabola with an approximate standard error and writes
// "zlmnew.par", the parameter file with the new factor.
// Reads:  filenames.quapproxfile, filenames.parfile, pedigreelist.dosage,
//         options.socialint, socialeffects.i2soc and dilmode.
// Stops:  a missing points file, a line that is not blank and not a point
//         (naming the file and the line), no point ("no points"), no point
//         on one side of the best, and three points on a straight line
//         ("QUAPPROX: approximation failed"; no "zlmnew.par" is written).
void quad_approx();

// quapprox: abscissa of the vertex of the parabola through (z[i], f[i]);
// false (vertex 0) when the points lie on a straight line.
bool quapprox(const double z[3], const double f[3], double& vertex);
// quapprse: 1/sqrt(2|t|), t the coefficient of the quadratic term; false
// (0) when it cannot be formed.
bool quapprse(const double z[3], const double f[3], double& se);

// rewrite_ped_line: the PEDIGREE line with the number after "+SEX" (in any
// case) replaced by factor (10 columns, 6 decimals, left-adjusted), its
// sign and the rest of the line kept; the line as it was without one.
std::string rewrite_ped_line(const std::string& line, double factor);

}  // namespace zl

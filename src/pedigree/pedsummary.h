// The relationship-inverse part of the pedigree summary
// ("SumPedigree.out"): inbreeding statistics and the elements and log
// determinant of every inverse.
#pragma once

#include <string>

namespace zl {

// sum_write: one line of the pedigree summary; a caller without the
// summary open (unit kSumPedigree) gets it on the screen instead of a
// failure.  Count lines are laid out by pedfile::sum_line.
void sum_write(const std::string& s);

// inbr_summry: number of inbred animals and average inbreeding of matrix
// jj to the summary (and with verbose to the screen).
void inbr_summry(int jj, int nan, bool predef);

// inverse_summary: the covariance option, number of elements and log
// determinant of the inverse of random effect irand.
void inverse_summary(int irand);

}  // namespace zl

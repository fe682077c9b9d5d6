// The relationship-inverse part of the pedigree summary
// ("SumPedigree.out"): inbreeding statistics and the elements and log
// determinant of every inverse.
#pragma once

#include <string>

namespace zl {

// open_pedigree_summary: "SumPedigree.out" open on its unit for the next
// lines.  The first stage of a run to write to it makes it anew with the
// framed header and the run's files; the later stages append.  So the file
// holds the summary of the last run alone, whether it began with the
// pedigree or, without one, with the inverses of its random effects.
// Reads filenames.sumpedfile; writes pedigreelist.sumbegun.
void open_pedigree_summary();

// sum_write: one line of the pedigree summary; a caller without the
// summary open (unit kSumPedigree) gets it on the screen instead of a
// failure.  Count lines are laid out by pedfile::sum_line.
void sum_write(const std::string& s);

// inbr_summry: number of inbred animals and average inbreeding of matrix
// jj to the summary (and with verbose to the screen).
void inbr_summry(int jj, int nan, bool predef);

// inverse_summary: the covariance option, number of elements and log
// determinant of random effect irand's matrix: of the matrix itself, not
// of its inverse, for a relationship matrix built from the pedigree (ln|A|)
// and for a general inverse file (ln|G|, the negative of its first line)
// alike; 0 for the other effects.
void inverse_summary(int irand);

}  // namespace zl

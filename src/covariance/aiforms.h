// The forms of the covariance matrices that "AvInfoParms" records after
// its elements: for each matrix its form, its log-diagonal flag and its
// pivot order, which say what each parameter of the file's information
// matrix is.  A later run reads them instead of taking its own, which may
// pivot differently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/estimates_record.h"

namespace zl {

struct AiForms {
  std::vector<ParForm> form;            // 0..krand
  std::vector<int> logs;                // 0..krand: log diagonals
  std::vector<std::vector<int>> order;  // 0..krand: the trait of each pivot position, one block per residual step
};

// parse_form_line: the head of a form line (the form in columns 1-8, the
// log-diagonal flag as T or F, also as .TRUE. or .F.) and its pivot
// entries, at most want of them, appended to order.  A tab counts as a
// blank.  False when the head is no form and flag or an entry is no
// integer.
bool parse_form_line(std::string_view line, int want, ParForm& form, bool& logs, std::vector<int>& order);

// read_ai_forms: the form lines of matrices 0..krand from input unit iun,
// positioned at the first of them, each with nval pivot entries (40 to a
// line, more on the lines that follow); false when one is missing or not
// readable.
bool read_ai_forms(int iun, int krand, int nval, AiForms& f);

// pivot_order_sound: order[0..kk-1] holds every row 1..kk of a matrix of
// order kk once, as a pivot order of an analysis does; a damaged file's
// would address rows the matrix does not have.
bool pivot_order_sound(const int* order, int kk);

// ai_matrix_label: matrix m as a message names it: "the residual matrix",
// or "the matrix of" and the random effect's name in quotes.
std::string ai_matrix_label(int m);

// same_forms: f holds the forms, log-diagonal flags and first nval pivot
// entries of estimates (para_form, logdiagonals, index) for matrices
// 0..krand.
bool same_forms(const AiForms& f, int krand, int nval);

// factor_elements: the parameters of the half-stored covariance matrix
// half (order kk) as the factor elements of rank kr in the pivot order
// order (order[r] the trait of pivot position r + 1): for each column i =
// 1..kr the rows j = i..kk (only j = i when diagonal), the diagonal as its
// logarithm with logs.  False when a pivot is not positive: the matrix has
// no such factor.
bool factor_elements(const double* half, int kk, int kr, bool diagonal, const int* order, bool logs,
                     std::vector<double>& out);

// ---- what ties the AI files to the best point ----------------------------
// The AI files of an iterate are written after "BestPoint", so a run
// stopped between the two leaves the files of the iterate before beside
// the new point, whose log L may differ from theirs in the last digits
// only.  So "AvInfoParms", written after "AvInfoCovs", ends with a line
// holding the stamp "point=" and the checksum of the point of the best
// point file both were written beside (bestpoint_checksum), in 16
// hexadecimal digits: past the lines that readers of the layouts take.
// Files written without one are tied by their log L alone.

// What the last line of "AvInfoParms" says of its point.
struct AiStamp {
  bool present = false;   // a stamp line, or a last line no file holds
  bool readable = false;  // ... the stamp exactly as written, its value in sum
  std::uint64_t sum = 0;
};

// point_stamp: the line "point=" and sum in 16 lower-case hexadecimal
// digits.
std::string point_stamp(std::uint64_t sum);
// ai_file_stamp: the stamp of the file name, read from its end.  A last
// line exactly as point_stamp writes it (after the lines of the file) is
// a readable stamp; a last line of the file's own (a form line, numbers)
// is none, as in a file of an earlier version; any other last line, or a
// stamp after a line that is neither, is a stamp changed since it was
// written: present and not readable, which ties the file to no point.
// None when the file cannot be read.
AiStamp ai_file_stamp(const std::string& name);

// The one rule by which every reader takes the AI files for the point of
// the best point file.
enum class AiTie {
  Same,        // the files belong to the point
  OtherLogL,   // their log L is not that of the point
  OtherPoint,  // their stamp is not that of the point
};

// ai_tie: an AI file of log L file_logl, with the stamp of its pair,
// against the best point of log L best_logl and checksum best_sum
// (have_sum: it could be formed).  The log L agree when they differ by no
// more than the rounding of the ten significant digits an AI file holds;
// a stamp, where there is one, must be that of the point.
AiTie ai_tie(double file_logl, const AiStamp& stamp, double best_logl, bool have_sum, std::uint64_t best_sum);

// ai_tie_lines: lines first.. of the message buffer errl saying why the
// AI file name (tie not Same) is not taken for the point of best, the best
// point file, with stamps the file whose last line holds the stamp, and
// what writes a pair anew; returns the last line filled.
int ai_tie_lines(AiTie tie, const std::string& name, const std::string& best, const std::string& stamps, int first);

}  // namespace zl

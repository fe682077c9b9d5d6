// The best point file: the covariance matrices of the highest log
// likelihood so far, for continuation runs and the tools that start from
// it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "covariance/aiforms.h"
#include "covariance/randomholds.h"
#include "state/arrays.h"

namespace zl {

// The forms a best point file records after its matrices, one line per
// matrix 0..krand that begins with "#form": the form of its parameters,
// its log-diagonal flag and its pivot order, as in "AvInfoParms" (all
// entries on the one line).  They say what the parameters of the run that
// wrote the point were, so that a continuation takes the same ones and
// shows at the point the gradient norm that run shows there.  A line
// beginning with "#" holds no value of the point: the readers of the
// matrices (and the checksum of the point) pass over it.
struct PointForms {
  bool present = false;  // the file records forms that fit this model
  bool pooled = false;   // a pooled point: it records none, as no analysis of data wrote it
  AiForms forms;
};

// Name of the best point file written for iround: 0 "BestPoint", -1
// "LogLikeOnly", -2 "PoolBestPoint", 1..999 "BestPoint" and the three-digit
// round; "" (nothing is written) for any other value.
std::string bestpoint_name(int iround);

// Appends one value of a best point file (ES24.16, a blank kept before
// it), as "BestPoint" and every copy of its records write it.
void put_point_value(std::string& line, double v);

// writebestpoint: turns estimates.parbest into covariance matrices (left in
// model.cov) and writes them, with the best log likelihood, to the file
// named by iround, and after them the forms of the point (PointForms) and
// the counts of the data that shape the list of components
// (point_data_lines; neither in "PoolBestPoint", iround -2).  Record 1 of a penalised analysis also
// holds the tuning factor and, last, the model's own log L at the point
// (penalties.xlike_unpen; the first value is the penalised log L).  iun > 0: record 1 reduced to log L and the number of
// parameters and the matrices also go to the open unit iun; iun < 0: the
// matrices only to unit -iun (no forms to either).  A file that cannot be opened or written
// throws io::WriteFailed, the earlier file of that name kept.
void writebestpoint(int iround, int iun);

// best_point_on_file: "BestPoint" holds a point the analysis in hand may
// go back to: its best point (estimates.has_best, written there by the
// likelihood's take_as_best), or before it has one the point a
// continuation started from (runresults.start_from_best).  Otherwise the
// file holds another analysis's point (an earlier factor of a penalised
// series, an earlier run) with that analysis's log L.
bool best_point_on_file();

// point_covariances: the covariance matrices of the point pvec (the
// parameters of the forms and pivot orders in force) into model.cov, as
// writebestpoint puts those of estimates.parbest there: the residual with
// its held zeros restored, a factor's matrix as its product.  A matrix
// the back transform finds invalid is left as that leaves it.
void point_covariances(Arr1<double>& pvec);

// readbestpoint: reads the best point into model.cov and pvec (the
// components in the order of the list, list_matrices: the PEQ effect, with
// its elements of traits with repeated records, right after the residual,
// while the file holds the matrices in model order).  iun > 0: opens "BestPoint" on input unit iun
// and reads record 1; iun < 0: reads the matrix records only, from input
// unit -iun that the caller has positioned.  option asks for the message of
// a good read.  Only a complete good read changes anything: model.cov,
// pvec, xlike and estimates.xbest (with iun < 0 both log likelihoods
// become -1e36), never estimates.has_best: a point read is none the
// analysis in hand evaluated; in a penalised analysis the model's own log L of record 1,
// when it has one, goes to penalties.xlike_unpen (penalties.unpen_read
// says whether it had), and in the results of a stored point (--best) of
// a penalised analysis its tuning factor (0 when it has none) goes to
// penalties.ptune.  A pooled point (record 1 ends in 0 equations, as
// "PoolBestPoint" does) leaves estimates.xbest at -1e36 in a run that
// evaluates log L (not --best): its log L is the pooling's, not one of
// the data, and the message of a good read says so.  A mismatch in the
// number of parameters, or (iun > 0) a file that is absent, is reported
// and returns false, as is a read error of the caller's file (iun < 0).
// Stops: "BestPoint" there but not readable (a value that is no number,
// a record cut short, values after the last matrix: the file changed or
// damaged), naming the file and the line, whatever the route; in a
// sampling run also an absent file.
// forms (iun > 0, a good read): the forms the file records after its
// matrices; present false when it records none (a file of an earlier
// version) or they do not fit this model (a line missing, a form or pivot
// order that is none of these matrices).
// source (iun < 0): the name of the caller's file, for the messages that
// name its lines.
bool readbestpoint(int iun, Arr1<double>& pvec, double& xlike, bool option, PointForms* forms = nullptr,
                   const std::string& source = "");

// bestpoint_in_forms: the best point file name records after its
// matrices the forms now in force (estimates para_form, logdiagonals and
// index of every matrix), those in which its parameters, as
// estimates.parbest holds them, are read.  False where it records others
// (a restart chose pivot orders anew after the point was written), none,
// or cannot be read.
bool bestpoint_in_forms(const std::string& name);

// point_change: how the point to be evaluated (model.cov, the matrices of
// its parameter vector as point_covariances leaves them) departs from the
// matrices of a stored point as read (read, laid out as model.cov): ""
// where it departs by rounding only (no element more than 1e-10 of the
// geometric mean of its two variances as read), otherwise the element
// that changed most, as "  changed: NAME was -> now".  A run that
// evaluates a stored point must say so when the point it evaluates is
// another (a pivot below the floor of every factor, a covariance this
// run holds at zero).
std::string point_change(const Arr2<double>& read);

// bestpoint_held: the covariances of random effects that the analysis
// which wrote the best point file name held at zero for want of
// information, as its "#held" lines record them ("#held COVS A 1 2", one
// a line, after the forms); none for a file without such lines or that
// cannot be read.  A line naming no covariance of this model is passed
// over.
std::vector<HeldCov> bestpoint_held(const std::string& name);

// bestpoint_checksum: the checksum of the point in the best point file
// name: every value after its first line (the covariance matrices), as
// read, in order, passing over the lines that begin with "#" (the forms
// of the parameters, which are no part of the point); the AI files
// written beside the file carry it.  False when the file cannot be read or
// holds an item that is no number.
bool bestpoint_checksum(const std::string& name, std::uint64_t& sum);

}  // namespace zl

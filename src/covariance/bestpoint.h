// The best point file: the covariance matrices of the highest log
// likelihood so far, for continuation runs and the tools that start from
// it.
#pragma once

#include <cstdint>
#include <string>

#include "state/arrays.h"

namespace zl {

// Name of the best point file written for iround: 0 "BestPoint", -1
// "LogLikeOnly", -2 "PoolBestPoint", 1..999 "BestPoint" and the three-digit
// round; "" (nothing is written) for any other value.
std::string bestpoint_name(int iround);

// writebestpoint: turns estimates.parbest into covariance matrices (left in
// model.cov) and writes them, with the best log likelihood, to the file
// named by iround.  Record 1 of a penalised analysis also holds the tuning
// factor and, last, the model's own log L at the point
// (penalties.xlike_unpen; the first value is the penalised log L).  iun > 0: record 1 reduced to log L and the number of
// parameters and the matrices also go to the open unit iun; iun < 0: the
// matrices only to unit -iun.  A file that cannot be opened or written
// throws io::WriteFailed, the earlier file of that name kept.
void writebestpoint(int iround, int iun);

// readbestpoint: reads the best point into model.cov and pvec (the
// components in list order).  iun > 0: opens "BestPoint" on input unit iun
// and reads record 1; iun < 0: reads the matrix records only, from input
// unit -iun that the caller has positioned.  option asks for the message of
// a good read.  Only a complete good read changes anything: model.cov,
// pvec, xlike and estimates.xbest (with iun < 0 both log likelihoods
// become -1e36); in a penalised analysis the model's own log L of record 1,
// when it has one, goes to penalties.xlike_unpen (penalties.unpen_read
// says whether it had).  A pooled point (record 1 ends in 0 equations, as
// "PoolBestPoint" does) leaves estimates.xbest at -1e36 in a run that
// evaluates log L (not --best): its log L is the pooling's, not one of
// the data, and the message of a good read says so.  A mismatch in the number of parameters or a read error
// is reported and returns false; in a sampling run a read error stops.
bool readbestpoint(int iun, Arr1<double>& pvec, double& xlike, bool option);

// bestpoint_checksum: the checksum of the point in the best point file
// name: every value after its first line (the covariance matrices), as
// read, in order; the AI files written beside the file carry it.  False
// when the file cannot be read or holds an item that is no number.
bool bestpoint_checksum(const std::string& name, std::uint64_t& sum);

}  // namespace zl

// Weighted records: the per-subject rescaling of the residual inverse or
// of the design by the records' weights, with the log determinant of the
// residual scale factors gathered in weightedanal.detwts.
#pragma once

#include <cstdint>
#include <string>

#include "mmm/buildmmm.h"

namespace zl {

struct DataVecs;
struct DdVecs;
struct WeightedAnal;

// The record whose weight stopped the rescaling.
struct WeightReport {
  int iobs = 0;
  double weight = 0.0;
};

// scale_obs: rescales the current subject by the kind of weighting
// (wa.weigh_type): "design" multiplies the multipliers (d1vec too for
// iparm > 0), the covariable values and, with centred observations, adds
// the trait mean back to the observation; "macewt", "sirdam", "covres"
// scale zig by the records' factors T zig T and add their logarithms to
// wa.detwts; "presca" changes nothing.  Returns BadWeight (rep) for a
// weight <= 0 under "macewt" or "covres", InvalidPoint for a "sirdam"
// factor <= 0, NotHandled with text "error mmm_data" for an unknown kind
// and "randreg error covar" for "sirdam" in a random regression.  The
// variances of "macewt" and "sirdam" are the trait rows' of the matrices
// of model.cov (matrix_element: a diagonal matrix's as it holds them).
MmmStatus scale_obs(int iparm, WeightedAnal& wa, DdVecs& dv, DataVecs& d, WeightReport& rep, std::string& text);

// scale_obs_stage: scale_obs on the records weightedanal, ddvecs,
// datavecs of subject isub; a bad weight stops the run naming the subject,
// the record and the weight; an invalid point sets weightedanal.invalid.
void scale_obs_stage(int iparm, std::int64_t isub, WeightReport& rep);

}  // namespace zl

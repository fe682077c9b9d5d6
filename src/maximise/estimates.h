// Estimation driver.
#pragma once

namespace zl {

// get_estimates: maximises the likelihood by the strategy of
// maximise.search_type from the parameter vector of the set-up; leaves the
// estimates in estimates.parvec and the best point, the final AI matrix
// and the solutions' errors.  A random-effect covariance the AI matrix
// shows without information is held at zero from the iterate that shows
// it, or at the end of a search without an AI matrix of its own, whose
// final point's matrix is formed for that (hold_uninformed; not after
// --like1 or a run without a search).  False after a single log L evaluation
// (search type 0), whose point is written to "LogLikeOnly": nothing to
// report, and a caller running a series stops there.
[[nodiscard]] bool get_estimates();

}  // namespace zl

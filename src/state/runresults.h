// What stages found that later stages read: results, not run options (no
// option chooses them; they change as the run goes on).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zl {

struct RunResults {
  bool firstlogl = true;   // no likelihood evaluation completed yet
  bool improved = false;   // the last likelihood evaluation set a new best point
  bool serrors = false;    // sampling errors of the estimates available (AI matrix of the final
                           // point; --readai starts it set, --best unset)
  bool approx_px = false;  // a PX-EM round lacked an element of the inverse and approximated it
  bool redoeqns = false;   // the equations were re-ordered during the run (redo_eqnorders)
  bool start_from_best = false;  // the starting covariance matrices are those of "BestPoint" (a
                                 // continuation that read it), not of the VARIANCE blocks
  // the files the last estimates summary (write_estimates) wrote or added
  // to, each with what it holds, in the order written
  std::vector<std::pair<std::string, std::string>> summary_files;
};

inline RunResults runresults;

}  // namespace zl

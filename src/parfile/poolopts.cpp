// The frame of the POOL block: read in every run, interpreted only in a
// run that pools the estimates of part analyses.
#include "io/fmt.h"
#include "io/units.h"
#include "parfile/blocks.h"
#include "base/zlmroutines.h"
#include "state/options.h"
#include "state/penalties.h"

namespace zl::parfile {

void get_poolopts(ParReader& r) {
  // check inputs
  bool pooling = options.poolcovs;
  if (pooling && upper(r.cols(1, 4)) != "POOL") r.rdpar_err("Invalid descriptor !");

  // set up
  penalties.npenal = 0;
  r.capital = false;
  r.blockmode = true;

  // compute: up to and including the END line.  A missing END would pass
  // over the rest of the file unnoticed, so it is an error in every run.
  for (;;) {
    if (r.get_pline() != 0) r.rdpar_err("POOL block not complete ?");
    if (r.cols(1, 3) == "END") break;
    if (pooling) {
      io::screen(fmt::free(std::string(fmt::trim(r.pline))));
      pool_option(r);
    }
  }

  // check inputs: a pooling file without a model must say it is minimal
  if (!r.model_set && !options.minpar) {
    zlm_stop_lines({fmt::free("Error: Model not set but no \"MINPAR\" option")});
  }
}

// The pooling options are interpreted by the part-analysis subsystem.
void pool_option(ParReader&) { zlm_notyet(); }

}  // namespace zl::parfile

#include "data/data_preproc.h"

#include <string>

#include "base/zlmroutines.h"
#include "data/firstpass.h"
#include "io/fmt.h"
#include "state/model_record.h"
#include "state/datafile.h"
#include "state/numbers.h"
#include "state/options.h"

namespace zl {

namespace firstpass {

void missing_code(int kind, int i, int q, std::int32_t k, std::int32_t largest, std::int32_t first) {
  // set up: the effect, and whose records it is numbered over
  std::string name, over = "no record";
  if (kind == 4 || kind == 6) {
    name = kind == 4 ? model.fixed(i, q) : model.extra(i, q);
    if (numbers.nq > 1) over += " of trait " + std::to_string(q);
  } else if (kind == 5) {
    name = model.krandom(i);
  } else if (model.rrcontrol.allocated() && i >= model.rrcontrol.lo() && i <= model.rrcontrol.hi()) {
    name = model.rrcontrol(i);
  }
  // the records an RRC range leaves out hold no level
  if (options.limit_rrc && one_line_records()) over += " within the RRC range";

  // write
  errl_set(1, fmt::free("Pre-processed data (--dpproc): code " + std::to_string(k) + " of " + fmt::quoted_trimmed(name) +
                        " stands in " + over));
  errl_set(2, fmt::free("   ... its codes are its levels: each number from", first, "to its largest code,", largest,
                        ", stands for a level with records"));
  errl_set(3, fmt::free(kind == 4 || kind == 6
                            ? "   ... number its levels 1, 2, 3, ... without a gap, over the records of each trait"
                            : "   ... number its levels 1, 2, 3, ... without a gap, over the records of all traits"));
  write_errlines(1, 3, true);
  throw Stop{1, ""};  // not reached
}

}  // namespace firstpass

// The running numbers are the levels themselves, so nothing is sorted or
// searched; the pass fills what the ordinary pass fills and makes its
// checks, and stops for a code below 1, above the effect's levels in the
// DATA block or beyond the pre-processed pedigree, and for a number left
// out below an effect's largest code.
void data_preproc() { firstpass::scan(firstpass::Codes::Running); }

}  // namespace zl

// Data order and repeated-record check.
#pragma once

namespace zl {

void chkdata_sorted();

// stop_unrecorded_trait: ends the run for trait q, which no usable record
// of the data file holds (every value of it missing, or its records
// skipped), naming the trait, the data file and the missing-value code:
// said before any other judgement of the traits, whose messages would
// not name the cause.
[[noreturn]] void stop_unrecorded_trait(int q);

}  // namespace zl

// Assembly of the mixed model matrix.
#pragma once

namespace zl {

// dpositions: sets numbers.meff, the most equations of one record, to the
// largest numbers.neff.  (The assembly's per-record work arrays come with
// the assembly itself.)
void dpositions();

}  // namespace zl

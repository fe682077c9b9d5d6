// Social groups: the members of every group (a level of the fixed or
// extra effect named on the SOCIAL line) per trait, for models in which a
// record is influenced by the associative effects of its group mates.
#pragma once

namespace zl {

class DataPass;

// collect_socgroups: reads every usable record of pass once and fills
// socialeffects (social, nmates, idmates, nsgroups, sgrbar, mxmates) and
// the allocation bound numbers.maxnr; allocates datavecs.igroup.  The pass
// is rewound at the end.  Stops on a code not in its table or a group
// larger than mxsgsize.
void collect_socgroups(DataPass& pass);

}  // namespace zl

// Parameter file reader: reads and checks the parameter file and fills the model description.
#pragma once

namespace zl {

void read_parfile();

}  // namespace zl

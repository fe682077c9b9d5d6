// SNP regression run.
#pragma once

namespace zl {

void snp_snappy();

}  // namespace zl

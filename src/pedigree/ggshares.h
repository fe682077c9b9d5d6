// Genetic-group shares of a record: of the pedigree file ("+GGRP" on the
// PEDIGREE line) or of the codes file of a general inverse.  One check
// serves both files, so that a share is taken or refused alike in either.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pedigree/pedfile.h"

namespace zl {

// Where the shares of a file's records stand, and how its messages name
// the file and describe a line.
struct ShareLayout {
  std::string file;    // the file as messages name it: Pedigree file "p.ped"
  std::string fields;  // the values of a line in order, for messages
  std::string hint;    // a further word on the layout (may be empty)
  int first = 0;       // column (from 1) of the first share
  int width = 0;       // number of values a line holds
};

// pedigree_share_layout: the shares of the pedigree file in use, in the
// columns of its layout L.
ShareLayout pedigree_share_layout(const pedfile::Layout& L);

// codes_share_layout: the shares of the codes file cname of a general
// inverse: level, code, the genotype status in single-step runs, then the
// shares.
ShareLayout codes_share_layout(const std::string& cname);

// read_shares: the nggroups shares of record rec (from 1), split into it,
// as whole numbers (the shares times the scale ggscale).  The line must
// hold exactly L.width values and each share must be written as a whole
// number; otherwise the run stops naming the file, the record, the share
// (or the count of values) and the line.  Nothing more is checked: the
// reduced pedigree file holds -scale shares where none are known.
void read_shares(const ShareLayout& L, std::int64_t rec, std::string_view line, const pedfile::Items& it,
                 std::vector<std::int64_t>& shares);

// check_shares: read_shares, then each share from 0 to the scale and all
// of them adding up to it (an animal takes its whole origin from the
// groups); a fault stops the run as read_shares does.
void check_shares(const ShareLayout& L, std::int64_t rec, std::string_view line, const pedfile::Items& it,
                  std::vector<std::int64_t>& shares);

}  // namespace zl

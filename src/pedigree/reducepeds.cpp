#include "pedigree/reducepeds.h"

#include <algorithm>
#include <queue>
#include <string>
#include <vector>

#include "data/datapass.h"
#include "io/textin.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/units.h"
#include "pedigree/ggshares.h"
#include "pedigree/hashtable.h"
#include "pedigree/pedfile.h"
#include "pedigree/pseudolevels.h"
#include "base/zlmroutines.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/hash_tables.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"

namespace zl {

namespace reducepeds_detail {

constexpr int kPed = io::kPedIn;
constexpr int kReduced = io::kReducedPed;

using pedfile::sum_line;

// The pedigree file held in memory: per record its identity columns, its
// group shares (ngg a record) and the text of its further columns, which
// the reduced file carries: users keep that file as the pedigree of later
// work, birth years and names included.
struct PedRecords {
  int nid = 3;
  int ngg = 0;
  std::vector<std::int32_t> ids;      // nid per record
  std::vector<std::int64_t> shares;   // ngg per record
  // the columns after the identities, each after one blank, all records
  // in one text (a string each would cost more than most lines hold);
  // record r's end where further_end[r] says, and a file without such
  // columns has no ends at all (the common pedigree pays nothing)
  std::string further;
  std::vector<std::size_t> further_end;
  std::int64_t size() const { return static_cast<std::int64_t>(ids.size()) / nid; }
  std::int32_t id(std::int64_t r, int c) const { return ids[static_cast<std::size_t>(r * nid + c)]; }
  std::string_view further_of(std::int64_t r) const {
    if (further_end.empty()) return {};
    const auto k = static_cast<std::size_t>(r);
    const std::size_t b = k > 0 ? further_end[k - 1] : 0;
    return std::string_view(further).substr(b, further_end[k] - b);
  }
  // record r as the repeat check takes it
  pedfile::Record record(std::int64_t r) const {
    pedfile::Record x;
    for (int c = 0; c < nid; ++c) x.id[c] = id(r, c);
    const auto s0 = shares.begin() + static_cast<std::ptrdiff_t>(r * ngg);
    x.shares.assign(s0, s0 + ngg);
    return x;
  }
};

// keep_further: the columns after the identity columns of the record split
// into it (the last of ped's records), as the line gives them, but each
// group share (of the layout L, read as shares) as its number: a share
// written "+0500" or wider than a column is the same share in the reduced
// file.
void keep_further(PedRecords& ped, const pedfile::Layout& L, const pedfile::Items& it,
                  const std::vector<std::int64_t>& shares) {
  // set up: the first record with further columns gives the records
  // before it their (empty) ends
  if (it.size() <= ped.nid && ped.further_end.empty()) return;
  if (ped.further_end.empty()) ped.further_end.assign(static_cast<std::size_t>(ped.size() - 1), 0);
  // compute
  for (int c = ped.nid; c < it.size(); ++c) {
    const int g = c - (L.ggcol - 1);  // share no. g (from 0) when in range
    ped.further += ' ';
    if (L.ngg > 0 && g >= 0 && g < L.ngg)
      ped.further += std::to_string(shares[static_cast<std::size_t>(g)]);
    else
      ped.further += it.v[static_cast<std::size_t>(c)];
  }
  ped.further_end.push_back(ped.further.size());
}

// further_columns: the further columns kept of a record, each right-aligned
// in 16 characters as the identities are, in full and after a blank where
// it is wider: columns run together or cut would be other values.
std::string further_columns(std::string_view kept) {
  std::string out;
  io::FreeItems items(kept);
  std::string_view tok;
  while (items.next(tok)) out += tok.size() < 16 ? fmt::A(tok, 16) : " " + std::string(tok);
  return out;
}

// read_pedigree: every record of the open pedigree file, with the check
// for animals given twice with other values (pedfile::check_repeat, which
// the pedigree list makes too, on a file the reduction does not read).  A
// line that cannot be read stops the run: a shorter pedigree would
// silently lose animals.
void read_pedigree(PedRecords& ped) {
  // set up
  const int nid = ped.nid;
  hash_tables.mlists = 2;
  hash_setup();
  std::vector<std::int64_t> first;  // by running number in list 1: the animal's first record
  pedfile::Items it;
  std::string_view line;
  std::int64_t nrec = 0;
  // the shares are copied into the reduced file: a share that cannot be
  // read or is out of place is reported here, in the user's file and
  // record
  const pedfile::Layout L = pedfile::layout();
  const ShareLayout SL = pedigree_share_layout(L);
  ped.ngg = L.ngg;
  pedfile::Record now;

  // compute
  while (pedfile::next_record(kPed, nrec, line, it)) {
    std::int32_t v[4] = {0, 0, 0, 0};
    if (it.size() < nid) pedfile::read_error(nrec, line);
    for (int c = 0; c < nid; ++c)
      if (!io::parse_int(it.v[static_cast<std::size_t>(c)], v[c])) pedfile::read_error(nrec, line);
    if (L.ngg > 0) check_shares(SL, nrec + 1, line, it, now.shares);
    ++nrec;
    // codes no animal has (0 or below for the animal, below 0 for a
    // parent) stop here with every fault of the record, as the record
    // check of the list does: the reduction would take a negative parent
    // for an unknown one and pass over such an animal's line
    for (int c = 0; c < 4; ++c) now.id[c] = v[c];
    if (!pedfile::identities_in_range(now.id, nid)) pedfile::check_record(now.id, nid, kPed, nrec);
    for (int c = 0; c < nid; ++c) ped.ids.push_back(v[c]);
    ped.shares.insert(ped.shares.end(), now.shares.begin(), now.shares.end());
    keep_further(ped, L, it, now.shares);
    // an animal given before: the same values, or the run stops
    std::int32_t jn = 0, ipos = 0;
    hash_it(v[0], 1, jn, ipos, false);
    if (jn < 1) continue;
    if (static_cast<std::size_t>(jn) > first.size()) first.resize(static_cast<std::size_t>(jn), -1);
    std::int64_t& f = first[static_cast<std::size_t>(jn - 1)];
    if (f >= 0)
      pedfile::check_repeat(ped.record(f), now, L, kPed, nrec, true);
    else
      f = nrec - 1;
  }
  close_input(kPed);

  // set up: fresh lists for the reduction
  hash_tables.hlist.fill(0);
  hash_tables.running.fill(0);
  hash_tables.nlevels.fill(0);
}

// insert1: puts an identity into list 1, remembering the order of entry.
std::int32_t insert1(std::int32_t ident, std::vector<std::int32_t>& order) {
  std::int32_t jn = 0, ipos = 0;
  hash_it(ident, 1, jn, ipos, false);
  if (jn > static_cast<std::int32_t>(order.size())) order.push_back(ident);
  return jn;
}

// take_animal: the identity in column col of trait q of the record just
// read into list 1 (pedfile::data_animal: anything but an identity stops).
void take_animal(const DataRecord& rec, int col, int q, std::vector<std::int32_t>& order) {
  insert1(pedfile::data_animal(rec(col), col, q), order);
}

// data_animals: identities of the animals of "NRM" and "SEX" effects in
// the usable data records, into list 1 in order of first appearance.  Both
// effects of a correlated pair count: the dam of a direct-maternal pair
// may be a foster dam with no record and no calf of her own, linked to
// the data by that column alone, and she keeps her parents as any animal
// of the data does.  A data file none of whose usable records names an
// animal stops the run: the reduced pedigree would be empty, and its
// reading would then blame a file the user never wrote.
void data_animals(std::vector<std::int32_t>& order) {
  // set up: the matrices that stand on the pedigree, decoded once
  std::vector<int> genetic;
  for (int k = 1; k <= numbers.krand; ++k)
    if (pedigree_based(cov_option(model.kovrnd(k)))) genetic.push_back(k);
  const bool pairs = options.sigam && model.kranno2.allocated();
  DataPass pass;
  DataRecord rec;
  // compute
  while (pass.next(rec)) {
    const int iq = rec.trait;
    for (int k : genetic)
      for (int part = 1; part <= (pairs ? 2 : 1); ++part) {
        const int pos = part == 1 ? model.kranno(k, iq) : model.kranno2(k, iq);
        if (pos > 0) take_animal(rec, mudmap.rn_dcolno(pos, iq), iq, order);
      }
  }
  if (!order.empty()) return;
  errl_set(1, fmt::free("Data file " + fmt::quoted_trimmed(filenames.datfile) +
                        ": no usable record holds the code of an animal"));
  errl_set(2, fmt::free("  ... records read = " + std::to_string(pass.records()) +
                        ", usable records = " + std::to_string(pass.used())));
  errl_set(3, fmt::free("  ... so no animal of pedigree file " + fmt::quoted_trimmed(user_pedfile()) +
                        " is linked to the data"));
  write_errlines(1, 3, true);
}

// pseudo_fixed_animals: the animals PSEUDOFIX treats as fixed, into list 1
// as the data's animals are, so that the reduced pedigree keeps them and
// their ancestors: the model given their values needs them whether or not
// they have records.  Only codes the file holds: one it does not hold
// stops the run later, naming its line.
void pseudo_fixed_animals(const PedRecords& ped, std::vector<std::int32_t>& order) {
  // set up: the codes of the effects with a pedigree-based matrix
  std::vector<std::int32_t> codes;
  for (int k = 1; k <= numbers.krand; ++k)
    if (pedigree_based(cov_option(model.kovrnd(k))))
      for (std::int64_t c : pseudo_fixed_codes(k)) codes.push_back(static_cast<std::int32_t>(c));
  if (codes.empty()) return;
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());

  // compute: the codes the file holds in any column, in the order of the
  // codes
  std::vector<char> held(codes.size(), 0);
  for (std::int32_t id : ped.ids)
    if (auto at = std::lower_bound(codes.begin(), codes.end(), id); at != codes.end() && *at == id)
      held[static_cast<std::size_t>(at - codes.begin())] = 1;
  for (std::size_t c = 0; c < codes.size(); ++c)
    if (held[c] && codes[c] > 0) insert1(codes[c], order);
}

}  // namespace reducepeds_detail

void reducepeds() {
  using namespace reducepeds_detail;
  auto& P = pedigreelist;
  auto& H = hash_tables;

  // check inputs: reduce only plain pedigrees linked to data
  P.pheadset = false;
  if (!options.pedigrees || options.solvitonly || options.pedpreproc || P.sexpredef || P.inbrpredef) return;
  if (options.siremodel && !options.reduce_peds) return;

  // set up: the pedigree in memory (scans the header, checks the columns)
  PedRecords ped;
  ped.nid = options.siremgd ? 4 : 3;
  const int nid = ped.nid;
  const bool groups = geneticgroups.ggrpeds;
  open_pedfile(kPed);
  read_pedigree(ped);
  const std::int64_t nrec = ped.size();

  // compute: animals of the data
  std::vector<std::int32_t> order;  // identities of list 1 in running order
  data_animals(order);
  if (options.verbose) io::screen(sum_line("No. of animal IDs in data", H.nlevels(1)));

  // compute: ancestors.  Sweeping the file until nothing is added numbers
  // each new ancestor where the sweep reads its offspring's record; a
  // record takes effect at the first sweep position after its animal
  // entered the list.  Taking those events in (sweep, record) order gives
  // the same numbers without rereading the pedigree once per generation.
  std::vector<std::vector<std::int64_t>> recs_of;  // records of each animal, by list-2 number
  for (std::int64_t r = 0; r < nrec; ++r) {
    std::int32_t jn = 0, ipos = 0;
    if (ped.id(r, 0) == 0) continue;
    hash_it(ped.id(r, 0), 2, jn, ipos, false);
    if (static_cast<std::size_t>(jn) >= recs_of.size()) recs_of.resize(static_cast<std::size_t>(jn) + 1);
    recs_of[static_cast<std::size_t>(jn)].push_back(r);
  }
  using Event = std::int64_t;  // sweep * (nrec + 1) + record
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
  const std::int64_t span = nrec + 1;
  // schedule: false for an animal without a record of its own
  auto schedule = [&](std::int32_t ident, std::int64_t sweep, std::int64_t after) {
    std::int32_t jn = 0, ipos = 0;
    hash_it(ident, 2, jn, ipos, true);
    if (jn == 0) return false;
    for (std::int64_t r : recs_of[static_cast<std::size_t>(jn)])
      events.push(r > after ? sweep * span + r : (sweep + 1) * span + r);
    return true;
  };
  const std::size_t ndata = order.size();
  pseudo_fixed_animals(ped, order);
  std::int64_t unlisted = 0;  // data animals without a pedigree record
  for (std::size_t j = 0; j < order.size(); ++j)
    if (!schedule(order[j], 1, -1) && j < ndata) ++unlisted;
  std::int64_t sweep = 1;
  std::int32_t before = H.nlevels(1);
  while (!events.empty()) {
    Event e = events.top();
    events.pop();
    std::int64_t sw = e / span, r = e % span;
    for (; sweep < sw; ++sweep) {
      if (options.details) io::screen(fmt::free("ReducePeds : no. of animals =", H.nlevels(1), before));
      before = H.nlevels(1);
    }
    for (int c = 1; c < nid; ++c) {
      std::int32_t p = ped.id(r, c);
      if (p <= 0) continue;
      std::int32_t jp = 0, ipos = 0;
      hash_it(p, 1, jp, ipos, true);
      if (jp == 0) {
        insert1(p, order);
        schedule(p, sw, r);
      }
    }
  }
  if (options.details) {
    // the last sweep, and the one that finds nothing new
    io::screen(fmt::free("ReducePeds : no. of animals =", H.nlevels(1), before));
    if (H.nlevels(1) != before) io::screen(fmt::free("ReducePeds : no. of animals =", H.nlevels(1), H.nlevels(1)));
  }
  const std::int32_t n1 = H.nlevels(1);
  if (options.details) io::screen(sum_line("No. of IDs: Ped linked to data ", n1));

  // compute: every identity of the file
  for (std::int64_t r = 0; r < nrec; ++r)
    for (int c = 0; c < nid; ++c) {
      std::int32_t jn = 0, ipos = 0;
      if (ped.id(r, c) > 0) hash_it(ped.id(r, c), 2, jn, ipos, false);
    }
  const std::int32_t n2 = H.nlevels(2);
  if (options.verbose) io::screen(sum_line("Total no. of IDs in reduced ped file", n2));

  // write: the reduced pedigree, when it leaves animals out
  if (n1 < n2) {
    // parents as the records of the animal give them (its records agree),
    // and its first record's further columns
    std::vector<std::int32_t> par(static_cast<std::size_t>(n1) * (nid - 1), 0);
    std::vector<std::int64_t> own(static_cast<std::size_t>(n1) + 1, -1);
    for (std::int64_t r = 0; r < nrec; ++r) {
      std::int32_t jn = 0, ipos = 0;
      if (ped.id(r, 0) > 0) hash_it(ped.id(r, 0), 1, jn, ipos, true);
      if (jn == 0) continue;
      if (own[static_cast<std::size_t>(jn)] < 0) own[static_cast<std::size_t>(jn)] = r;
      for (int c = 1; c < nid; ++c)
        if (ped.id(r, c) > 0) par[static_cast<std::size_t>(jn - 1) * (nid - 1) + (c - 1)] = ped.id(r, c);
    }
    std::string name(fmt::strip(filenames.newpedfile));
    io::open_unit(kReduced, name, io::Mode::Replace);
    // an animal without a record of its own gets group shares of -1 (none
    // known), as it would have without the reduction
    std::string none;
    if (groups)
      for (int g = 0; g < geneticgroups.nggroups; ++g) none += fmt::I(-geneticgroups.ggscale, 16);
    std::string l;
    for (std::int32_t j = 1; j <= n1; ++j) {
      l = fmt::I(order[static_cast<std::size_t>(j - 1)], 16);
      for (int c = 1; c < nid; ++c) l += fmt::I(par[static_cast<std::size_t>(j - 1) * (nid - 1) + (c - 1)], 16);
      std::int64_t r = own[static_cast<std::size_t>(j)];
      l += r < 0 ? none : further_columns(ped.further_of(r));
      io::write_line(kReduced, l);
    }
    io::close_unit(kReduced);
    filenames.pedfile_given = filenames.pedfile;
    filenames.pedfile = name;
    P.pheadset = false;
    io::screen(fmt::free("Found redundant animals in pedigree"));
    io::screen(fmt::free(" ... wrote file \"" + name + "\""));
    io::screen(fmt::free(n1, n2));
    pedfile::report_unlisted(unlisted);
  }

  // write: release the lists
  hash_deall();
}

}  // namespace zl

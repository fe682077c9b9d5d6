#include "pedigree/pedigrees.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "data/datapass.h"
#include "io/textin.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/units.h"
#include "pedigree/ggshares.h"
#include "pedigree/pedfile.h"
#include "pedigree/pedsummary.h"
#include "base/zlmroutines.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/nrminverse_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"

namespace zl {

namespace {

std::int64_t anim_limit() { return options.solvitonly ? kMaxAnimalsSolvit : kMaxAnimals; }

using pedfile::sum_line;

}  // namespace

// ---- list of identities ------------------------------------------------------------

namespace pedigree_list_detail {

[[noreturn]] void toomany_animals() {
  errl_set(1, fmt::free("**** Too many animals in pedigree - current max. is", anim_limit()));
  write_errlines(1, 1, true);
  throw Stop{1, ""};  // not reached
}

// add_list: one identity for the list.  The list is built by sorting the
// collected identities and removing repeats, which gives the ranks that
// insertion into a sorted list would give.
void add_list(std::int64_t ian, std::vector<std::int32_t>& ids) {
  if (ian < 1 || ian > numbers.ibig) {
    errl_set(1, fmt::free("Error reading pedigrees : invalid animal ID", ian));
    write_errlines(1, 1, true);
  }
  ids.push_back(static_cast<std::int32_t>(ian));
}

// Sorts ids and removes repeats; stops when more identities than allowed.
void make_unique(std::vector<std::int32_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (static_cast<std::int64_t>(ids.size()) > anim_limit()) toomany_animals();
}

// sex_change: records role r (1 sire, 2 dam) of animal j; one animal in
// both roles stops the run unless selfing or a sire model allows it.
void sex_change(std::int64_t ident, std::int32_t j, int r, std::vector<signed char>& role) {
  auto& x = role[static_cast<std::size_t>(j)];
  if (x == 0) {
    x = static_cast<signed char>(r);
  } else if (x != r && !options.selfing && !options.siremodel) {
    errl_set(1, fmt::free("***** ERROR in pedigree : Parent occurs as both sire & dam", ident));
    write_errlines(1, 1, true);
  }
}

// Identities of the data: the animals of the "NRM" effects of every usable
// record (and of the second effect of a correlated pair).  Consecutive
// repeats are passed over.  The animals of "SEX" effects (both of a pair)
// go to xlinked with their effect, not into the list: each needs a line of
// its own.
void data_ids(std::vector<std::int32_t>& ids, std::vector<std::pair<std::int32_t, int>>& xlinked) {
  // set up
  DataPass pass;
  DataRecord rec;
  std::int64_t prev = -99;
  auto take = [&](int pos, int iq) {
    const int col = mudmap.rn_dcolno(pos, iq);
    const std::int64_t id = pedfile::data_animal(rec(col), col, iq);
    if (id == prev) return;
    prev = id;
    add_list(id, ids);
  };
  bool pairs = options.sigam && model.kranno2.allocated();
  std::vector<int> nrm, sex;  // the matrices of options "NRM" and "SEX", decoded once
  for (int k = 1; k <= numbers.krand; ++k) {
    const CovOption c = cov_option(model.kovrnd(k));
    if (c == CovOption::Nrm) nrm.push_back(k);
    if (c == CovOption::Sex) sex.push_back(k);
  }
  std::vector<std::int64_t> xprev(2 * sex.size(), -99);

  // compute
  while (pass.next(rec)) {
    const int iq = rec.trait;
    for (int k : nrm) {
      int pos = model.kranno(k, iq);
      if (pos > 0) take(pos, iq);
      if (pairs) {
        int pos2 = model.kranno2(k, iq);
        if (pos2 > 0) take(pos2, iq);
      }
    }
    for (std::size_t e = 0; e < sex.size(); ++e)
      for (int part = 1; part <= (pairs ? 2 : 1); ++part) {
        const int pos = part == 1 ? model.kranno(sex[e], iq) : model.kranno2(sex[e], iq);
        if (pos <= 0) continue;
        const int col = mudmap.rn_dcolno(pos, iq);
        const std::int32_t id = pedfile::data_animal(rec(col), col, iq);
        std::int64_t& before = xprev[2 * e + static_cast<std::size_t>(part - 1)];
        if (id == before) continue;
        before = id;
        xlinked.emplace_back(id, sex[e]);
      }
  }
}

// check_xlinked: every animal of the data of an X-linked ("SEX") effect
// needs a line of its own in the pedigree file, since its relationships
// on the X chromosome, as a base animal too, depend on its sex; listed[j]
// marks the running numbers j that have one.  Stops at the first without
// one, naming the effect, the animal and the pedigree file.
void check_xlinked(std::vector<std::pair<std::int32_t, int>>& xlinked, const std::vector<char>& listed) {
  // set up: each animal and effect once, effects in order
  auto& P = pedigreelist;
  std::sort(xlinked.begin(), xlinked.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  });
  xlinked.erase(std::unique(xlinked.begin(), xlinked.end()), xlinked.end());

  // compute
  const std::int32_t* b = P.idvec.ptr(1);
  const std::int32_t* e = b + numbers.nanim;
  for (std::size_t i = 0; i < xlinked.size(); ++i) {
    const auto [id, k] = xlinked[i];
    const std::int32_t* p = std::lower_bound(b, e, id);
    if (p != e && *p == id && listed[static_cast<std::size_t>(p - b) + 1]) continue;
    std::int64_t more = 0;  // further animals of the effect without a line
    for (std::size_t j = i + 1; j < xlinked.size() && xlinked[j].second == k; ++j) {
      const std::int32_t* q = std::lower_bound(b, e, xlinked[j].first);
      if (q == e || *q != xlinked[j].first || !listed[static_cast<std::size_t>(q - b) + 1]) ++more;
    }
    errl_set(1, fmt::free("X-linked effect \"" + std::string(fmt::trim(model.krandom(k))) + "\" (SEX): animal", id,
                          "of the data has no line in pedigree file " + fmt::quoted_trimmed(user_pedfile())));
    errl_set(2, fmt::free(" ... its sex is unknown, and its X-linked relationships depend on it (a base female has"));
    errl_set(3, fmt::free("     1, a base male 0.5 on the diagonal): give it a line of its own with its sex code"));
    int nl = 3;
    if (more > 0) errl_set(++nl, fmt::free(" ...", more, more == 1 ? "further animal" : "further animals", "of the effect",
                                           more == 1 ? "lacks one" : "lack one", "as well"));
    write_errlines(1, nl, true);
  }
}

// count_unlisted: how many of the data animals (identities) have no line
// of their own in the pedigree file; listed[j] marks the running numbers j
// that have one.  After the reduction every data animal has a line in the
// reduced file: the reduction has counted them itself.
std::int64_t count_unlisted(const std::vector<std::int32_t>& data_animals, const std::vector<char>& listed) {
  std::int64_t n = 0;
  for (std::int32_t id : data_animals) {
    std::int32_t jan = 0;
    find_anim(id, jan);
    if (!listed[static_cast<std::size_t>(jan)]) ++n;
  }
  return n;
}

using pedfile::Record;

// read_record: the values of one line; false when one is missing or no
// number.  With ids_only only the identity columns are taken.  The group
// shares are read by the caller, whose message says how they are written.
bool read_record(const pedfile::Items& it, const pedfile::Layout& L, bool ids_only, Record& r) {
  if (it.size() < (ids_only ? L.nid : std::max({L.nid, L.sexcol, L.inbrcol}))) return false;
  for (int c = 0; c < L.nid; ++c)
    if (!io::parse_int(it.v[static_cast<std::size_t>(c)], r.id[c])) return false;
  if (ids_only) return true;
  if (L.sexcol > 0 && !io::parse_int(it.v[static_cast<std::size_t>(L.sexcol - 1)], r.sex)) return false;
  if (L.inbrcol > 0 && !io::parse_real(it.v[static_cast<std::size_t>(L.inbrcol - 1)], r.inbr)) return false;
  return true;
}

using pedfile::record_values;

// stored_record: the values the list holds for the animal of running
// number jan, as its record gave them (identities for running numbers,
// the shares times the scale).
Record stored_record(std::int32_t jan, const pedfile::Layout& L) {
  auto& P = pedigreelist;
  auto ident = [&](std::int32_t j) -> std::int64_t { return j > 0 ? P.idvec(j) : 0; };
  Record r;
  r.id[0] = P.idvec(jan);
  r.id[1] = ident(P.jdvec(jan));
  r.id[2] = ident(P.kdvec(jan));
  if (L.nid > 3) r.id[3] = ident(P.ldvec(jan));
  if (L.sexcol > 0) r.sex = P.jsex(jan);
  if (L.inbrcol > 0) r.inbr = P.jnbreed(jan);
  for (int g = 1; g <= L.ngg; ++g)
    r.shares.push_back(std::llround(geneticgroups.gprops_all(g, jan) * geneticgroups.ggscale));
  return r;
}

// ---- pre-processed pedigree ------------------------------------------------------

// preproc_error: stops the run for record k of the pre-processed pedigree
// file, the line just read; what says what is wrong, more the lines after.
[[noreturn]] void preproc_error(const std::string& what, std::int64_t k, std::string_view line,
                                const std::vector<std::string>& more = {}) {
  const TextFile* f = input_file(io::kPedIn);
  errl_set(1, fmt::free("***** ERROR in pre-processed pedigree file : " + what));
  errl_set(2, fmt::free(" ... record no.", k) + (f ? " (line " + std::to_string(f->line_no()) + " of the file)" : ""));
  errl_set(3, "    ... line : " + fmt::quoted(fmt::trim(line)));
  int n = 3;
  for (const std::string& m : more) errl_set(++n, fmt::free(" ... " + m));
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached
}

// Mendelian-sampling variance of an animal of the autosomal relationship
// matrix from its parents' inbreeding, fs and fd (each known when its line
// is above 0).
double mendelian_variance(std::int64_t s, std::int64_t d, double fs, double fd) {
  if (s > 0 && d > 0) return 0.5 - 0.25 * (fs + fd);
  if (s > 0) return 0.75 - 0.25 * fs;
  if (d > 0) return 0.75 - 0.25 * fd;
  return 1.0;
}

// How far a written Mendelian-sampling variance may lie from the one its
// parents' inbreeding gives: the rounding of the values written with four
// decimals, of the variance and of both coefficients, stays below it.
constexpr double kVarianceRounding = 1e-4;

// check_preproc_line: what a line of the pre-processed pedigree must hold
// beyond its numbers, k its record and f the inbreeding coefficients read
// so far: the inbreeding coefficient from 0 to below 1; sire and dam apart
// as in a plain pedigree (the same line twice only with --self, and in a
// sire model, whose lines give a sire and a maternal grandsire); and the
// variance the parents' inbreeding gives, to rounding.  A sire model's
// relationships take their variances from the lines of the sire and the
// maternal grandsire alone, so its fifth value is not checked.
void check_preproc_line(std::int64_t k, std::string_view line, std::int64_t s, std::int64_t d, double f, double var,
                        const Arr2<double>& inbreed) {
  // check inputs
  if (!(f >= 0.0 && f < 1.0))
    preproc_error("inbreeding coefficient outside 0 to below 1", k, line,
                  {"an inbreeding coefficient is a probability below 1; " + fmt::free_item(f) + " is none"});
  if (!options.selfing && !options.siremodel && s > 0 && s == d)
    preproc_error("Sire and dam ID identical", k, line, {"sire and dam are both the animal of line " + std::to_string(s)});
  if (options.siremodel) return;

  // compute
  const double fs = s > 0 ? inbreed(s, 1) : 0.0, fd = d > 0 ? inbreed(d, 1) : 0.0;
  const double want = mendelian_variance(s, d, fs, fd);
  if (std::fabs(var - want) <= kVarianceRounding) return;

  // write
  const std::string from = s > 0 && d > 0 ? "0.5 - (F of the sire + F of the dam)/4"
                           : s > 0        ? "0.75 - (F of the sire)/4"
                           : d > 0        ? "0.75 - (F of the dam)/4"
                                          : "1, both parents unknown";
  preproc_error("Mendelian-sampling variance not the one the parents' inbreeding gives", k, line,
                {"the variance is " + from + " = " + fmt::free_item(want) + " (F of the sire " + fmt::free_item(fs) +
                     ", of the dam " + fmt::free_item(fd) + "); the line gives " + fmt::free_item(var),
                 "write the variances and inbreeding coefficients with four decimals or more"});
}

// read_preproc: the ready-made pedigree of relationship matrix 1, each line
// "animal sire dam F d" with parents as line numbers, straight into the
// per-matrix fields.
void read_preproc() {
  // set up: count the records
  auto& P = pedigreelist;
  auto& N = nrminverse;
  open_pedfile(io::kPedIn);
  std::string_view line;
  pedfile::Items it;
  std::int64_t count = 0;
  while (pedfile::next_record(io::kPedIn, count, line, it)) {
    std::int64_t v = 0;
    if (it.size() < 1 || !io::parse_int(it.v[0], v)) preproc_error("first value is no integer", count + 1, line);
    ++count;
  }
  if (options.verbose) io::screen(fmt::free("No. of animals in pedigree file =", count));
  if (count > anim_limit()) {
    errl_set(1, fmt::free(" Too many animals - Max. allowed is ", anim_limit()));
    write_errlines(1, 1, true);
  }

  // set up: the file is the one relationship matrix of every effect
  set_iranno();
  const int mc = 1;
  const auto n = static_cast<std::int32_t>(count);
  P.idwec.alloc("idwec", 1, n, 1, mc, 0);
  P.jdwec.alloc("jdwec", 1, n, 1, mc, 0);
  P.kdwec.alloc("kdwec", 1, n, 1, mc, 0);
  P.nannew.alloc("nannew", 1, mc, n);
  N.inbrset.alloc("inbrset", 1, mc, 0);
  N.inbreed.alloc("inbreed", 1, n, 1, mc, 0.0);
  N.ppdiag.alloc("ppdiag", 1, n, 0.0);
  // the genetic-group shares follow the five values, each animal's line
  // being its level in the matrix
  auto& GG = geneticgroups;
  ShareLayout SL;
  std::vector<std::int64_t> shares;
  if (GG.ggrpeds) {
    SL.file = "Pedigree file " + pedfile::shown_name();
    SL.fields = "animal, sire, dam (line numbers), inbreeding, Mendelian-sampling variance, " +
                std::to_string(GG.nggroups) + " genetic-group shares";
    SL.first = 6;
    SL.width = 5 + GG.nggroups;
    GG.gprops_all.alloc("gprops_all", 1, GG.nggroups, 1, n, -1.0);
  }

  // compute: every record, checked as later stages rely on it
  rewind_pedfile(io::kPedIn);
  std::int32_t k = 0;
  while (pedfile::next_record(io::kPedIn, k, line, it)) {
    if (k >= n) break;
    std::int64_t id = 0, s = 0, d = 0;
    double f = 0.0, var = 0.0;
    if (it.size() < 5 || !io::parse_int(it.v[0], id) || !io::parse_int(it.v[1], s) || !io::parse_int(it.v[2], d) ||
        !io::parse_real(it.v[3], f) || !io::parse_real(it.v[4], var))
      preproc_error("five numbers expected (animal, sire, dam, inbreeding, Mendelian-sampling variance)", k + 1, line);
    ++k;
    if (id < 1 || id > numbers.ibig || (k > 1 && id <= P.idwec(k - 1, 1)))
      preproc_error("animal IDs must be positive and ascending", k, line);
    if (s < 0 || s >= k || d < 0 || d >= k)
      preproc_error("parents must be given by the numbers of earlier lines (0 = unknown)", k, line);
    if (!(var > 0.0)) preproc_error("Mendelian-sampling variance must be positive", k, line);
    check_preproc_line(k, line, s, d, f, var, N.inbreed);
    if (GG.ggrpeds) {
      check_shares(SL, k, line, it, shares);
      for (int g = 1; g <= GG.nggroups; ++g)
        GG.gprops_all(g, k) = static_cast<double>(shares[static_cast<std::size_t>(g - 1)]) / GG.ggscale;
    }
    P.idwec(k, 1) = static_cast<std::int32_t>(id);
    P.jdwec(k, 1) = static_cast<std::int32_t>(s);
    P.kdwec(k, 1) = static_cast<std::int32_t>(d);
    N.inbreed(k, 1) = f;
    N.ppdiag(k) = var;
    if (k % 100000 == 0) io::screen(fmt::free(" at", k));
  }
  close_input(io::kPedIn);

  // write
  numbers.nanim = k;
  N.inbrset(1) = 1;
  io::screen(fmt::free("pedigree file preprocessed " + std::string(fmt::strip(filenames.pedfile))));
  if (k != count) {
    zlm_stop_lines({fmt::free("Failed to read pre-processed pedigree file properly"),
                    fmt::free("  expected     ", count, "  records"),
                    fmt::free("  stopped after", k, "  records")});
  }
}

}  // namespace pedigree_list_detail

void pedigree_list() {
  using namespace pedigree_list_detail;
  if (options.pedpreproc) {
    read_preproc();
    return;
  }

  // set up: the summary file
  auto& P = pedigreelist;
  auto& GG = geneticgroups;
  open_pedigree_summary();
  const pedfile::Layout L = pedfile::layout();
  const ShareLayout SL = pedigree_share_layout(L);
  const bool reduced = !filenames.pedfile_given.empty();

  // compute: identities of the data, kept to count those without a line
  std::vector<std::int32_t> ids;
  std::vector<std::pair<std::int32_t, int>> xlinked;  // animals of "SEX" effects
  data_ids(ids, xlinked);
  make_unique(ids);
  if (options.details) io::screen(fmt::free("No. of animal IDs in data file =", static_cast<std::int64_t>(ids.size())));
  io::write_line(io::kSumPedigree, sum_line("No. of animal IDs in data file =", static_cast<std::int64_t>(ids.size())));
  std::vector<std::int32_t> data_animals = ids;

  // compute: first pedigree pass, record checks and identities
  open_pedfile(io::kPedIn);
  pedfile::Items it;
  Record rec;
  std::string_view line;
  std::int64_t nrec = 0;
  while (pedfile::next_record(io::kPedIn, nrec, line, it)) {
    if (!read_record(it, L, true, rec)) pedfile::read_error(nrec, line);
    // the shares are checked before their table (groups by animals) is
    // made; the reduction has checked the user's file, record by record,
    // and the reduced file holds shares of -scale (none known) for an
    // animal without a line of its own, which the recoding reports if the
    // data need them
    if (L.ngg > 0) (reduced ? read_shares : check_shares)(SL, nrec + 1, line, it, rec.shares);
    ++nrec;
    if (nrec % 10000 == 0 && options.verbose) io::screen(fmt::free("   pedigree: at", nrec));
    pedfile::check_record(rec.id, L.nid, io::kPedIn, nrec);
    add_list(rec.id[0], ids);
    for (int c = 1; c < L.nid; ++c)
      if (rec.id[c] != 0) add_list(rec.id[c], ids);
    // keep the collection from growing far beyond the list
    if (static_cast<std::int64_t>(ids.size()) > 4 * anim_limit() + 1000000) make_unique(ids);
  }
  make_unique(ids);
  const auto nanim = static_cast<std::int32_t>(ids.size());
  numbers.nanim = nanim;
  P.idvec.alloc("idvec", 0, static_cast<std::int64_t>(nanim) + 1, 0);
  P.idvec(0) = numbers.ibig;
  std::copy(ids.begin(), ids.end(), P.idvec.data() + 1);
  std::vector<std::int32_t>().swap(ids);
  if (options.details) io::screen(fmt::free("No. of animal IDs in total     =", nanim));
  io::write_line(io::kSumPedigree, sum_line("No. of animal IDs in total     =", nanim));

  // set up: parents, roles and the optional columns
  P.jdvec.alloc("jdvec", 1, nanim, 0);
  P.kdvec.alloc("kdvec", 1, nanim, 0);
  std::vector<signed char> role(static_cast<std::size_t>(nanim) + 1, 0);
  std::vector<char> listed(static_cast<std::size_t>(nanim) + 1, 0);  // has a line of its own
  if (options.siremgd) P.ldvec.alloc("ldvec", 1, nanim, 0);
  if (P.sexpredef) P.jsex.alloc("jsex", 1, nanim, 0);
  if (P.inbrpredef) P.jnbreed.alloc("jnbreed", 1, nanim, 0.0);
  if (GG.ggrpeds) GG.gprops_all.alloc("gprops_all", 1, GG.nggroups, 1, nanim, -1.0);

  // compute: second pass, parents as running numbers
  rewind_pedfile(io::kPedIn);
  nrec = 0;
  while (pedfile::next_record(io::kPedIn, nrec, line, it)) {
    if (!read_record(it, L, false, rec)) pedfile::read_error(nrec, line);
    if (L.ngg > 0) read_shares(SL, nrec + 1, line, it, rec.shares);
    ++nrec;
    std::int32_t jan = 0, j = 0;
    find_anim(rec.id[0], jan);
    // an animal listed before: its record must agree, in the sire model
    // and with the columns of sex, inbreeding and group shares as in a
    // plain pedigree (whose repeats the reduction has checked, and warned
    // of, when it read this file)
    if (listed[static_cast<std::size_t>(jan)]) {
      pedfile::check_repeat(stored_record(jan, L), rec, L, io::kPedIn, nrec, false);
      continue;
    }
    listed[static_cast<std::size_t>(jan)] = 1;
    if (rec.id[1] > 0) {
      find_anim(rec.id[1], j);
      sex_change(rec.id[1], j, 1, role);
      P.jdvec(jan) = j;
    }
    if (rec.id[2] > 0) {
      find_anim(rec.id[2], j);
      sex_change(rec.id[2], j, options.siremodel ? 1 : 2, role);
      P.kdvec(jan) = j;
    }
    if (options.siremgd && rec.id[3] > 0) {
      find_anim(rec.id[3], j);
      sex_change(rec.id[3], j, 2, role);
      P.ldvec(jan) = j;
    }
    if (P.sexpredef) {
      P.jsex(jan) = rec.sex;
      if (rec.sex != 1 && rec.sex != 2) {
        errl_set(1, fmt::free("Invalid \"sex\" code") + record_values(rec, L));
        write_errlines(1, 1, true);
      }
    }
    if (P.inbrpredef) {
      P.jnbreed(jan) = rec.inbr;
      if (rec.inbr < 0.0 || rec.inbr > 1.0) {
        errl_set(1, fmt::free("Invalid inbreeding coeff.") + record_values(rec, L));
        write_errlines(1, 1, true);
      }
    }
    for (int g = 1; g <= L.ngg; ++g)
      GG.gprops_all(g, jan) = static_cast<double>(rec.shares[static_cast<std::size_t>(g - 1)]) / GG.ggscale;
  }

  // write
  if (!options.terse) {
    io::screen(" Pedigree file                  =   " + std::string(fmt::strip(user_pedfile())));
    io::screen(fmt::free("Total no. of animal IDs found  =", nanim));
  }
  io::close_unit(io::kSumPedigree);
  check_xlinked(xlinked, listed);
  pedfile::report_unlisted(count_unlisted(data_animals, listed));
}

// ---- look-up and matrix numbers -----------------------------------------------------

void find_anim(std::int64_t ian, std::int32_t& jan) {
  auto& P = pedigreelist;
  const std::int32_t n = numbers.nanim;
  jan = 0;
  auto report = [&]() {
    errl_set(1, fmt::free("Error in \"find_anim\" : animal/dam code not found !"));
    errl_set(2, fmt::free("ID in data =", ian));
  };
  if (n < 1 || ian < P.idvec(1) || ian > P.idvec(n)) {
    report();
    errl_set(3, fmt::free("pedigree list", n > 0 ? P.idvec(1) : 0, n > 0 ? P.idvec(n) : 0));
    write_errlines(1, 3, true);
  }
  const std::int32_t* b = P.idvec.ptr(1);
  const std::int32_t* p = std::lower_bound(b, b + n, ian);
  auto kk = static_cast<std::int32_t>(p - b) + 1;
  if (*p == ian) {
    jan = kk;
    return;
  }
  // between kk - 1 and kk: the entry below it is the one the search ends on
  --kk;
  report();
  errl_set(3, fmt::free("pedigree list", kk, P.idvec(kk - 1), P.idvec(kk), P.idvec(kk + 1)));
  write_errlines(1, 3, true);
}

void set_iranno() {
  // set up
  auto& P = pedigreelist;
  const int krand = numbers.krand;
  P.iranno.alloc("iranno", 1, krand, 0);
  std::vector<CovOption> kov(static_cast<std::size_t>(krand) + 1, CovOption::Other);
  for (int i = 1; i <= krand; ++i) kov[static_cast<std::size_t>(i)] = cov_option(model.kovrnd(i));
  auto name20 = [](int i) { return fmt::pad(fmt::trim(model.krandom(i)), 20); };

  // compute: an "NRM" effect shares the matrix of an earlier "NRM" effect of
  // the same name (or of the same name after its first character, when it
  // has a diagonal covariance matrix); an X-linked effect always gets its
  // own matrix, since one file cannot hold both kinds of inverse.  Without
  // pruning (iterative solutions, a pre-processed pedigree, which takes no
  // X-linked effect) every effect's matrix is the whole pedigree: the
  // autosomal effects share one, the X-linked ones another, so that each
  // effect reads the inverse of its own kind.
  int m = 0;
  int whole[2] = {0, 0};
  for (int i = 1; i <= krand; ++i) {
    const CovOption ki = kov[static_cast<std::size_t>(i)];
    if (!pedigree_based(ki)) continue;
    if (options.solvitonly || options.pedpreproc) {
      int& w = whole[ki == CovOption::Sex ? 1 : 0];
      if (w == 0) w = ++m;
      P.iranno(i) = w;
      continue;
    }
    if (ki == CovOption::Nrm) {
      for (int j = 1; j < i; ++j) {
        if (kov[static_cast<std::size_t>(j)] != CovOption::Nrm) continue;
        bool same = fmt::trim(model.krandom(j)) == fmt::trim(model.krandom(i));
        bool tail = name20(j).substr(1) == name20(i).substr(1) && model.diagonal.allocated() &&
                    i <= model.diagonal.hi() && model.diagonal(i) != 0;
        if (same || tail) {
          P.iranno(i) = P.iranno(j);
          break;
        }
      }
    }
    if (P.iranno(i) == 0) P.iranno(i) = ++m;
  }

  // write
  if (options.verbose) {
    int mx = 0;
    for (int i = 1; i <= krand; ++i) mx = std::max(mx, P.iranno(i));
    io::screen(fmt::free("no. of NRM matrices ", m, mx));
  }
}

}  // namespace zl

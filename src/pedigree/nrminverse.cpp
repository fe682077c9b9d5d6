#include "pedigree/nrminverse.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <unordered_map>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "pedigree/geninverse.h"
#include "pedigree/pseudolevels.h"
#include "state/filenames.h"
#include "state/geninverse_record.h"
#include "state/linked_list.h"
#include "state/model_record.h"
#include "state/nrminverse_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"

namespace zl {

// ---- pseudo-fixed codes -------------------------------------------------------

void pseudo_fix(int irand, int nan, int irunno) {
  // set up
  auto& P = pedigreelist;
  auto& R = randasfix;
  R.asfixed.alloc("asfixed", 0, nan, 0);
  if (!options.pseudofix) return;
  // grown, not allocated anew, past its first seven effects: the counts
  // of the effects already set are read by the likelihood later
  if (!R.nnpsfix.allocated())
    R.nnpsfix.alloc("nnpsfix", 1, std::max<int>(numbers.krand, irand), 0);
  else if (irand > R.nnpsfix.hi())
    R.nnpsfix.grow(std::max<int>(numbers.krand, irand), 0);
  auto out = [](const std::string& s) { sum_write(s); };

  // compute: the first running number of every listed code of this
  // effect; the pedigree stage has stopped on a code of no animal, and
  // pruning keeps every listed one
  int n = 0;
  const std::vector<int> entries = pseudo_fixed_entries(irand);
  if (!entries.empty()) {
    out("  ");
    out(fmt::free(" Levels treated as \"fixed\" "));
    std::unordered_map<std::int32_t, int> where;
    for (int i : entries) where.emplace(R.psfixcode(i), 0);
    for (int j = 1; j <= nan; ++j) {
      auto it = where.find(P.idwec(j, irunno));
      if (it != where.end() && it->second == 0) it->second = j;
    }
    for (int i : entries) {
      const int j = where[R.psfixcode(i)];
      if (j == 0) no_such_animal(i);
      out(fmt::I(i, 4) + "  " + fmt::pad(R.psfixname(i), 20) + fmt::I(R.psfixcode(i), 15) + fmt::I(j, 7) +
          fmt::I(P.idwec(j, irunno), 15));
      R.asfixed(j) = 1;
      ++n;
    }
  }
  out(fmt::free(" No. of levels to be treated as fixed =", n));
  R.nnpsfix(irand) = n;
}

namespace {

// set_inbreeding: the inbreeding coefficients of the matrix of effect irand
// with the Mendelian-sampling variances into nrmdiag (allocated by the
// caller); ready true when the variances are in place.  False when the
// method sets no coefficients (Quaas' algorithm).
bool set_inbreeding(int irand, bool& ready) {
  auto& P = pedigreelist;
  auto& N = nrminverse;
  const int k = P.iranno(irand);
  const int n = P.nannew(k);
  const CovOption cov = cov_option(model.kovrnd(irand));
  if (cov == CovOption::Nrm) {
    if (!P.inbrpredef && !options.quaasnrm) {
      if (options.meuwissen) {
        inbreed_meuwissen(k, n, ready);
      } else {
        nrm_inverse_detail::inbreed_tivok(k, n);
        ready = true;
      }
    } else if (P.inbrpredef) {
      for (int i = 1; i <= n; ++i) {
        int s = P.jdwec(i, k), t = P.kdwec(i, k);
        double d = 1.0;
        if (s > 0) d -= 0.25 * (1.0 + P.jwinbr(s, k));
        if (t > 0) d -= 0.25 * (1.0 + P.jwinbr(t, k));
        N.nrmdiag(i) = d;
        N.inbreed(i, k) = P.jwinbr(i, k);
      }
      N.inbrset(k) = 1;
      ready = true;
    } else {
      return false;
    }
  } else if (cov == CovOption::Sex) {
    nrm_inverse_detail::inbreed_xxlink(k, n);
  }
  return true;
}

}  // namespace

void nrm_inverse(int irand, io::BinWriter& out) {
  // set up
  auto& P = pedigreelist;
  auto& N = nrminverse;
  auto& L = linked_list;
  const int k = P.iranno(irand);
  const int n = P.nannew(k);
  const std::string kov(fmt::strip(model.kovrnd(irand)));
  const CovOption cov = cov_option(kov);
  if (options.details) io::screen(fmt::free("BEGIN nrm_inverse", irand));
  bool ready = false;  // Mendelian-sampling variances in place

  // inbreeding coefficients and Mendelian-sampling variances
  if (!options.pedpreproc) {
    N.nrmdiag.alloc("NRMDIAG", 1, n, 0.0);
    if (set_inbreeding(irand, ready)) inbr_summry(k, n, P.inbrpredef);
  } else {
    // the variances came with the pedigree (the model check has refused
    // the effects that need sexes); a copy is used, as the build turns
    // them into their reciprocals and another effect may need them
    N.nrmdiag.alloc("NRMDIAG", 1, n, 0.0);
    for (int i = 1; i <= n && i <= N.ppdiag.hi(); ++i) N.nrmdiag(i) = N.ppdiag(i);
    ready = true;
  }

  pseudo_fix(irand, n, k);

  // the exact count, which also holds the matrix to the largest store;
  // each builder then fills the store from its contributions in one go
  L.ifirst.alloc("IFIRST", 1, static_cast<std::int64_t>(n) + 1, 0);
  std::int64_t guess = std::min<std::int64_t>(25 * static_cast<std::int64_t>(n), kMaxZhz);
  nnrm_count(kov, n, k, guess);
  N.detl = 0.0;

  // compute
  if (cov == CovOption::Nrm && ready)
    nrm_inverse_detail::animal_nrm(k, n);
  else if (cov == CovOption::Sex)
    nrm_inverse_detail::animal_xlink(k, n);
  else
    animal_nrm_alt(k, n);

  // write
  write_nrm(out, irand, n, k);
  nrm_inverse_detail::write_pruned(k, n);
  nrm_inverse_detail::release_store();
  N.nrmdiag.dealloc();
  randasfix.asfixed.dealloc();
  if (options.details) io::screen(fmt::free("END nrm_inverse", irand));
}

// ---- the stage -------------------------------------------------------------------

namespace {

// sets_inbreeding: building the inverse of effect irand sets the inbreeding
// coefficients of its matrix (as nrm_inverse does), so a reused inverse
// needs them from "inbreed.bin".
bool sets_inbreeding(int irand) {
  const CovOption cov = cov_option(model.kovrnd(irand));
  if (!pedigree_based(cov) || options.siremodel || options.pedpreproc) return false;
  return cov == CovOption::Sex || pedigreelist.inbrpredef || !options.quaasnrm;
}

// inbreed_check: the state of "inbreed.bin" against this run's pedigrees,
// with the line saying why when it cannot be used.
io::CacheState inbreed_check(std::uint64_t ident) {
  bool any = false;
  for (int irand = 1; irand <= numbers.krand; ++irand) any = any || sets_inbreeding(irand);
  if (!options.pedigrees || !any) return io::CacheState::Ok;
  const io::CacheState st = inbreed_file(ident, false);
  io::cache_rebuilt(std::string(fmt::strip(filenames.inbrdfile)), st);
  return st;
}

// reused_coefficients: the coefficients of the matrix of effect irand,
// whose inverse was reused: from "inbreed.bin" when it matches, else
// computed as its build would, so that no foreign, damaged or missing
// coefficient reaches a result file.  Quaas's algorithm, which computes
// them only with the inverse, is stood in for by Meuwissen and Luo's (the
// same coefficients, without the square cost).  Called before the
// effect's "SEX" becomes "NRM".
void reused_coefficients(int irand, io::CacheState st, std::uint64_t ident) {
  auto& N = nrminverse;
  const int k = pedigreelist.iranno(irand);
  if (!options.pedigrees || options.siremodel || options.pedpreproc || N.inbrset(k) != 0) return;
  if (st == io::CacheState::Ok && inbreed_file(ident, true) == io::CacheState::Ok) return;
  const int n = pedigreelist.nannew(k);
  N.nrmdiag.alloc("NRMDIAG", 1, n, 0.0);
  bool ready = false;
  if (!set_inbreeding(irand, ready)) inbreed_meuwissen(k, n, ready);
  N.nrmdiag.dealloc();
}

// held_summary: the lines the build of the inverse of effect irand writes
// to "SumPedigree.out" (the inbreeding summary, the pseudo-fixed levels),
// in the build's order, for an inverse taken from its file: a held file
// gives the summary of a run without it.  Needs the coefficients of the
// effect's matrix (reused_coefficients).
void held_summary(int irand) {
  auto& P = pedigreelist;
  const int k = P.iranno(irand);
  const int n = P.nannew(k);
  const bool summary = options.pedigrees && !options.siremodel && !options.pedpreproc;
  // Quaas's algorithm writes its summary after the pseudo-fixed marks
  const bool after = cov_option(model.kovrnd(irand)) == CovOption::Nrm && !P.inbrpredef && options.quaasnrm;
  if (summary && !after) inbr_summry(k, n, P.inbrpredef);
  pseudo_fix(irand, n, k);
  randasfix.asfixed.dealloc();
  if (summary && after) inbr_summry(k, n, false);
}

}  // namespace

void gen_inverses() {
  // set up
  auto& P = pedigreelist;
  auto& N = nrminverse;
  auto& G = geninverse;
  linked_list.lnktxt = "NRMInv";
  if (io::unit_name(io::kSumPedigree) != std::string(fmt::strip(filenames.sumpedfile))) {
    io::close_unit(io::kSumPedigree);
    open_pedigree_summary();
  }
  if (options.pedigrees && !options.pedpreproc) setup_inbreed();
  const int krand = numbers.krand;
  const std::uint64_t inbr_id = options.pedigrees ? inbreed_identity() : 0;
  const io::CacheState inbr_state = inbreed_check(inbr_id);
  bool reused = false;
  // the inverse files this run has built or taken: a file taken again
  // (another effect of the same matrix) is taken without a summary, as in
  // a run that builds it
  std::set<std::string> met;
  G.nnginv.alloc("nnginv", 1, krand, 0);
  G.detginv.alloc("detginv", 1, krand, 0.0);
  G.textsum.alloc("textsum", 1, krand);

  // compute: per random effect its relationship inverse or general inverse
  for (int irand = 1; irand <= krand; ++irand) {
    const CovOption cov = cov_option(model.kovrnd(irand));
    if (pedigree_based(cov)) {
      const int k = P.iranno(irand);
      const std::string name = nrm_effect_file(irand);
      // a folder of that name is no file found: the writing names it
      std::error_code ec;
      bool reuse = !((cov == CovOption::Sex && P.dosage) || (cov == CovOption::Nrm && P.dose_ainv) ||
                     !std::filesystem::is_regular_file(name, ec) || (options.pseudofix && !options.solvitonly));
      bool match = false;
      if (reuse) {
        io::BinReader in;
        if (in.open(name)) check_nrmhead(match, k, nrm_kind(irand), nrm_identity(irand), in);
        if (match && !options.terse) io::screen(fmt::free("NRM inverse found", irand, k));
        if (match) reused_coefficients(irand, inbr_state, inbr_id);
        if (match && met.count(name) == 0) held_summary(irand);
        reused = reused || match;
      }
      met.insert(name);
      if (!match) {
        io::BinWriter out;
        if (!out.open(name)) throw inverse_unwritable(out, k);
        if (options.siremodel)
          nrm_invsire(irand, out);
        else
          nrm_inverse(irand, out);
        if (!out.close()) throw inverse_unwritable(out, k);
      }
      G.nnginv(irand) = N.nnrm;
      G.detginv(irand) = N.detl;
      model.kovrnd(irand) = "NRM";
    } else if (cov == CovOption::Gin) {
      check_ginverse(irand);
    }
    inverse_summary(irand);
  }
  if (options.details) io::screen(fmt::free("END gen_inverses"));

  // write: the end of the summary, the inbreeding coefficients
  write_zlmbottom(io::kSumPedigree);
  // "inbreed.bin" is written by runs that built every inverse, and in place
  // of a file that did not match
  if (options.pedigrees) {
    if (!reused || inbr_state == io::CacheState::Foreign || inbr_state == io::CacheState::Damaged)
      write_inbreed(inbr_id);
  }
  // the relationship-weighted average information and the accuracies of
  // the solutions (a male's own relationship) follow X-linked and
  // dosage-compensated matrices through the sexes
  bool sexes_kept = options.superai || P.dose_ainv;
  for (int irand = 1; irand <= krand; ++irand) sexes_kept = sexes_kept || xlinked_effect(irand);
  if (P.sexpredef && !sexes_kept) P.jwsex.dealloc();
  if (P.inbrpredef) P.jwinbr.dealloc();
}

}  // namespace zl

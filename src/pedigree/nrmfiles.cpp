/*
 * Names the files that keep relationship inverses and inbreeding coefficients, writes them, and
 * decides whether an existing one fits the current analysis. A checksum of the pedigree is the
 * base of both identities: one for the inverse of a random effect, one for the coefficients of all
 * matrices together. The writers store the identity near the start of the file and close with a
 * checksum record; the readers compare the identity first and then read to the end before they
 * accept the file. Data come from the global pedigree, inverse and element-store records, so a
 * build must have filled these before a writer runs.
 */
#include "pedigree/nrmfiles.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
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

// ---- names, kinds, checksums ---------------------------------------------

namespace {
// Puts k into a file name so that its last digit lands on position pos. A shorter name is padded
// with blanks first, so the position always exists.
std::string numbered(std::string name, std::size_t pos, int k) {
  // pos: 1-based position of the digit in the template
  if (name.size() < pos) name.resize(pos, ' ');
  if (k >= 0 && k <= 9) {
    name[pos - 1] = static_cast<char>('0' + k);
  } else {
    std::string d = std::to_string(k);
    // A longer number grows to the left over the template: with pos 10 and k = 12, at is 8 and the
    // two digits take positions 9 and 10. A number longer than pos starts at the first character.
    std::size_t at = pos >= d.size() ? pos - d.size() : 0;
    name.replace(at, d.size(), d);
  }
  return name;
}
}  // namespace

std::string nrm_file_name(int k) { return numbered(std::string(fmt::strip(filenames.nrmfile)), 10, k); }
std::string pruped_file_name(int k) { return numbered(std::string(fmt::strip(filenames.prupedfile)), 14, k); }

// Under PSEUDOFIX the inverse depends on the codes fixed for this effect, so two effects that
// share a matrix need separate files. The tag goes before the last dot: for effect 2, "a.bin"
// becomes "a_re2.bin"; a name without a dot gets it at the end.
std::string nrm_effect_file(int irand) {
  std::string name = nrm_file_name(pedigreelist.iranno(irand));
  if (!options.pseudofix) return name;
  const std::string tag = "_re" + std::to_string(irand);
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name + tag : name.insert(dot, tag);
}

// The sire model is tested first, so under it neither the covariance option nor dosage
// compensation affects the kind. Otherwise each covariance option looks at its own dosage switch:
// dosage for "SEX", dose_ainv for the rest.
std::int32_t nrm_kind(int irand) {
  auto& P = pedigreelist;
  if (options.siremodel) return options.siremgd ? kNrmSireMgd : kNrmSire;
  if (cov_option(model.kovrnd(irand)) == CovOption::Sex) return P.dosage ? kNrmDosage : kNrmXlinked;
  return P.dose_ainv ? kNrmDosage : kNrmAutosomal;
}

// Hashes the size and then each animal's row in running order. Optional columns enter only when
// they are in use, so switching one on changes the sum and earlier files no longer match. The
// order of the items is part of the file identity: changing it makes existing files unusable.
std::uint64_t pedigree_checksum(int k) {
  auto& P = pedigreelist;
  int n = P.nannew(k);
  io::Checksum f;
  f.i4(n);
  bool sex = P.jwsex.allocated() && P.jwsex.size() > 0;
  bool mgd = options.siremgd && P.ldwec.allocated() && P.ldwec.size() > 0;
  bool inb = P.inbrpredef && P.jwinbr.allocated() && P.jwinbr.size() > 0;
  // a pre-processed pedigree (one matrix) brings the values the inverse
  // is built from, and the coefficients "inbreed.bin" carries
  auto& N = nrminverse;
  bool pre = options.pedpreproc && k == 1 && N.ppdiag.allocated() && N.ppdiag.hi() >= n && N.inbreed.allocated();
  for (int i = 1; i <= n; ++i) {
    f.i4(P.idwec(i, k));
    f.i4(P.jdwec(i, k));
    f.i4(P.kdwec(i, k));
    if (sex) f.i4(P.jwsex(i, k));
    if (mgd) f.i4(P.ldwec(i, k));
    if (inb) f.r8(P.jwinbr(i, k));
    if (pre) {
      f.r8(N.inbreed(i, 1));
      f.r8(N.ppdiag(i));
    }
  }
  return f.h;
}

namespace {
// Hashed into the identity under PSEUDOFIX only; a new value makes files written with the old one
// fail the match.
constexpr std::int32_t kGivenFixedValues = 2;
}  // namespace

// Without PSEUDOFIX this is the plain pedigree checksum. With it, the factor and the fixed codes
// join in, because either one changes the elements of the inverse for the same pedigree.
std::uint64_t nrm_identity(int irand) {
  const std::uint64_t ped = pedigree_checksum(pedigreelist.iranno(irand));
  if (!options.pseudofix) return ped;
  // the codes pseudo_fix marks: those listed under the effect's name
  const std::vector<std::int64_t> codes = pseudo_fixed_codes(irand);
  io::Checksum f;
  f.i8(static_cast<std::int64_t>(ped));
  // the form of the inverse: given the fixed values (earlier files held
  // another matrix for the same codes)
  f.i4(kGivenFixedValues);
  f.r8(randasfix.psfixfact);
  f.i8(static_cast<std::int64_t>(codes.size()));
  for (std::int64_t c : codes) f.i4(static_cast<std::int32_t>(c));
  return f.h;
}

// ---- the relationship inverse file ------------------------------------------

io::WriteFailed inverse_unwritable(const io::BinWriter& out, int irunno) {
  // Returned rather than thrown, so that the caller throws it; the note adds the matrix number to
  // the writer's own failure.
  io::WriteFailed e = out.failure();
  e.notes.push_back(" ... the inverse of relationship matrix " + std::to_string(irunno) + " is not written");
  return e;
}

// Needs nrmdiag, nnrm, detl and the compressed rows of the element store as the build left them,
// so it must run before release_store. It also copies the count and log determinant to geninverse
// under the effect's number. A failed write is thrown as WriteFailed.
void write_nrm(io::BinWriter& out, int irand, int nan, int irunno) {
  // set up
  auto& P = pedigreelist;
  auto& N = nrminverse;
  auto& L = linked_list;
  auto& G = geninverse;
  if (!G.nnginv.allocated() || irand > G.nnginv.hi()) {
    // Room for at least krand effects, so that later effects up to that number do not allocate
    // again.
    int kr = std::max<int>(numbers.krand, irand);
    G.nnginv.alloc("nnginv", 1, kr, 0);
    G.detginv.alloc("detginv", 1, kr, 0.0);
    G.textsum.alloc("textsum", 1, kr);
  }
  G.nnginv(irand) = N.nnrm;
  G.detginv(irand) = N.detl;

  // write: the header carries, after the items every reader takes, the
  // kind of matrix and a checksum of the pedigree, for the reuse test
  std::uint64_t ck = nrm_identity(irand);
  bool ok = true;
  // An empty matrix has no first or last animal, so both identities are written as 0.
  out.i4(nan).i4(nan > 0 ? P.idwec(1, irunno) : 0).i4(nan > 0 ? P.idwec(nan, irunno) : 0).i4(options.siremodel ? 1 : 0);
  // The 64-bit identity goes out as two 32-bit halves, low half first; check_nrmhead joins them in
  // the same order.
  out.i4(nrm_kind(irand)).i4(static_cast<std::int32_t>(ck & 0xffffffffu)).i4(static_cast<std::int32_t>(ck >> 32));
  // end_record stands before ok in the test so that it is called even after an earlier failure; ok
  // keeps the failure until the single throw below.
  ok = out.end_record() && ok;
  out.i4(N.nnrm).r8(N.detl);
  ok = out.end_record() && ok;
  out.r8s(N.nrmdiag.data(), nan);
  ok = out.end_record() && ok;
  // One record per element, column before row. The number of records must equal the nnrm written
  // above, since check_nrmhead reads exactly that many.
  for (int r = 1; r <= nan; ++r) {
    for (std::int64_t p = L.ifirst(r); p < L.ifirst(r + 1); ++p) {
      out.i4(L.ivcol(p)).i4(r).r8(L.zhz(p));
      ok = out.end_record() && ok;
    }
  }
  ok = out.checksum_record() && ok;
  if (!ok) throw inverse_unwritable(out, irunno);
  if (options.verbose) {
    io::screen(fmt::free("NRM Inverse no. :", P.iranno(irand), "  \"" + std::string(fmt::strip(model.krandom(irand))) + "\""));
    io::screen(fmt::free("No. of elements =", N.nnrm, "  log determinant =", N.detl));
    if (options.siremodel) io::screen(fmt::free("Sire model !"));
  }
}

// iirand is the matrix number, not the effect; kind and ident are what nrm_kind and nrm_identity
// give for the effect. Elements are read only to test them and are not kept. nnrm and detl are set
// before the elements are checked, so use them only when match comes back true.
void check_nrmhead(bool& match, int iirand, std::int32_t kind, std::uint64_t ident, io::BinReader& in) {
  auto& P = pedigreelist;
  auto& N = nrminverse;
  auto no_match = [&]() {
    io::screen(fmt::free("File with NRM-inverse found - but no match for analysis !"));
    match = false;
  };
  match = true;

  // header: size, first and last identity, kind, pedigree checksum
  std::int32_t nan = 0, id1 = 0, id2 = 0, flag = 0, fkind = 0, lo = 0, hi = 0;
  if (in.next_record() != io::ReadStatus::Ok || !in.i4(nan) || !in.i4(id1) || !in.i4(id2) || !in.i4(flag) ||
      !in.i4(fkind) || !in.i4(lo) || !in.i4(hi))
    return no_match();
  if (nan != P.nannew(iirand)) return no_match();
  if (nan > 0 && (id1 != P.idwec(1, iirand) || id2 != P.idwec(nan, iirand))) return no_match();
  // Each half passes through an unsigned 32-bit type first. A negative lo widened directly would
  // fill the upper 32 bits with ones and spoil hi.
  std::uint64_t ck = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(hi)) << 32) | static_cast<std::uint32_t>(lo);
  if (fkind != kind || ck != ident) return no_match();

  // counts, diagonal and every element record must be there
  std::int32_t nn = 0;
  double det = 0.0;
  if (in.next_record() != io::ReadStatus::Ok || !in.i4(nn) || !in.r8(det)) return no_match();
  N.nnrm = nn;
  N.detl = det;
  // The diagonal must hold exactly one 8-byte value per animal: 24 bytes for 3 animals.
  if (in.next_record() != io::ReadStatus::Ok || in.left() != static_cast<std::size_t>(nan) * 8) return no_match();
  // every element inside the matrix, and the content as it was written
  if (nn < 0) return no_match();
  for (std::int32_t e = 0; e < nn; ++e) {
    std::int32_t c = 0, r = 0;
    double x = 0.0;
    if (in.next_record() != io::ReadStatus::Ok || !in.i4(c) || !in.i4(r) || !in.r8(x) || !in.record_done())
      return no_match();
    if (c < 1 || c > nan || r < 1 || r > nan) return no_match();
  }
  if (!in.rest_intact()) return no_match();
}

// ---- the pruned pedigree file ------------------------------------------------

namespace nrm_inverse_detail {

// Writes one text line per animal: running numbers of animal, sire and dam, then their original
// identities, then the inbreeding coefficient. The coefficients of matrix jj must therefore be set
// before the call.
void write_pruned(int jj, int nan) {
  auto& P = pedigreelist;
  auto& N = nrminverse;
  std::string name = pruped_file_name(jj);
  io::open_unit(io::kPrunedPed, name, io::Mode::Replace);
  for (int i = 1; i <= nan; ++i) {
    int s = P.jdwec(i, jj), t = P.kdwec(i, jj);
    std::string l;
    fmt::put_count(l, i, 8);
    fmt::put_count(l, s, 8);
    fmt::put_count(l, t, 8);
    // An unknown parent has running number 0, which is no index into idwec, so its identity is
    // written as 0.
    io::write_line(io::kPrunedPed, l + fmt::I(P.idwec(i, jj), 16) + fmt::I(s > 0 ? P.idwec(s, jj) : 0, 16) +
                                       fmt::I(t > 0 ? P.idwec(t, jj) : 0, 16) + fmt::F(N.inbreed(i, jj), 10, 6));
  }
  io::close_unit(io::kPrunedPed);
  if (options.verbose) io::screen(fmt::free("File", "\"" + name + "\"", "written"));
}

}  // namespace nrm_inverse_detail

// ---- "inbreed.bin" ---------------------------------------------------------------

namespace {

// m is the highest matrix number used by an effect and n the largest animal count among the
// matrices: two matrices of 5 and 8 animals give m = 2 and n = 8. Without any matrix both stay 0.
void inbreed_dims(int& m, int& n) {
  auto& P = pedigreelist;
  m = 0;
  n = 0;
  for (std::int64_t i = P.iranno.lo(); i <= P.iranno.hi(); ++i) m = std::max(m, P.iranno(i));
  for (int k = 1; k <= m; ++k) n = std::max(n, P.nannew(k));
}

}  // namespace

// One file serves all matrices, so a change in any pedigree, or in the matrix or kind of a
// pedigree-based effect, gives another identity. The kind counts because X-linked and autosomal
// coefficients differ for the same pedigree.
std::uint64_t inbreed_identity() {
  auto& P = pedigreelist;
  int m = 0, n = 0;
  inbreed_dims(m, n);
  io::Checksum f;
  f.i4(m);
  for (int k = 1; k <= m; ++k) f.i8(static_cast<std::int64_t>(pedigree_checksum(k)));
  for (int irand = 1; irand <= numbers.krand && irand <= P.iranno.hi(); ++irand)
    if (pedigree_based(cov_option(model.kovrnd(irand)))) {
      f.i4(P.iranno(irand));
      f.i4(nrm_kind(irand));
      // a build that passes over pseudo-fixed animals sets them no
      // coefficient of their own
      if (options.pseudofix) f.i8(static_cast<std::int64_t>(nrm_identity(irand)));
    }
  return f.h;
}

// Returns false and leaves the file alone while a matrix still lacks its coefficients; returns
// true once the file is complete, and throws when writing fails.
bool write_inbreed(std::uint64_t ident) {
  // check inputs: only when every matrix has its coefficients
  auto& P = pedigreelist;
  auto& N = nrminverse;
  int m = 0, n = 0;
  inbreed_dims(m, n);
  if (!N.inbreed.allocated() || !N.inbrset.allocated()) return false;
  for (int k = 1; k <= m; ++k)
    if (N.inbrset(k) == 0) return false;

  // write: record 1 ends with the identity, so that a reader can tell a
  // file of another pedigree; the last record is the content checksum
  io::BinWriter out;
  std::string name(fmt::strip(filenames.inbrdfile));
  if (!out.open(name)) throw out.failure();
  out.i4(m).i4(n);
  for (int k = 1; k <= m; ++k) out.i4(P.nannew(k));
  io::put_identity(out, kCacheInbreed, ident);
  bool ok = out.end_record();
  out.text(filenames.pedfile, 30);
  ok = out.end_record() && ok;
  // Each matrix takes n values whatever its own size, so that inbreed_file can find a coefficient
  // by a fixed stride.
  for (int k = 1; k <= m; ++k)
    for (int i = 1; i <= n; ++i) out.r8(i <= N.inbreed.hi1() ? N.inbreed(i, k) : 0.0);
  ok = out.end_record() && ok;
  auto rows = static_cast<std::int32_t>(P.idwec.hi1() - P.idwec.lo1() + 1);
  auto cols = static_cast<std::int32_t>(P.idwec.hi2() - P.idwec.lo2() + 1);
  out.i4(rows).i4(cols);
  ok = out.end_record() && ok;
  out.i4s(P.idwec.data(), P.idwec.size());
  ok = out.end_record() && ok;
  ok = out.checksum_record() && ok;
  // Closing can fail too, so its result counts before success is reported.
  ok = out.close() && ok;
  if (!ok) throw out.failure();
  return true;
}

// With load false the file is only tested. With load true, coefficients are copied after the whole
// file has passed, so a damaged file leaves the record unchanged.
io::CacheState inbreed_file(std::uint64_t ident, bool load) {
  // check inputs
  auto& P = pedigreelist;
  auto& N = nrminverse;
  int m = 0, n = 0;
  inbreed_dims(m, n);
  const std::string name(fmt::strip(filenames.inbrdfile));
  if (io::file_size(name) < 0) return io::CacheState::Missing;
  io::BinReader in;
  if (!in.open(name)) return io::CacheState::Missing;

  // compute: record 1 says whose coefficients they are; the others must
  // be whole and the coefficients finite and in [-1, 1] before any is taken
  std::int32_t fm = 0, fn = 0;
  if (in.next_record() != io::ReadStatus::Ok || !in.i4(fm) || !in.i4(fn)) return io::CacheState::Damaged;
  // The loop stops at the first difference, and the identity is read only when all sizes agree,
  // since it follows the m counts in the record.
  bool same = fm == m && fn == n;
  for (int k = 1; same && k <= m; ++k) {
    std::int32_t nk = 0;
    same = in.i4(nk) && nk == P.nannew(k);
  }
  if (!same || !io::take_identity(in, kCacheInbreed, ident)) return io::mismatch_state(in);
  std::vector<double> f(static_cast<std::size_t>(n) * static_cast<std::size_t>(m));
  // The first next_record passes over the pedigree name; the second reaches the coefficients.
  bool ok = in.next_record() == io::ReadStatus::Ok && in.next_record() == io::ReadStatus::Ok &&
            in.r8s(f.data(), static_cast<std::int64_t>(f.size())) && in.record_done() && in.rest_intact();
  for (double x : f) ok = ok && std::isfinite(x) && x >= -1.0 && x <= 1.0;
  if (!ok) return io::CacheState::Damaged;

  // write
  if (load && N.inbreed.allocated() && N.inbrset.allocated()) {
    for (int k = 1; k <= m && k <= N.inbrset.hi(); ++k) {
      // Coefficients already set in this run take precedence over those in the file. For the
      // others the stride is n: with n = 8, animal 3 of matrix 2 is f[10].
      if (N.inbrset(k) != 0) continue;
      for (int i = 1; i <= P.nannew(k) && i <= N.inbreed.hi1(); ++i)
        N.inbreed(i, k) = f[static_cast<std::size_t>(k - 1) * static_cast<std::size_t>(n) + static_cast<std::size_t>(i - 1)];
      N.inbrset(k) = 1;
    }
  }
  return io::CacheState::Ok;
}

}  // namespace zl

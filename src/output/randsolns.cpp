// "RnSoln_<effect>.dat": the solutions of every random effect with their
// standard errors, accuracies and inbreeding coefficients; the trait scale
// of reduced-rank fits and the combined prediction of a factor-analytic
// pair.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/covpoint.h"
#include "covariance/variances.h"
#include "io/binfile.h"
#include "io/fmt.h"
#include "io/units.h"
#include "inversion/invsparse.h"
#include "mmm/factmmm.h"
#include "mmm/mmmpeds.h"
#include "pedigree/ginheld.h"
#include "pedigree/inbreeding.h"
#include "pedigree/pseudofixed.h"
#include "pedigree/pseudolevels.h"
#include "output/solnfiles.h"
#include "output/writesolns.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/nrminverse_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace zl {

namespace {

void say(const std::string& s) { io::screen(s); }

// ---- inbreeding coefficients from "inbreed.bin" ---------------------------------

// read_inbreed: the coefficients of the run's pedigree from the file the
// pedigree stage left, when they are not in memory.  Nothing it finds
// wrong stops the run: the coefficients then stay as they are.
void read_inbreed() {
  // check inputs
  auto& N = nrminverse;
  if (!options.pedigrees || options.siremodel) return;
  if (N.inbrset.allocated() && N.inbrset.size() >= 1 && N.inbrset(1) != 0) return;
  const std::string name(fmt::strip(filenames.inbrdfile));
  const std::string none = fmt::free(" ... all inbreeding coefficients will be shown as zero");
  io::BinReader in;
  if (!in.open(name)) {
    say(fmt::free("Cannot find file with inbreeding coefficients"));
    say(fmt::free("Inbreeding coefficients may be shown as zero"));
    return;
  }

  // set up: records 1 and 2, the status of the second kept
  std::int32_t m = 0, n = 0;
  if (in.next_record() == io::ReadStatus::Ok) {
    in.i4(m);
    in.i4(n);
  }
  std::string stored;
  bool ok = in.next_record() == io::ReadStatus::Ok && in.text(stored, 30);
  const std::int64_t ext1 = N.inbreed.allocated() ? N.inbreed.hi1() - N.inbreed.lo1() + 1 : 0;
  const std::int64_t ext2 = N.inbreed.allocated() ? N.inbreed.hi2() - N.inbreed.lo2() + 1 : 0;

  // compute: the first test that applies decides
  if (ok && stored.substr(0, 3) != "   " && fmt::trim(stored) != fmt::trim(filenames.pedfile)) {
    say(fmt::free("Mismatch: pedigree file/ inbreed file ?"));
    say(fmt::X(10) + fmt::free("pedigree file .par  :", "\"" + std::string(fmt::trim(filenames.pedfile)) + "\""));
    say(fmt::X(10) + fmt::free("ped.file for inbreed:", "\"" + std::string(fmt::trim(stored)) + "\""));
    say(none);
  } else if (ok && (n != ext1 || (!options.sigam && m != ext2))) {
    say(fmt::free("Mismatch: dimension for \"inbreed\"?"));
    say(fmt::free("  .       dimension 1: ", n, ext1));
    if (!options.sigam) say(fmt::free("  .       dimension 2: ", m, ext2));
    say(none);
  } else if (!ok) {
    say(fmt::free("Read error for  \"" + name + "\""));
    say(none);
  } else {
    // n by m values, animal index fastest; a short record or a file whose
    // closing checksum fails leaves the coefficients as they were
    std::vector<double> buf(static_cast<std::size_t>(ext1 * ext2));
    if (in.next_record() == io::ReadStatus::Ok && in.r8s(buf.data(), ext1 * ext2) && in.record_done() &&
        in.rest_intact()) {
      std::copy(buf.begin(), buf.end(), N.inbreed.data());
    } else {
      say(fmt::free("Read error for  \"" + name + "\""));
      say(none);
    }
  }
}

// ---- one solution line -------------------------------------------------------------

// What the lines of one effect share.
struct EffectForm {
  bool se = false;       // standard errors are written
  bool rr = false;       // reduced-rank fit
  bool inbr = false;     // the effect has a relationship matrix: "Inbr %" column
  double sigma2(int iq) const;
  bool pseudo_fixed(std::int64_t icode) const;
  int irand = 0;
  std::vector<std::int64_t> fixed_codes;  // levels PSEUDOFIX treats as fixed, sorted
};

bool EffectForm::pseudo_fixed(std::int64_t icode) const {
  return std::binary_search(fixed_codes.begin(), fixed_codes.end(), icode);
}

// The variance of coefficient iq of the effect.
double EffectForm::sigma2(int iq) const { return matrix_element(irand, iq, iq); }

// level_head: the running number i of a level (I6) and, on its first
// line, its code (I14), in columns 1-20.  A running number past six
// digits (a millionth level) takes the blanks before the code, which no
// code fills, so that the columns after it stay where the file's readers
// take them.
std::string level_head(std::int64_t i, bool first, std::int64_t icode) {
  std::string l;
  fmt::put_count(l, i, 6);
  const int rest = std::max(20 - static_cast<int>(l.size()), 0);
  if (first) {
    fmt::put_count(l, icode, rest);  // after a digit: a blank kept
  } else {
    l.append(static_cast<std::size_t>(rest), ' ');
  }
  return l;
}

// sol_line: one solution line of level i (identity icode) and coefficient
// iq with solution zz, variance v (shown as its root when positive),
// inbreeding ffx and own relationship rel (the level's diagonal element of
// the effect's relationship matrix or of the matrix a general inverse is
// the inverse of, 1 without one).  The accuracy is the root of
// 1 - va/(rel sigma2), va the error variance it takes (v, but under
// PSEUDOFIX that of the level's deviation from its mean given the fixed
// values, whose variance rel then is: the error of the fixed levels'
// estimates, which v takes in, is no part of it); with a zero variance of
// the effect (or own relationship) 0, which the file shows where there is
// no accuracy.  A level that PSEUDOFIX treats as fixed has none either: the
// relationship matrix gives it no prior variance that its error variance
// is a share of (the ratio came out as -2.5 and the like), so it shows 0
// too.
std::string sol_line(const EffectForm& f, std::int64_t i, std::int64_t icode, int iq, double zz, double v, double va,
                     double ffx, double rel, bool tr_scale) {
  std::string l = level_head(i, iq == 1, icode) + fmt::I(iq, 3) + fmt::G(zz, 16, 6);
  if (f.se) {
    double s = v > 0.0 ? std::sqrt(v) : v;
    l += fmt::G(s, 16, 6);
    if (!f.rr) {
      double sig = tr_scale || f.pseudo_fixed(icode) ? 0.0 : f.sigma2(iq);
      double sa = va > 0.0 ? std::sqrt(va) : va;
      double r = sig > 0.0 && rel > 0.0 ? 1.0 - sa * sa / (rel * sig) : 0.0;
      r = r > 0.0 ? std::sqrt(r) : 0.0;
      l += fmt::F(r, 8, 3);
    }
  }
  if (iq == 1 && f.inbr) fmt::put_real(l, fmt::Real::F, 100.0 * ffx, 8, 3);
  return l;
}

// header_line: the column heads in 80 characters; where PSEUDOFIX treats
// levels of the effect as fixed and accuracies are written, a note after
// them says what their accuracy column holds.
std::string header_line(const EffectForm& f) {
  std::string h = " Run N   Original ID Tr     Solution   ";
  if (f.se) {
    h += "     St.Error   ";
    if (!f.rr) h += "Accuracy";
  }
  if (f.inbr) h += "  Inbr %";
  h = fmt::pad(h, 80);
  if (f.se && !f.rr && !f.fixed_codes.empty())
    h += "  (PSEUDOFIX: a fixed level's accuracy 0.000, others' given the fixed values)";
  return h;
}

// Identity and inbreeding of level i of effect k.
void level_identity(int k, std::int64_t i, bool ped, std::int64_t& id, double& ffx) {
  ffx = 0.0;
  if (ped) {
    const int m = pedigreelist.iranno(k);
    id = pedigreelist.idwec(i, m);
    const auto& inb = nrminverse.inbreed;
    if (!options.siremodel && inb.allocated() && i >= inb.lo1() && i <= inb.hi1() && m >= inb.lo2() &&
        m <= inb.hi2())
      ffx = inb(i, m);
  } else {
    id = levels.rn_codes(k, 1)(i);
  }
}

// The diagonal element of level i in the relationship matrix of effect k,
// whose inbreeding coefficient is ffx: 1 + F; in the X-linked matrix a
// male's 0.5, as he carries one X; times g^2 for a male of a matrix scaled
// by the dosage compensation factor g.  1 + F where the sexes are not
// known (no X-linked or scaled matrix), and for every effect without a
// relationship matrix (F 0).
double own_relationship(int k, std::int64_t i, double ffx) {
  const auto& P = pedigreelist;
  const int m = P.iranno.allocated() && k >= P.iranno.lo() && k <= P.iranno.hi() ? P.iranno(k) : 0;
  const bool sexes = m > 0 && !options.siremodel && P.jwsex.allocated() && P.jwsex.size() > 0 &&
                     i >= P.jwsex.lo1() && i <= P.jwsex.hi1() && m >= P.jwsex.lo2() && m <= P.jwsex.hi2();
  if (!sexes || P.jwsex(i, m) != 1) return 1.0 + ffx;
  const bool xlinked = xlinked_effect(k);
  const double scale = (xlinked ? P.dosage : P.dose_ainv) ? P.dc_gamma * P.dc_gamma : 1.0;
  return (xlinked ? 0.5 : 1.0 + ffx) * scale;
}

// gin_diagonal: the own relationship of every level of effect k, whose
// general inverse file holds the inverse of its matrix: the diagonal of
// that matrix, by one sparse inversion of the held elements.  Empty, with
// a screen line, when the elements cannot be inverted (no positive
// definite matrix): the accuracies are then relative to 1.
std::vector<double> gin_diagonal(int k) {
  // set up: the elements streamed from the held file on every walk, never
  // copied: a copy would lie beside the factor of the file's matrix
  const std::string effect(fmt::trim(model.krandom(k)));
  const ElementSource held = [k](const ElementSink& take) {
    for_each_held_block(k, [&take](const GinBlock& b) {
      take(ElementRun{b.row.data(), b.col.data(), b.val.data(), b.n});
      return true;
    });
  };
  std::int64_t n = levels.rn_nlev(k, 1);
  held([&n](const ElementRun& run) {
    for (std::size_t e = 0; e < run.n; ++e) n = std::max<std::int64_t>({n, run.row[e], run.col[e]});
  });

  // compute: in the storage of the mixed model equations' factor, whose
  // solutions and diagonal of the inverse are read out by now, so that the
  // step holds no large block of its own beside it: its node work blocks,
  // grown to its largest node, which holds the effect's dense block when
  // it has one, and its values' room, which the factor of the file's
  // matrix fits in when its pattern is no larger.  That spends the
  // equations' factor.
  Arr1<double>* room = nullptr;
  if (sparse.xspars.allocated()) {
    held_factor().spend();
    room = &sparse.xspars;
  }
  std::vector<double> d;
  if (!inverse_diagonal(n, held, LentStorage{sparse.work, room}, d))
    say(fmt::free("Accuracies of " + fmt::quoted(effect) + " relative to 1: the matrix of " +
                  fmt::quoted(gin_file_name(k, 0, 0)) + " could not be inverted"));
  return d;
}

// given_fixed_diagonals: the own relationship of every level of effect k
// where it is not 1 + F: in a sire model, and where PSEUDOFIX treats
// levels of the effect as fixed.  The diagonal of the matrix whose inverse
// the effect's relationship inverse file holds, over the levels that are
// not fixed: each level's variance given the fixed levels' values, from
// the parents (sire, maternal grandsire and grand-dam in a sire model) and
// the file's diagonal record (1/D, -1/D for a fixed level); 0 for a fixed
// level.  Related ancestors take it above 1, as inbreeding does for
// animals; a fixed relative takes it below.  Stops when the file's
// diagonal record cannot be read.
std::vector<double> given_fixed_diagonals(int k) {
  // set up
  const auto& P = pedigreelist;
  const std::int64_t n = levels.rn_nlev(k, 1);
  std::vector<double> rec;
  int m = 0;
  read_nrm_diagonal(k, n, m, rec);

  // compute
  std::vector<double> a;
  if (options.siremodel) {
    const bool mgd = options.siremgd && P.ldwec.allocated() && P.ldwec.size() > 0;
    sire_diagonal(n, P.jdwec.ptr(1, m), P.kdwec.ptr(1, m), mgd ? P.ldwec.ptr(1, m) : nullptr, rec.data(), a);
    return a;
  }
  // a record dosage compensation scaled is unscaled, and the variance
  // scaled back as own_relationship scales 1 + F; a level below no fixed
  // one takes its 1 + F
  std::vector<double> scale(static_cast<std::size_t>(n)), whole(static_cast<std::size_t>(n));
  for (std::int64_t i = 1; i <= n; ++i) {
    std::int64_t id = 0;
    double ffx = 0.0;
    level_identity(k, i, true, id, ffx);
    scale[static_cast<std::size_t>(i - 1)] = own_relationship(k, i, 0.0);
    whole[static_cast<std::size_t>(i - 1)] = 1.0 + ffx;
  }
  LevelPedigree ped = animal_levels(n, P.jdwec.ptr(1, m), P.kdwec.ptr(1, m));
  take_diagonal_record(ped, rec.data(), scale.data());
  conditional_diagonal(ped, whole.data(), a);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] *= scale[i];
  return a;
}

// ---- the scale of the traits --------------------------------------------------------

// trait_factor: what carries the solutions of effect k to the scale of the
// traits (or of the regression coefficients): F, mfit by mfit, column q
// for the level's q-th solution.  A reduced-rank run solves for the
// components of the factor of the point's matrix (G = F F', F as the back
// transform returns it, pivoted rows placed at their traits), so F is that
// factor, zero where the point's matrix is not valid; any other run solves
// on the scale of the traits, so F is the identity.  The trait-scale file
// of an effect and the combined file of a pair both take their factors
// from here: any other rotation of G's factor (its eigenvectors, say)
// gives other values.
std::vector<double> trait_factor(const CovPoint& pt, int k, int mfit) {
  std::vector<double> f(static_cast<std::size_t>(mfit) * mfit, 0.0);
  if (!options.principal) {
    for (int t = 0; t < model.kkfit(k); ++t) f[static_cast<std::size_t>(t) * (mfit + 1)] = 1.0;
  } else if (pt.state(k) == MatrixState::Valid) {
    pt.copy(k, 1, mfit, f.data());
  }
  return f;
}

// on_traits: v(t) = sum over q = 1..kr of F(t, q) c(q) for t = 1..kf, the
// level's values on the scale of the traits from its solutions c (both
// indexed from 1).
void on_traits(const std::vector<double>& f, int mfit, int kr, int kf, const std::vector<double>& c,
               std::vector<double>& v) {
  v.assign(static_cast<std::size_t>(kf) + 1, 0.0);
  for (int t = 1; t <= kf; ++t)
    for (int q = 1; q <= kr; ++q)
      v[static_cast<std::size_t>(t)] +=
          f[static_cast<std::size_t>(t - 1) + static_cast<std::size_t>(q - 1) * mfit] * c[static_cast<std::size_t>(q)];
}

// level_solutions: the krfit(k) solutions of level i of effect k (indexed
// from 1; 0 for an equation not in the system).
void level_solutions(int k, std::int64_t i, std::vector<double>& c) {
  const int kr = model.krfit(k);
  c.assign(static_cast<std::size_t>(kr) + 1, 0.0);
  const std::int64_t e = mudmap.rn_start(k) + (i - 1) * kr;
  for (int q = 1; q <= kr; ++q) c[static_cast<std::size_t>(q)] = eqn_solution(e + q).u;
}

// ---- the combined prediction of a factor-analytic pair ------------------------------

bool pair_with_previous(int k) {
  if (k <= 1 || !model.diagonal(k)) return false;
  std::string a(fmt::trim(model.krandom(k - 1))), b(fmt::trim(model.krandom(k)));
  return a.size() >= 1 && b.size() >= 1 && a.substr(1) == b.substr(1) && model.kkfit(k - 1) == model.kkfit(k) &&
         fmt::strip(model.kovrnd(k - 1)) == fmt::strip(model.kovrnd(k)) &&
         levels.rn_nlev(k - 1, 1) == levels.rn_nlev(k, 1);
}

// write_pair: the combined file of effects k-1 (common part) and k
// (specific part): per level the sum of both effects' values on the scale
// of the traits, each as its own trait-scale file has it.
void write_pair(int k, bool ped, const CovPoint& pt, int mfit) {
  // set up
  const int kf = model.kkfit(k);
  const std::string name = "RnSoln_" + std::string(fmt::trim(model.krandom(k - 1))).substr(0, 1) + "+" +
                           std::string(fmt::trim(model.krandom(k))) + ".dat";
  io::open_unit(io::kRnSolnPair, name, io::Mode::Write);
  const std::vector<double> fc = trait_factor(pt, k - 1, mfit), fs = trait_factor(pt, k, mfit);

  // compute and write
  std::vector<double> c, vc, vs;
  for (std::int64_t i = 1; i <= levels.rn_nlev(k, 1); ++i) {
    std::int64_t id = 0;
    double ffx = 0.0;
    level_identity(k, i, ped, id, ffx);
    level_solutions(k - 1, i, c);
    on_traits(fc, mfit, model.krfit(k - 1), kf, c, vc);
    level_solutions(k, i, c);
    on_traits(fs, mfit, model.krfit(k), kf, c, vs);
    for (int t = 1; t <= kf; ++t) {
      const double x = vc[static_cast<std::size_t>(t)] + vs[static_cast<std::size_t>(t)];
      io::write_line(io::kRnSolnPair,
                     level_head(i, t == 1, id) + fmt::I(t, 3) + fmt::G(x, 16, 6));
    }
  }
  io::close_unit(io::kRnSolnPair);
}

// The screen line of an effect: its number, name, solutions and how many
// of them are exactly 0.
void zero_count_line(int k, std::int64_t nsol, std::int64_t nzero) {
  say(fmt::I(k, 4) + fmt::X(2) + fmt::pad(model.krandom(k), 20) + fmt::I(nsol, 8) + fmt::X(2) + "zero soln.s" +
      fmt::I(nzero, 8));
}

}  // namespace

// ---- the stages ---------------------------------------------------------------------

void write_randsolns() {
  // set up
  read_inbreed();
  const int krand = numbers.krand, mfit = std::max(numbers.mfit, 1);
  std::vector<double> vv, comp(static_cast<std::size_t>(mfit) + 1), v;
  // the factors of reduced-rank effects, for the trait-scale files
  CovPoint pt;
  if (options.principal) pt = decode_point(estimates.parvec, PointScope::Random);

  // compute and write: effect by effect
  for (int k = 1; k <= krand; ++k) {
    const CovOption cov = cov_option(model.kovrnd(k));
    // the effect absorbed into the residual has no equations, and the
    // random part of a semi-parametric covariable gets no file
    if (cov == CovOption::Peq) continue;
    EffectForm f;
    f.irand = k;
    f.se = solutions.solserrors;
    f.rr = options.principal;
    f.inbr = pedigree_based(cov);
    if (f.inbr) f.fixed_codes = pseudo_fixed_codes(k);
    if (model.semiprnd(k)) continue;
    if (f.rr) vv = trait_factor(pt, k, mfit);
    const std::string name(fmt::trim(model.krandom(k)));
    const std::string fname = "RnSoln_" + name + ".dat";
    io::open_unit(io::kRnSoln, fname, io::Mode::Write);
    io::write_line(io::kRnSoln, header_line(f));
    if (f.rr) {
      io::open_unit(io::kRnSolnTr, "RnSoln_" + name + "-tr.dat", io::Mode::Write);
      io::write_line(io::kRnSolnTr, header_line(f));
    }
    const int kr = model.krfit(k), kf = model.kkfit(k);
    const std::int64_t nlev = levels.rn_nlev(k, 1);
    // a general inverse is the inverse of the effect's own matrix, whose
    // diagonal the accuracies are relative to, as is a relationship
    // inverse whose diagonal is not 1 + F: a sire model's, or one given
    // the values of pseudo-fixed levels
    std::vector<double> gdiag;
    if (f.se && !f.rr && cov == CovOption::Gin) gdiag = gin_diagonal(k);
    if (f.se && !f.rr && f.inbr && (options.siremodel || !f.fixed_codes.empty())) gdiag = given_fixed_diagonals(k);
    std::int64_t e = mudmap.rn_start(k), nzero = 0;
    for (std::int64_t i = 1; i <= nlev; ++i) {
      std::int64_t id = 0;
      double ffx = 0.0;
      level_identity(k, i, f.inbr, id, ffx);
      double rel = f.inbr ? own_relationship(k, i, ffx) : 1.0;
      if (i <= static_cast<std::int64_t>(gdiag.size())) rel = gdiag[static_cast<std::size_t>(i - 1)];
      for (int q = 1; q <= kr; ++q) {
        EqnSolution s = eqn_solution(++e);
        if (s.u == 0.0) ++nzero;
        const auto& w = solutions.solerrw;
        const double va = w.allocated() && s.row >= w.lo() && s.row <= w.hi() ? w(s.row) : s.v;
        io::write_line(io::kRnSoln, sol_line(f, i, id, q, s.u, s.v, va, ffx, rel, false));
        comp[static_cast<std::size_t>(q)] = s.u;
      }
      if (f.rr) {
        on_traits(vv, mfit, kr, kf, comp, v);
        for (int t = 1; t <= kf; ++t)
          io::write_line(io::kRnSolnTr,
                         sol_line(f, i, id, t, v[static_cast<std::size_t>(t)], 0.0, 0.0, ffx, rel, true));
      }
    }
    zero_count_line(k, nlev * kr, nzero);
    io::close_unit(io::kRnSoln);
    io::close_unit(io::kRnSolnTr);
    if (pair_with_previous(k)) write_pair(k, f.inbr, pt, mfit);
  }
}

}  // namespace zl

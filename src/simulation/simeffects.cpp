// The random effects of the data simulation run: how the levels of each
// effect are drawn (the structure the analysis fits for it), and the
// draws of a replicate.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/variances.h"
#include "io/binfile.h"
#include "io/fmt.h"
#include "pedigree/nrmfiles.h"
#include "pedigree/pseudofixed.h"
#include "simulation/randnos.h"
#include "simulation/simrun.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/nrminverse_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"

namespace zl::simulate_data_detail {

namespace {

// get_inbreed: the inbreeding coefficients from "inbreed.bin", when it
// belongs to the run's pedigrees (its identity and checksums match).
void get_inbreed() {
  auto& N = nrminverse;
  const bool ok = N.inbreed.allocated() && N.inbrset.allocated() &&
                  inbreed_file(inbreed_identity(), true) == io::CacheState::Ok;
  if (!ok) {
    errl_set(1, fmt::free("Inbreeding coefficients not set/no success retrieving file  "));
    errl_set(2, fmt::free("... delete any \"nrminvers*.bin\" files from previous runs ..."));
    write_errlines(1, 2, true);
  }
}

// Inbreeding coefficient of animal x of matrix m; 0 for an unknown parent.
double inbreeding_of(I32 x, int m) { return x >= 1 ? nrminverse.inbreed(x, m) : 0.0; }

// Mendelian-sampling variance of an animal of the X-linked matrix: a male
// takes half his dam's X, a female her sire's whole and half her dam's;
// ft is the dam's X-linked inbreeding coefficient.
double xlinked_variance(bool female, I32 s, I32 t, double ft) {
  if (t < 1) return s < 1 && female ? 1.0 : 0.5;
  if (!female || s >= 1) return 0.25 * (1.0 - ft);
  return 0.25 * (3.0 - ft);
}

// plan_effect: how the levels of random effect k are drawn, the covariance
// structure the analysis fits for it: with the residuals ("PEQ", no
// factor of its own), independent levels ("IDE"), or down
// the effect's pedigree (parents before offspring) with each level's
// Mendelian-sampling variance: the sire model's (the ancestors unrelated
// and not inbred), the X-linked one, or the autosomal one with the
// parents' inbreeding; a dosage factor scales the males' values of the
// matrices it applies to.  check_draw_matrices has judged every matrix
// before; a missing "inbreed.bin" stops the run here, before anything is
// written.
EffectDraw plan_effect(int k, double zz) {
  // set up: the factor, of rank krfit
  EffectDraw d;
  const CovOption opt = cov_option(model.kovrnd(k));
  if (opt == CovOption::Peq) {
    d.rule = DrawRule::InResidual;
    return d;
  }
  const int kfit = model.kkfit(k);
  const std::vector<double> sig = matrix_half(k);
  xjvninitial(sig.data(), zz, kfit, model.krfit(k), kfit, d.f);
  if (opt != CovOption::Nrm) return d;

  // compute: the rule and each level's Mendelian-sampling variance
  auto& P = pedigreelist;
  const int m = d.m = P.iranno(k);
  const std::int64_t n = std::max<std::int64_t>(levels.rn_nlev(k, 1), 0);
  const I32* sire = P.jdwec.ptr(1, m);
  const I32* dam = P.kdwec.ptr(1, m);
  d.sd.assign(static_cast<std::size_t>(n) + 1, 0.0);
  if (options.siremodel) {
    // an ancestor reached twice counts once with the sum of its coefficients
    d.rule = DrawRule::Sire;
    d.mgd = options.siremgd && P.ldwec.allocated() && P.ldwec.size() > 0;
    const LevelPedigree ped = sire_levels(n, sire, dam, d.mgd ? P.ldwec.ptr(1, m) : nullptr);
    for (std::int64_t a = 1; a <= n; ++a) d.sd[static_cast<std::size_t>(a)] = std::sqrt(std::max(ped.at(a).var, 0.0));
    return d;
  }
  const auto& inbrset = nrminverse.inbrset;
  if (!(inbrset.allocated() && m <= inbrset.hi() && inbrset(m))) get_inbreed();
  const bool xlinked = xlinked_effect(k);
  const bool dosage = xlinked ? P.dosage : P.dose_ainv;
  const bool sexes = P.jwsex.allocated() && P.jwsex.size() > 0 && m <= P.jwsex.hi2() && n <= P.jwsex.hi1();
  if ((xlinked || dosage) && !sexes) {
    errl_set(1, fmt::free("Cannot simulate data for this random effect : "));
    errl_set(2, fmt::free(fmt::pad(model.krandom(k), 20), k, " ... the sexes of its pedigree are not at hand"));
    write_errlines(1, 2, true);
  }
  d.rule = xlinked ? DrawRule::Xlinked : DrawRule::Autosomal;
  if (dosage) d.male_factor = P.dc_gamma;
  for (std::int64_t a = 1; a <= n; ++a) {
    const I32 s = sire[a - 1], t = dam[a - 1];
    double v = 1.0;
    if (xlinked) {
      v = xlinked_variance(P.jwsex(a, m) == 2, s, t, inbreeding_of(t, m));
    } else if (s >= 1 && t >= 1) {
      v = 0.5 - 0.25 * (inbreeding_of(s, m) + inbreeding_of(t, m));
    } else if (s >= 1 || t >= 1) {
      v = 0.75 - 0.25 * inbreeding_of(s >= 1 ? s : t, m);
    }
    d.sd[static_cast<std::size_t>(a)] = std::sqrt(std::max(v, 0.0));
  }
  return d;
}


}  // namespace

void plan_randeffs(SimRun& w) {
  w.draws.clear();
  w.draws.resize(static_cast<std::size_t>(w.krand) + 1);
  for (int k = 1; k <= w.krand; ++k) w.draws[static_cast<std::size_t>(k)] = plan_effect(k, w.zz);
}

void sample_randeffs(SimRun& w) {
  std::vector<double> rvec, ss;
  for (int k = 1; k <= w.krand; ++k) {
    // set up
    const EffectDraw& d = w.draws[static_cast<std::size_t>(k)];
    if (d.rule == DrawRule::InResidual) continue;
    const int kfit = model.kkfit(k);
    const std::int64_t nlev = levels.rn_nlev(k, 1);
    rvec.assign(static_cast<std::size_t>(kfit), 0.0);
    ss.assign(static_cast<std::size_t>(kfit) * kfit, 0.0);
    std::vector<double>& vals = w.rrvec[static_cast<std::size_t>(k)];
    vals.assign(static_cast<std::size_t>(kfit) * static_cast<std::size_t>(std::max<std::int64_t>(nlev, 0)), 0.0);
    auto accumulate = [&] {
      for (int j = 0; j < kfit; ++j)
        for (int i = j; i < kfit; ++i) ss[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * kfit] += rvec[i] * rvec[j];
    };

    // compute: independent levels, or down the pedigree, the ancestors'
    // values (before any dosage factor) times their coefficients plus the
    // level's own deviate
    const auto& P = pedigreelist;
    const int m = d.m;
    for (std::int64_t a = 1; a <= nlev; ++a) {
      xjvnormal(d.f, rvec.data());
      accumulate();
      double* out = vals.data() + static_cast<std::size_t>(a - 1) * kfit;
      if (d.rule == DrawRule::Independent) {
        std::copy(rvec.begin(), rvec.end(), out);
        continue;
      }
      const double sd = d.sd[static_cast<std::size_t>(a)];
      for (int i = 0; i < kfit; ++i) out[i] = sd * rvec[i];
      // a parent entry below 1 counts as unknown
      auto add = [&](I32 p, double c) {
        if (p < 1) return;
        const double* pv = vals.data() + static_cast<std::size_t>(p - 1) * kfit;
        for (int i = 0; i < kfit; ++i) out[i] += c * pv[i];
      };
      const I32 s = P.jdwec(a, m), t = P.kdwec(a, m);
      if (d.rule == DrawRule::Autosomal) {
        add(s, 0.5);
        add(t, 0.5);
      } else if (d.rule == DrawRule::Xlinked) {
        if (P.jwsex(a, m) == 2) add(s, 1.0);
        add(t, 0.5);
      } else {
        add(s, 0.5);
        add(t, 0.25);
        if (d.mgd) add(P.ldwec(a, m), 0.25);
      }
    }
    if (d.male_factor != 1.0)
      for (std::int64_t a = 1; a <= nlev; ++a) {
        if (P.jwsex(a, m) != 1) continue;
        double* out = vals.data() + static_cast<std::size_t>(a - 1) * kfit;
        for (int i = 0; i < kfit; ++i) out[i] *= d.male_factor;
      }

    // write: the empirical covariance matrix of the draws; an effect of
    // one level shows its sum of products
    const double div = nlev >= 2 ? static_cast<double>(nlev - 1) : 1.0;
    std::size_t ij = T(w.mfit) * k;
    for (int i = 1; i <= kfit; ++i)
      for (int j = i; j <= kfit; ++j)
        w.simcov[ij++] = ss[static_cast<std::size_t>(j - 1) + static_cast<std::size_t>(i - 1) * kfit] / div;
  }
}

}  // namespace zl::simulate_data_detail

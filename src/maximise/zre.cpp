#include "maximise/zre.h"

#include "mmm/rrchain.h"
#include "state/datavecs.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/phimat.h"
#include "state/socialeffects.h"

namespace zl {

ZreStatus zre_add_subject(ZreSums& z, const DataVecs& d, const double* ry, const double* wt, const RrLayout* lay,
                          int skip, const std::vector<char>& semip, std::string& text) {
  // set up
  const int nq = numbers.nq;
  const auto& ph = phimat;
  auto& se = socialeffects;

  // compute: record by record
  for (int iobs = 1; iobs <= d.nobs; ++iobs) {
    double x = ry[iobs - 1];
    if (wt) x *= wt[iobs - 1];
    if (x == 0.0) continue;
    const int iq = nq > 1 ? d.ynq(iobs) : 1;
    for (int irand = 1; irand <= z.krand; ++irand) {
      if (irand == skip || semip[static_cast<std::size_t>(irand)]) continue;
      const bool pair = flag_set(model.ksigam, irand);
      for (int part = 0; part < (pair ? 2 : 1); ++part) {
        const int jr = part == 0 ? value_or_zero(model.kranno, irand, iq) : value_or_zero(model.kranno2, irand, iq);
        if (jr <= 0) continue;
        if (!lay) {
          double* s = z.level(d.iraand(jr, iobs), irand);
          const int row = (part == 0 ? 0 : model.add_sigam(jr, iq)) + model.iqrun(iq, jr);
          s[row - 1] += x;
          continue;
        }
        // the basis row at the record's level of the effect's control
        // variable; a pair's second effect fills the coefficients after the
        // first's (sigoff), at its own level
        const RrEffect& e = lay->at(jr, iq);
        const int t = d.imeta(e.ctrl, iobs);
        // the levels the record reaches: its own, or for a social effect
        // every other member of its group, each times the dilution factor
        int nlev = 1, g = 0, own = 0;
        double f = x;
        if (e.social) {
          g = d.igroup(iobs);
          nlev = se.nmates(g, iq);
          if (nlev <= 1) continue;
          double dil = 1.0;
          if (get_dilution(nlev, iq, dil, text) != MmmStatus::Ok) return ZreStatus::Failed;
          f *= dil;
          own = d.iraand(se.ksocial(iq), iobs);
        }
        for (int m = 1; m <= nlev; ++m) {
          const int lev = e.social ? se.mate(m, g, iq) : d.iraand(jr, iobs);
          if (e.social && lev == own) continue;
          double* s = z.level(lev, irand);
          for (int k = 1; k <= e.nfun; ++k)
            if (ph.llphi(t, k, e.set)) s[e.sigoff + k - 1] += ph.phi(t, k, e.set) * f;
        }
      }
    }
  }
  return ZreStatus::Ok;
}

std::vector<NrmPath> nrm_paths(NrmRule rule, std::int64_t n, const std::int32_t* sire, const std::int32_t* dam,
                               const std::int32_t* mgd, const std::int32_t* sex, double gamma) {
  // set up
  std::vector<NrmPath> paths(static_cast<std::size_t>(n > 0 ? n : 0));
  auto male = [&](std::int32_t a) { return sex && sex[a - 1] == 1; };
  auto g = [&](std::int32_t a) { return gamma > 0.0 && male(a) ? gamma : 1.0; };

  // compute: each animal's parents and coefficients
  for (std::int64_t a = 1; a <= n; ++a) {
    NrmPath& p = paths[static_cast<std::size_t>(a - 1)];
    const std::int32_t s = sire[a - 1], t = dam[a - 1];
    double cs = 0.5, ct = 0.5;
    if (rule == NrmRule::SireModel) {
      ct = 0.25;
    } else if (rule == NrmRule::Xlinked) {
      // only a daughter has her sire's X
      cs = sex && sex[a - 1] == 2 ? 1.0 : 0.0;
    }
    int k = 0;
    auto add = [&](std::int32_t parent, double c) {
      if (parent <= 0 || c == 0.0) return;
      p.parent[k] = parent;
      p.coef[k] = c * g(static_cast<std::int32_t>(a)) / g(parent);
      ++k;
    };
    add(s, cs);
    add(t, ct);
    if (rule == NrmRule::SireModel && mgd) add(mgd[a - 1], 0.25);
  }
  return paths;
}

void nrm_times(double* w, int c, std::int64_t stride, std::int64_t n, const NrmPath* paths, const double* diag) {
  auto col = [&](std::int64_t a) { return w + (a - 1) * stride; };
  // T': the offspring's values passed up to the parents
  for (std::int64_t a = n; a >= 1; --a) {
    const NrmPath& p = paths[a - 1];
    const double* wa = col(a);
    for (int j = 0; j < 3 && p.parent[j] > 0; ++j) {
      double* wp = col(p.parent[j]);
      for (int k = 0; k < c; ++k) wp[k] += p.coef[j] * wa[k];
    }
  }
  // D: the diagonal record holds the reciprocals of its elements
  for (std::int64_t a = 1; a <= n; ++a)
    if (diag[a - 1] != 1.0)
      for (int k = 0; k < c; ++k) col(a)[k] /= diag[a - 1];
  // T: the parents' values passed down
  for (std::int64_t a = 1; a <= n; ++a) {
    const NrmPath& p = paths[a - 1];
    double* wa = col(a);
    for (int j = 0; j < 3 && p.parent[j] > 0; ++j) {
      const double* wp = col(p.parent[j]);
      for (int k = 0; k < c; ++k) wa[k] += p.coef[j] * wp[k];
    }
  }
}

}  // namespace zl

#include "em/emalgorithm.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/bestpoint.h"
#include "covariance/covpoint.h"
#include "covariance/residualvars.h"
#include "covariance/variances.h"
#include "em/emquads.h"
#include "em/empxem.h"
#include "em/emresid.h"
#include "em/pxem.h"
#include "em/zhzstore.h"
#include "mmm/setups.h"
#include "state/px_lnklst.h"
#include "io/fmt.h"
#include "io/units.h"
#include "likelihood/iterates.h"
#include "likelihood/likelihood.h"
#include "likelihood/parchanges.h"
#include "likelihood/endprobe.h"
#include "likelihood/gainleft.h"
#include "likelihood/searchscale.h"
#include "mmm/densecalc.h"
#include "mmm/mmmpeds.h"
#include "mmm/factmmm.h"
#include "state/aireml_terms.h"
#include "state/densemme.h"
#include "state/estimates_record.h"
#include "state/geneticgroups.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/levels.h"
#include "state/maximise.h"
#include "state/model_record.h"
#include "state/nrminverse_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pxempc.h"
#include "state/randasfix.h"
#include "state/residualvars_record.h"
#include "state/solutions.h"
#include "state/sparse.h"
#include "state/times.h"
#include "state/wcwnw.h"

namespace zl {

namespace {

constexpr double kInvalid = -1e35;  // log L of an invalid point is -1e36
// Expanded rounds refused in a row (log L lowered, or a matrix not valid)
// after which the rounds go on as plain EM for good: a single refusal is
// no sign that expansion does not help (a proposal near the edge of the
// parameter space may be refused where the next one is not).
constexpr int kMaxFallbacks = 3;
// The share of its size below which log L does not tell two points apart
// (the rounding of its sums and log determinants): a round that lowers
// log L by no more is at the top as far as log L can tell.
constexpr double kLogLResolution = 1e-11;
// The relative change of the parameters below which the rounds have
// converged (what is left of it at its rate).
constexpr double kSmallChange = 1e-8;
// The reason line of rounds that ended on equations without a solution.
constexpr const char* kSingularLine = "    the round's equations are singular at the point (Matrix of LHS is singular)";

// The divisor of an effect's new covariance matrix: its levels less those
// treated as fixed, or for the random part of a B-spline covariable the
// rank of the spline's structure (its penalised directions), so that the
// rounds stop at the REML maximum.
double levels_of(int k) { return logdet_levels(k); }

bool is_peq(int k) { return k == residualvars.krndpeq; }

void both(const std::string& s, bool to_screen) {
  if (to_screen) io::screen(s);
  io::write_line(io::kIterates, s);
}

// A variance of the parameter vector (a diagonal element of a matrix
// estimated as it stands, not as a factor).
bool is_variance(int p) {
  const auto& es = estimates;
  if (!es.iparnos.allocated() || p > es.iparnos.hi2()) return false;
  const int irand = es.iparnos(1, p);
  if (irand < 0 || irand > numbers.krand || factor_form(es.para_form(irand))) return false;
  return es.iparnos(2, p) >= 1 && es.iparnos(2, p) == es.iparnos(3, p);
}

// probe_rounds_end: what steps of the parameters in their own scale still
// gain where the rounds' gains say that they have converged.  An EM round
// scales a variance far below its size by little more than 1, so that its
// gains are tiny from the first round while log L still rises steeply
// along it, and neither the gains nor the relative change of the vector
// tell.  Each estimated parameter is stepped (endprobe.h) in the
// direction the last round moved it (from before; up where it did not
// move), but a variance below the floor of its size that moved down up
// first, then down: a round changes it by terms in the squares of its
// row's elements, which its covariances dominate, so that it may creep
// down while log L rises along it alone (from 1e-5 down by 5% in 1,100
// rounds, "converged" 5.4 below the maximum, where a step up to 0.1
// gained 0.05).  now and xlike come back at the best point found.  Costs
// one evaluation per parameter where nothing gains, two for such a
// variance.
ProbeResult probe_rounds_end(const EmServices& sv, const Arr1<double>& before, Arr1<double>& now, double& xlike) {
  const int n = static_cast<int>(now.size());
  const SearchScales sc = search_scales(now);
  std::vector<char> moves(static_cast<std::size_t>(n), 0);
  std::vector<int> dir(static_cast<std::size_t>(n), 1);
  for (int i = 1; i <= n; ++i) {
    moves[static_cast<std::size_t>(i - 1)] = !parameter_held(i);
    const bool far_below = is_variance(i) && now(i) < sc.floor_of(i);
    if (now(i) < before(i)) dir[static_cast<std::size_t>(i - 1)] = far_below ? 0 : -1;
  }
  const ProbeLogL f = [&sv, n](Arr1<double>& x) {
    double fvalue = 0.0, xl = 0.0;
    sv.loglike(x, n, fvalue, xl, LoglikeMode::Plain);
    return xl;
  };
  return probe_end(f, probe_items(now, sc, moves, dir), sc, now, xlike);
}

}  // namespace

void em_algorithm(int mround, int& ncall, double& xstart, double factor, const EmServices& sv) {
  // check inputs: what is not built yet, and models that run plain EM
  const int krand = numbers.krand, nparm = estimates.nparm, nrparm = estimates.nrparm;
  const int mfit = std::max(numbers.mfit, 1);
  auto& px = pxempc;
  wcwnw.ioptcc = 1;
  if (options.pxem && (options.pseudofix || options.semipar)) {
    options.pxem = false;
    options.emalgorithm = true;
  }
  if (options.pxem && !options.principal) {
    bool diag = false;
    for (int k = 1; k <= krand; ++k) diag = diag || (model.diagonal(k) && !is_peq(k));
    if (diag) {
      io::screen("PX-EM with a diagonal covariance structure: plain EM rounds instead");
      options.pxem = false;
      options.emalgorithm = true;
    } else if (!sparse.pxoff.allocated()) {
      io::screen("PX-EM without its set-up: plain EM rounds instead");
      options.pxem = false;
      options.emalgorithm = true;
    }
  }
  bool pxem_now = options.pxem;
  const bool principal = options.principal;  // reduced rank: the loadings are solved in every round
  const bool pxemall = krand > 1 && (options.pxem || principal);
  bool skip_px = !options.pxem && !principal;
  const bool expansion = options.pxem || principal;  // the expansion arrays of this call
  int fallbacks = 0;  // expanded rounds refused in a row
  px.redo_fxnos = false;
  if (principal && !px_lnklst.zdia.allocated()) {
    // a search that turned to EM after the set-up: the full model's store
    pxem_setup();
    alloc_resids();
  }

  // set up: the call's arrays
  const std::int64_t nhalf = static_cast<std::int64_t>(mfit) * (mfit + 1) / 2;
  Arr2<double> quads("quads", 1, nhalf, 1, std::max(krand, 1), 0.0);
  Arr2<double> traces("traces", 1, nhalf, 1, std::max(krand, 1), 0.0);
  Arr1<double> quadres("quadres", 1, std::max(nrparm, 1), 0.0);
  Arr2<double> trqr("trqr", 1, std::max(nrparm, 1), 1, std::max(nrparm, 1), 0.0);
  {
    // a record's design row has at most its covariables, its effect
    // positions and the groups; a subject's rows are at most its own
    // equations and the covariables' (not its records times a row's)
    std::int64_t m = 0, me = 0;
    for (int q = 1; q <= numbers.nq; ++q) {
      const std::int64_t e = numbers.nfr(q) + numbers.neff(q) + 1 + (geneticgroups.gengroups ? geneticgroups.nggroups : 0);
      m += static_cast<std::int64_t>(numbers.mxobs(q)) * e;
      me = std::max(me, e);
    }
    const std::int64_t own = static_cast<std::int64_t>(numbers.maxnrgg) + numbers.lim1;
    alloc_wcwnw(wcwnw, numbers.mobs_written(), me, own > 0 ? std::min(m, own) : m, numbers.nsrow);
  }
  estimates.parsave.alloc("parsave", 1, std::max(nparm, 1), 0.0);
  if (options.pedigrees) {
    std::int64_t nl = 1;
    for (int k = 1; k <= krand; ++k) nl = std::max<std::int64_t>(nl, levels.rn_nlev(k, 1));
    nrminverse.nrmdiag.alloc("nrmdiag", 1, nl, 0.0);
  }
  int mmparm = 0;
  PxRows rows;
  std::vector<std::vector<double>> alphas;
  if (expansion) {
    mmparm = set_ijndx(pxemall);
    px.pxlhs.alloc("pxlhs", 1, std::max(mmparm, 1), 1, std::max(mmparm, 1), 0.0);
    px.pxrhs.alloc("pxrhs", 1, std::max(mmparm, 1), 0.0);
    px.alpha.alloc("alpha", 1, mfit, 1, mfit, 0.0);
    px.hh.alloc("hh", 1, mfit, 1, mfit, 0.0);
    collect_fxnos();
    px_rows(rows);
    set_noacross2(rows);
  } else {
    px.ijndx.alloc("ijndx", {1, mfit, 1, mfit, 0, std::max(krand, 0)}, 0);
  }
  log_line(fmt::free("Starting (PX-)EM iterates -- log L =", xstart), true);
  aireml_terms.prox = 0.0;
  aireml_terms.tau = 0.0;
  double xlpre = xstart, xlike = xstart, xx = 0.0, fvalue = 0.0, aalpha = 0.0;
  if (mround > 0 && ncall == 0) sv.print_iterate(0, xstart, xstart, 0.0, 0.0, 0.0, times.tt0, false);
  const bool res_fixed = fixparameters.fixedrand.allocated() && fixparameters.fixedrand(0) &&
                         fixparameters.fix_ivarno.allocated() && fixparameters.fix_ivarno(0, 0) < 0;
  bool invalid_end = false;
  bool singular_end = false;  // the rounds ended on equations without a solution
  bool lowered = false;  // a round lowered log L by more than its rounding
  // The gain and the parameter change of the round before (0: none), and
  // what the last round's promise at their rates: EM's gains shrink at a
  // linear rate, near a bound slowly, so that a round gaining less than
  // the criterion may leave far more than it to gain.
  double gain_before = 0.0, xx_before = 0.0, left = 0.0, xleft = 0.0;
  double last_gain = 0.0;  // the gain of the last round (xlpre moves on to xlike after it)

  // compute: the rounds
  for (int iround = 1; iround <= mround; ++iround) {
    zlmtimes(0, 0, "");
    times.tt0 = {times.prev, static_cast<double>(times.iprev)};
    aalpha = 0.0;
    aireml_terms.alpha = 0.0;
    if (expansion) px.alpha.fill(0.0);
    std::copy(estimates.parvec.data(), estimates.parvec.data() + nparm, estimates.parsave.data());
    pxem_now = options.pxem && !skip_px;
    bool redone = false;      // the round is the plain EM redo of a refused expansion
    bool expanded = false;    // the round's proposal is an expansion
    bool skip_after = false;  // skip_px as the refused round left it
    bool refused_start = false;  // the point of the round has no factor
    bool singular = false;       // the round's expansion equations have no solution

    for (;;) {
      // the inverse of the coefficient matrix of the current point; a
      // point the evaluation refuses has none to invert (the point a
      // restart placed anew from the best point, its pivots raised)
      sv.loglike(estimates.parvec, nparm, fvalue, xx, LoglikeMode::Refresh);
      if (xx <= kInvalid) {
        refused_start = true;
        break;
      }
      if (options.pxem && skip_px) pxem_now = false;
      expanded = pxem_now;
      if (expansion && (px.redo_fxnos || principal)) {
        // reduced rank: the pivot order of the factors may have changed
        if (px.redo_fxnos) collect_fxnos();
        px_rows(rows);
      }
      sv.invert();  // with the prediction error variances of the solutions
      std::copy(solutions.solns.data(), solutions.solns.data() + solutions.solns.size(), solutions.solsave.data());
      quads.fill(0.0);
      traces.fill(0.0);

      // quadratic forms and traces of every updated effect
      auto updated = [&](int k) { return !is_peq(k) && !wholly_fixed(k); };
      int iirand = 0;
      if (!principal || pxem_now || pxemall) {
        for (int k = 1; k <= krand; ++k)
          if (updated(k)) em_quadratics(k, iirand, quads);
        for (int k = 1; k <= krand; ++k)
          if (updated(k)) em_mmmtraces(k, iirand, traces);
      }
      if (principal) px_mmm_data(true, true);  // the full model's data part at this point

      // new covariance matrices, effect by effect or jointly
      trqr.fill(0.0);
      bool alphopt = false;
      int kbegin = nrparm, jbegin = nrparm, ibegin = nrparm;
      alphas.assign(static_cast<std::size_t>(krand) + 1, {});
      if (!pxemall) {
        for (int k = 1; k <= krand; ++k) {
          if (is_peq(k)) continue;
          if (wholly_fixed(k)) {
            kbegin += estimates.nnparm(k);
            jbegin += estimates.nnparm(k);
            continue;
          }
          if (!principal || pxem_now || model.diagonal(k))
            em_covariances(k, levels_of(k), kbegin, quads, traces, skip_px || !pxem_now);
          if (pxem_now || principal) {
            pxem_lhs(k, rows);
            pxem_rhs(k, rows);
            if (!pxem_solve(k, jbegin, skip_px, aalpha)) {
              singular = true;
              break;
            }
            if (principal) continue;
            const int q = model.kkfit(k);
            std::vector<double> a(static_cast<std::size_t>(q) * q);
            for (int j = 1; j <= q; ++j)
              for (int i = 1; i <= q; ++i) a[static_cast<std::size_t>((i - 1) + (j - 1) * q)] = px.alpha(i, j);
            pxem_update(k, a.data());
            alphas[static_cast<std::size_t>(k)] = std::move(a);
          }
        }
        if (krand > 1) aalpha /= krand;
      } else {
        if (pxem_now || principal) {
          for (int k = 1; k <= krand; ++k)
            if (updated(k)) pxem_rhs(k, rows);
          pxem_lhs_all(rows);
        }
        singular = !pxem_solve_all(mmparm, pxem_now, ibegin, quads, traces, alphopt, aalpha, alphas);
        if (!singular && pxem_now && !principal)
          for (int k = 1; k <= krand; ++k)
            if (!alphas[static_cast<std::size_t>(k)].empty()) pxem_update(k, alphas[static_cast<std::size_t>(k)].data());
      }
      if (singular) break;
      if (pxem_now && alphopt) {
        if (options.verbose && !skip_px) io::screen(fmt::free("switch to EM algorithm ! ", aalpha));
        skip_px = true;
        pxem_now = false;
      }

      // residual covariances, from the derivative matrices of the point:
      // after an expansion the second moments are those of the rescaled
      // effects, as the residuals are, else the round may lower log L
      if (!res_fixed) {
        if (!principal && std::any_of(alphas.begin(), alphas.end(), [](const auto& a) { return !a.empty(); }))
          pxem_scale_inverse(rows, alphas);
        if (rinverse(decode_point(estimates.parvec, PointScope::Residual), 1).invalid())
          zlm_stop("em_algorithm: residual matrix not valid");
        quadres.fill(0.0);
        em_residuals(quadres, trqr);
        em_covarsres(nrparm, trqr, quadres);
      }

      // the new point
      sv.loglike(estimates.parvec, nparm, fvalue, xlike, LoglikeMode::Derivatives);
      if (expanded && xlike < xlpre) {
        // the expansion lowered log L or left the parameter space: undo it
        // and redo the round as plain EM (reported as such); expansion
        // resumes in the next round
        std::copy(solutions.solsave.data(), solutions.solsave.data() + solutions.solsave.size(),
                  solutions.solns.data());
        std::copy(estimates.parsave.data(), estimates.parsave.data() + nparm, estimates.parvec.data());
        skip_after = skip_px;
        options.pxem = false;
        skip_px = true;
        pxem_now = false;
        aalpha = 0.0;
        redone = true;
        continue;
      }
      break;
    }
    // after the redo of a refused expansion: expansion goes on, unless it
    // was refused kMaxFallbacks times in a row
    auto resume = [&] {
      if (!redone) {
        if (expanded) fallbacks = 0;
        return;
      }
      if (++fallbacks >= kMaxFallbacks) {
        if (options.verbose) io::screen("PX-EM: expansion refused in consecutive rounds, plain EM from here");
        return;
      }
      options.pxem = true;
      skip_px = skip_after;
    };

    if (refused_start) {
      io::screen("(PX-) EM: the point of the round is not valid - no round from it");
      invalid_end = true;
      break;
    }

    // equations without a solution give the round no new point: the
    // rounds end unconverged at the round's start, which is valid
    if (singular) {
      std::copy(estimates.parsave.data(), estimates.parsave.data() + nparm, estimates.parvec.data());
      io::screen("(PX-) EM: the round's equations are singular at the point (Matrix of LHS is singular)");
      io::screen("    parameters restored to the start of the round");
      sv.loglike(estimates.parvec, nparm, fvalue, xlike, LoglikeMode::Derivatives);
      resume();
      invalid_end = true;
      singular_end = true;
      break;
    }

    // an invalid new point ends the rounds unconverged, at the round's start
    if (xlike <= kInvalid) {
      std::copy(estimates.parsave.data(), estimates.parsave.data() + nparm, estimates.parvec.data());
      std::copy(solutions.solsave.data(), solutions.solsave.data() + solutions.solsave.size(),
                solutions.solns.data());
      io::screen("(PX-) EM: the new point is not valid (covariance matrix not positive definite)");
      io::screen("    parameters restored to the start of the round");
      sv.loglike(estimates.parvec, nparm, fvalue, xlike, LoglikeMode::Derivatives);
      resume();
      invalid_end = true;
      break;
    }

    // report the round
    // (the stopping tests below decide convergence, on the change's rate)
    bool small_change = false;
    sv.norm_parchanges(nparm, estimates.parsave, estimates.parvec, xx, small_change);
    ++ncall;
    aireml_terms.alpha = aalpha;
    sv.print_iterate(ncall, xlike, xlpre, 0.0, xx, aalpha, times.tt0, skip_px);
    resume();
    auto& cc = maximise.cchanges;
    for (int c = 1; c <= 4; ++c) {
      cc(1, c) = cc(2, c);
      cc(2, c) = cc(3, c);
    }
    cc(3, 1) = xlike - xlpre;
    cc(3, 2) = xx;
    if (options.reconstruct && best_point_on_file()) {
      readbestpoint(11, estimates.covvec, xstart, false);
      covs2parvec(false, false);
    }

    // stopping tests (a change norm of -999, nothing to compare, is no
    // convergence; nor is a round that lowered log L beyond its rounding:
    // an EM round cannot, so its point tells nothing of the top)
    const double gain = xlike - xlpre;
    last_gain = gain;
    left = gain_left(gain, gain_before, kLogLResolution * std::max(1.0, std::fabs(xlike)));
    xleft = xx >= 0.0 ? gain_left(xx, xx_before, 0.0) : -1.0;
    gain_before = gain;
    xx_before = xx;
    if (maximise.search_type == 6 && !options.pxai_set) {
      if (gain < factor) break;
    } else if (gain < -kLogLResolution * std::max(1.0, std::fabs(xlike))) {
      lowered = true;
      break;
    } else if (left < maximise.emconv_like || (xleft >= 0.0 && xleft < kSmallChange)) {
      // the gains and the change say so: converged, unless a step of a
      // parameter in its own scale still gains what the criterion sees
      const ProbeResult pg = probe_rounds_end(sv, estimates.parsave, estimates.parvec, xlike);
      if (!(pg.gain >= maximise.emconv_like)) {
        maximise.converged = true;
        break;
      }
      const std::string l =
          fmt::free("(PX-) EM: a step of parameter", pg.iparm, "in its own scale gains", pg.gain, "- the rounds go on from there");
      io::append_line(io::kIterates, std::string(fmt::trim(filenames.iterfile)), l);
      if (!options.terse) io::screen(l);
      gain_before = 0.0;
      xx_before = 0.0;
    }
    xlpre = xlike;
    if (options.voran && (iround < 10 || iround % 10 == 0)) writebestpoint(iround, 0);
  }

  // write: the closing lines
  aireml_terms.alpha = aalpha;
  const double gain = last_gain;
  io::open_unit(io::kIterates, filenames.iterfile, io::Mode::Append);
  if (!maximise.converged) {
    // rounds before or between AI-REML iterates (search 6) end no run:
    // AI-REML goes on from the best point, and gives the errors
    if (maximise.search_type != 6) {
      both(fmt::A("*** (PX-) EM has not converged !", 32), true);
      if (singular_end) both(kSingularLine, true);
      if (lowered) both(fmt::free("    Last change in log L =", gain, "- the round lowered log L"), true);
      // the last round gained less than the criterion, its rate not
      if (!lowered && !invalid_end && gain >= 0.0 && gain < maximise.emconv_like)
        both(fmt::free("    Last change in log L =", gain, "- but at the rate of the last rounds", left,
                       "still to gain (criterion", maximise.emconv_like, ")"),
             true);
      both("    Will not write out approximate s.e. of estimates  ", true);
    } else if (lowered) {
      both(fmt::free("*** (PX-) EM rounds ended where a round lowered log L by", -gain,
                     "- AI-REML goes on from the best point"),
           true);
    } else if (invalid_end) {
      both("*** (PX-) EM rounds ended at an invalid point - AI-REML goes on from the best point", true);
      if (singular_end) both(kSingularLine, true);
    }
    solutions.solserrors = false;
  } else {
    if (!options.terse) io::screen("*** (PX-) EM has converged !");
    io::write_line(io::kIterates, "*** (PX-) EM has converged");
    if (left < maximise.emconv_like) {
      if (options.verbose) io::screen(fmt::free("   Last change in log L", gain, maximise.emconv_like));
      io::write_line(io::kIterates, fmt::free("    Last change in log L =", gain, maximise.emconv_like));
      if (left > gain) io::write_line(io::kIterates, fmt::free("    Still to gain at the rate of the last rounds =", left));
    } else if (xleft >= 0.0 && xleft < kSmallChange) {
      if (options.verbose) io::screen(fmt::free("   Last change in parameters", xx, kSmallChange));
      io::write_line(io::kIterates, fmt::free("    Last change in parameters =", xx, kSmallChange));
    }
  }
  io::close_unit(io::kIterates);

  // release the call's arrays (the records-only matrix lives on for the
  // estimation's later calls)
  if (expansion) {
    px.pxlhs.dealloc();
    px.pxrhs.dealloc();
    px.alpha.dealloc();
    px.hh.dealloc();
  }
  estimates.parsave.dealloc();
  wcwnw = WcwNw{};
  px.ijndx = decltype(px.ijndx){};
}

EmServices em_services() {
  EmServices sv;
  sv.loglike = [](Arr1<double>& p, int n, double& f, double& x, LoglikeMode m) { loglike(p, n, f, x, m); };
  sv.invert = [] {
    if (options.dense_mme) {
      // the packed factor of the evaluation: solutions, then the packed
      // inverse with its diagonal as the prediction error variances
      const int n = static_cast<int>(numbers.nsrow);
      DenseHeld held = held_dense();
      FactResult st = held.solve(solutions.solns, sparse.xrhs, sparse.dia(n));
      if (st.status == FactStatus::Dpptrs) zlm_stop("error dpptrs");
      if (!st.ok()) stop_factor_status(st);
      st = held.invert();
      if (st.status == FactStatus::Dpotri) zlm_stop("error dpptri");
      if (!st.ok()) stop_factor_status(st);
      dense_solerrs();
      return;
    }
    invert_mmm({.on_failure = OnInvertFailure::Stop, .timed = false});
  };
  sv.print_iterate = [](int n, double x, double xp, double dn, double pn, double px, const std::array<double, 2>& t,
                        bool skip) { print_iterate(n, x, xp, dn, pn, px, t, skip); };
  sv.norm_parchanges = [](int n, const Arr1<double>& po, const Arr1<double>& pn, double& norm, bool& conv) {
    norm_parchanges(n, po, pn, norm, conv);
  };
  return sv;
}

void em_algorithm(int mround, int& ncall, double& xstart, double factor) {
  em_algorithm(mround, ncall, xstart, factor, em_services());
}

}  // namespace zl

#include "covariance/variances.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/bestpoint.h"
#include "covariance/canondec.h"
#include "covariance/repeatbound.h"
#include "covariance/randomholds.h"
#include "covariance/residualvars.h"
#include "covariance/startcheck.h"
#include "covariance/startrank.h"
#include "covariance/transforms.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/textin.h"
#include "io/units.h"
#include "state/combinations.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/plpool.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/usrdefcovs.h"

namespace zl {

namespace {

// The PEQ effect, or -99 when the model has none.
int peq_effect() { return residualvars.peq_model ? residualvars.krndpeq : -99; }

// The RPTCOV code that decides which records of different traits share a
// covariance: none with one trait or in a random regression (the control
// variable decides there), where every pair of a subject's records does.
std::string repeat_code() {
  if (numbers.nq < 2 || options.randreg) return "INDESCR";
  return std::string(fmt::trim(residualvars.repeat_resids));
}

// The record pairs of traits i < j of one subject that share the residual
// covariance of the two traits under the RPTCOV code: none under
// ZEROALL, those taken at the same time under TSELECT, and otherwise
// (every record with every record, or the k-th records of both traits)
// one at least for every subject with records of both.  Without the
// recoding's tables (no data read) every pair but those of ZEROALL counts
// as recorded together.
std::int64_t shared_residual_pairs(int i, int j) {
  const auto& c = combinations;
  const std::string code = repeat_code();
  if (code == "ZEROALL") return 0;
  if (!c.pairs.allocated()) return 1;
  if (code == "TSELECT" && c.same_time.allocated()) return c.same_time(i, j);
  return c.pairs(j, i);
}

// Why the residual covariance of traits i < j holds no information.
std::string no_pair_reason(int i, int j) {
  const std::string ij = "traits " + std::to_string(i) + " and " + std::to_string(j);
  // combining part estimates, the parts' count stands for the records'
  const auto& pp = plpool.partpairs;
  if (options.poolcovs && !options.bestonly && pp.allocated() && j <= pp.hi1() && i <= pp.hi2())
    return part_zero_reason(ij, pp(j, i) > 0);
  if (combinations.pairs.allocated() && combinations.pairs(j, i) == 0) return ij + " are never recorded together";
  if (repeat_code() == "ZEROALL") return "RPTCOV ZEROALL gives records of different traits no covariance";
  return "no records of " + ij + " are taken at the same time (RPTCOV TSELECT)";
}

// The traits (i, j) of component c (1..nsigs) when it belongs to the PEQ
// effect; false otherwise.
bool peq_component(int c, int& i, int& j) {
  const int peq = peq_effect();
  if (peq < 1 || c <= estimates.nrparm1) return false;
  const int kk = model.kkfit(peq);
  int pos = estimates.nrparm1;
  for (i = 1; i <= kk; ++i)
    for (j = i; j <= kk; ++j)
      if (peq_element(peq, i, j) && ++pos == c) return true;
  return false;
}

// The PEQ covariances that take no part in the model are held at zero:
// their starting values set to zero, so that the factor of the (then
// diagonal) matrix holds them in any pivot order.
void zero_peq_start() {
  const int peq = peq_effect();
  const int kk = model.kkfit(peq);
  for (int i = 1; i <= kk; ++i)
    for (int j = i + 1; j <= kk; ++j) model.cov(ihmssf(i, j, kk), peq) = 0.0;
}

// The residual covariances of a trait without records in a class of a
// random regression analysis take no part in the model, nor do those of
// two traits never recorded at one value on one subject in it: they
// start at zero.  The factor holds the first in any pivot order (all of
// the trait's row is zero); a zero between traits that share a third
// needs the covariance form, as for fixresvars.
void zero_unrecorded_start() {
  const int kk = model.kkfit(0), nn = kk * (kk + 1) / 2;
  if (model.diagonal(0)) return;
  bool pp = false;
  for (int m = 1; m <= model.rr_resteps; ++m) {
    if (residual_class_empty(m)) continue;
    for (int i = 1; i <= kk; ++i)
      for (int j = i + 1; j <= kk; ++j) {
        if (!residual_element_held(m, i, j)) continue;
        model.cov((m - 1) * nn + ihmssf(i, j, kk), 0) = 0.0;
        if (!residual_pair_unshared(m, i, j)) continue;
        for (int k = 1; k <= kk; ++k)
          if (k != i && k != j && !residual_element_held(m, k, i) && !residual_element_held(m, k, j)) pp = true;
      }
  }
  if (pp && !options.force_chol) estimates.para_form(0) = ParForm::Original;
}

// Structures whose parameters no part of the program defines are refused
// before anything is counted.
void refuse_undefined() {
  const int peq = peq_effect();
  if (peq >= 1 && peq <= numbers.krand && model.diagonal(peq)) {
    io::screen(fmt::free("PEQ effect with a diagonal covariance matrix"));
    zlm_notyet();
  }
  if (options.randreg && model.rr_resvar == "FUN") {
    io::screen(fmt::free("Residual structure \"FUN\" in a random regression analysis"));
    zlm_notyet();
  }
  if (options.randreg && model.diagonal(0) && numbers.nq > 1) {
    io::screen(fmt::free("Diagonal residual matrix for several traits in a random regression analysis"));
    zlm_notyet();
  }
  if (peq >= 1 && model.kkfit(peq) != numbers.nq) zlm_stop("peq: nq /= kfit");
}

// Per-matrix flags cover every matrix of the model, whatever the run.
void size_flags() {
  auto& ld = estimates.logdiagonals;
  if (!ld.allocated()) ld.alloc("logdiag", 0, 7, 0);
  if (numbers.krand > ld.hi()) ld.grow(numbers.krand, ld(ld.hi()));
  auto& c2 = estimates.change2logs;
  if (!c2.allocated() || c2.hi() < numbers.krand) c2.alloc("chng2log", 0, std::max(numbers.krand, numbers.mrand), 0);
}

// covs2parvec.set_paraform: the form of every matrix follows the search.
void set_paraform() {
  const int krand = numbers.krand;
  auto& pf = estimates.para_form;
  if (!pf.allocated() || pf.hi() != krand) pf.alloc("paraform", 0, krand, ParForm::Variance);
  if (options.poolcovs) {
    pf.fill(ParForm::Cholesky);
  } else if (!options.emalgorithm || residualvars.peq_model) {
    pf.fill(options.principal ? ParForm::Cholesky : ParForm::Variance);
  } else {
    pf.fill(ParForm::Original);
    if (options.principal)
      for (int k = 1; k <= krand; ++k) pf(k) = ParForm::Cholesky;
  }
  if (options.penalize && !penalties.no_canon)
    for (int k = options.randreg ? 1 : 0; k <= krand; ++k) pf(k) = ParForm::CanonDec;
  if (options.details) {
    std::string s = " para_form";
    for (int k = 0; k <= krand; ++k) (s += " ") += par_form_name(pf(k));
    io::screen(s);
  }
}

}  // namespace

void size_parvec(int nparm, int mfit, int krand, int steps) {
  auto& e = estimates;
  e.parvec.alloc("parvec", 1, nparm, 0.0);
  e.parnames.alloc("parnames", 1, nparm, "abcdefghijklmn");
  e.notfixed.alloc("notfixed", 1, nparm, 1);
  e.parlogs.alloc("parlogs", 1, nparm, 0);
  e.iparnos.alloc("iparnos", 1, 4, 1, nparm, 1);
  e.jp_mfit = mfit;
  e.jp_nmat = krand + 1;
  e.jp_steps = steps;
  e.jparnos.alloc("jparnos", 1, static_cast<std::int64_t>(mfit) * mfit * (krand + 1) * steps, -999);
  fixparameters.fixcovparm.alloc("fixcovpa", 1, nparm, 0);
}

namespace {

// covs2parvec.alloc_1stime: the arrays of the vector, sized once.
void alloc_1stime() {
  auto& e = estimates;
  const int nparm = e.nparm, nsigz = e.nsigz, krand = numbers.krand, mfit = numbers.mfit;
  const int steps = model.rr_resteps;
  size_parvec(nparm, mfit, krand, steps);
  e.parbest.alloc("parbest", 1, nparm, 0.0);
  e.index.alloc("index", 1, mfit * steps, 0, krand, 0);
  e.unitsc.alloc("unitsc", 1, mfit * steps, 0, krand, 1.0);
  e.covnames.alloc("covnames", 1, nsigz, std::string(14, ' '));
  e.covvec.alloc("covvec", 1, nsigz, 0.0);
  fixparameters.fixcovcomp.alloc("fixcovco", 1, nsigz, 0);
  const int kk = model.kkfit(0);
  residualvars.fixres.alloc("fixres", 1, kk * (kk + 1) / 2 * steps, 0);
  e.nparm_first = nparm;
}

// Position in fixres of residual parameter k: the traits of a Cholesky
// element are its pivot positions mapped through its step's pivot order,
// and each step's flags follow those of the steps before it.
int fixres_position(int k) {
  const int kk = model.kkfit(0), step = estimates.iparnos(4, k);
  int i = estimates.iparnos(2, k), j = estimates.iparnos(3, k);
  if (model.diagonal(0)) return i;
  if (factor_form(estimates.para_form(0))) {
    i = estimates.index(kk * (step - 1) + i, 0);
    j = estimates.index(kk * (step - 1) + j, 0);
  }
  return (step - 1) * kk * (kk + 1) / 2 + static_cast<int>(ihmssf(i, j, kk));
}

// Names (and, when values is given, starting values) of the components of
// matrix irand, appended after position jbegin.
void name_components(int irand, int& jbegin, std::vector<double>* values) {
  const int kk = model.kkfit(irand);
  const bool diag = model.diagonal(irand) != 0;
  const int step = irand == 0 && options.randreg ? estimates.mestep : 0;
  const bool fixed = fixparameters.fixedrand(irand) != 0;
  for (int i = 1; i <= kk; ++i)
    for (int j = i; j <= kk; ++j) {
      if (!list_element(irand, i, j)) continue;
      ++jbegin;
      estimates.covnames(jbegin) = cov_name("COVS", irand, i, j, step);
      if (fixed && (fixparameters.fix_ivarno(0, irand) < 0 || (diag && fixparameters.fix_ivarno(i, irand) > 0)))
        fixparameters.fixcovcomp(jbegin) = 1;
      // a residual (or PEQ) covariance held at zero is as constant as a
      // fixed one: its correlation has no sampling error either
      if ((irand == 0 || irand == peq_effect()) && component_held(jbegin)) fixparameters.fixcovcomp(jbegin) = 1;
      if (irand > 0 && random_component_held(jbegin)) fixparameters.fixcovcomp(jbegin) = 1;
      if (!values) continue;
      // residual values run in list order down column 0
      double v = irand == 0 ? model.cov(jbegin, 0) : model.cov(diag ? i : ihmssf(i, j, kk), irand);
      values->push_back(v);
    }
}

// The derivative code's ranges of residual and random-effect parameters.
void set_ranges(bool canon) {
  auto& e = estimates;
  if (canon && options.randreg) {
    e.npreres = e.nrparm;
    e.ngdstrt = e.nrparm;
    e.nrderivs = e.nrdend = e.nrparm;
    options.canrreg = true;
  } else if (canon) {
    e.npreres = 0;
    e.ngdstrt = 0;
    e.nrderivs = e.nrdend = e.nparm;
  } else {
    e.npreres = options.randreg ? e.nrparm : 0;
    e.ngdstrt = e.nrparm;
    e.nrderivs = e.nrdend = e.nrparm;
  }
  e.ngdend = e.nparm;
  e.ngderivs = e.nparm;
}

// "ListofCovs": every component with its starting value; totals and user
// functions without.
void write_covlist(const std::vector<double>& values) {
  const int nsigz = estimates.nsigz;
  if (options.details) io::screen(fmt::free("Covariances to be estimated & their starting values"));
  io::open_unit(io::kCovList, filenames.covlstfile, io::Mode::Write);
  for (int k = 1; k <= nsigz; ++k) {
    const bool has = k <= static_cast<int>(values.size());
    std::string head = fmt::I(k, 4) + "  " + fmt::pad(estimates.covnames(k), 14);
    io::write_line(io::kCovList, has ? head + fmt::G(values[k - 1], 20, 8) : head);
    if (options.details) io::screen(has ? head + fmt::G(values[k - 1], 13, 6) : head);
  }
  io::close_unit(io::kCovList);
}

// check_usrdef_numbers: every component an SE+ function names must be one
// of the list just written; a number beyond it would be read past the end
// of the components when the function is formed.  The SUM lines take the
// last numbers of the list, in their order, and are formed in that order:
// one that names its own number or a later SUM line would take a value
// not yet formed.  Stops the run naming the function, before any
// analysis, with the list to look the numbers up.
void check_usrdef_numbers() {
  const auto& u = usrdefcovs;
  const int nsigz = estimates.nsigz;
  auto check = [nsigz](const std::string& name, int comp) {
    if (comp >= 1 && comp <= nsigz) return;
    errl_set(1, fmt::free("***** ERROR in the SE+ block : function " + fmt::quoted_trimmed(name) + " names component",
                          comp));
    errl_set(2, fmt::free("  ... the covariance components are numbered 1 to", nsigz,
                          "as in \"" + std::string(fmt::trim(filenames.covlstfile)) + "\""));
    write_errlines(1, 2, true);
  };
  for (int f = 1; f <= u.naddsigs; ++f) {
    const int own = nsigz - u.naddsigs + f;
    for (int t = 1; t <= u.icovadd(0, f); ++t) {
      const int comp = u.icovadd(t, f);
      check(u.addcovname(f), comp);
      if (comp < own) continue;
      errl_set(1, fmt::free("***** ERROR in the SE+ block : SUM line " + std::to_string(f) + " (function " +
                            fmt::quoted_trimmed(u.addcovname(f)) + ", component " + std::to_string(own) +
                            ") names component " + std::to_string(comp) +
                            (comp == own ? ", itself" : ", a later SUM line")));
      errl_set(2, fmt::free("  ... a SUM line may name the covariance components and the SUM lines before it, as",
                            "numbered in \"" + std::string(fmt::trim(filenames.covlstfile)) + "\""));
      write_errlines(1, 2, true);
    }
  }
  for (int g = 1; g <= u.naddgps; ++g)
    for (int i = 2; i <= (u.igpadd(1, g) == 1 ? 3 : 4); ++i) check(u.addgpname(g), u.igpadd(i, g));
}

}  // namespace

void set_nparms(int& m) {
  // set up
  const int krand = numbers.krand, nq = numbers.nq, peq = peq_effect();
  auto& e = estimates;
  if (!e.nnparm.allocated() || e.nnparm.hi() != krand) e.nnparm.alloc("nnparm", 0, krand, 0);

  // compute
  m = 0;
  e.nsigs = 0;
  for (int irand = 0; irand <= krand; ++irand) {
    const int kk = model.kkfit(irand), kr = model.krfit(irand);
    int np = 0, nc = 0;
    if (irand == 0 && options.randreg) {
      np = nc = model.rr_resteps * nq * (nq + 1) / 2;
    } else if (irand == peq) {
      for (int i = 1; i <= kk; ++i)
        for (int j = i; j <= kk; ++j)
          if (peq_element(irand, i, j)) ++np;
      nc = np;
    } else if (model.diagonal(irand)) {
      np = nc = kk;
    } else {
      np = kr * (2 * kk - kr + 1) / 2;
      nc = kk * (kk + 1) / 2;
    }
    e.nnparm(irand) = np;
    m += np;
    e.nsigs += nc;
  }

  // write
  e.nrparm1 = e.nnparm(0);
  e.nrparm2 = peq >= 1 ? e.nnparm(peq) : 0;
  e.nrparm = e.nrparm1 + e.nrparm2;
  e.nparm = m;
  e.ngparm = m - e.nrparm;
  const int mf = numbers.mfit;
  e.nsigz = e.nsigs + usrdefcovs.naddsigs + (model.anal_type <= 2 ? mf * (mf + 1) / 2 : 0);
}

std::vector<int> list_matrices() {
  const int peq = peq_effect();
  std::vector<int> order{0};
  if (peq >= 1 && peq <= numbers.krand) order.push_back(peq);
  for (int k = 1; k <= numbers.krand; ++k)
    if (k != peq) order.push_back(k);
  return order;
}

bool list_element(int irand, int i, int j) {
  if (i != j && model.diagonal(irand)) return false;
  return peq_element(irand, i, j);
}

double matrix_element(int irand, int i, int j) {
  if (model.diagonal(irand)) return i == j ? model.cov(i, irand) : 0.0;
  return model.cov(ihmssf(std::min(i, j), std::max(i, j), model.kkfit(irand)), irand);
}

std::vector<double> matrix_half(int irand, int order) {
  const int kk = model.kkfit(irand), n = std::max(kk, order);
  std::vector<double> h(static_cast<std::size_t>(n) * (n + 1) / 2, 0.0);
  for (int i = 1; i <= kk; ++i)
    for (int j = i; j <= kk; ++j) h[static_cast<std::size_t>(ihmssf(i, j, n) - 1)] = matrix_element(irand, i, j);
  return h;
}

int matrix_components(int irand) {
  const int kk = model.kkfit(irand);
  int n = 0;
  for (int i = 1; i <= kk; ++i)
    for (int j = i; j <= kk; ++j) n += list_element(irand, i, j);
  return irand == 0 ? n * model.rr_resteps : n;
}

int component_position(int irand, int i, int j, int step) {
  if (i > j) std::swap(i, j);
  if (!list_element(irand, i, j)) return 0;
  int pos = 0;
  for (const int m : list_matrices()) {
    if (m == irand) break;
    pos += matrix_components(m);
  }
  if (irand == 0) pos += (step - 1) * (matrix_components(0) / model.rr_resteps);
  const int kk = model.kkfit(irand);
  for (int a = 1; a <= kk; ++a)
    for (int b = a; b <= kk; ++b) {
      if (!list_element(irand, a, b)) continue;
      ++pos;
      if (a == i && b == j) return pos;
    }
  return 0;
}

bool parameter_held(int p) {
  const auto& fx = fixparameters.fixcovparm;
  const auto& nf = estimates.notfixed;
  const bool user = fx.allocated() && p >= fx.lo() && p <= fx.hi() && fx(p) != 0;
  const bool kept = nf.allocated() && p >= nf.lo() && p <= nf.hi() && nf(p) == 0;
  return user || kept;
}

bool rr_residual_parameter_held(int k) {
  // the traits of a factor element are its pivot positions mapped
  // through its step's pivot order
  const auto& e = estimates;
  if (!options.randreg || k < 1 || k > e.nrparm1) return false;
  const int m = e.iparnos(4, k);
  int i = e.iparnos(2, k), j = e.iparnos(3, k);
  if (!model.diagonal(0) && factor_form(e.para_form(0))) {
    const int k1 = model.kkfit(0) * (m - 1);
    i = e.index(k1 + i, 0);
    j = e.index(k1 + j, 0);
  }
  return residual_element_held(m, i, j);
}

bool component_held(int c) {
  const auto& fx = fixparameters.fixcovparm;
  if (fx.allocated() && c >= fx.lo() && c <= fx.hi() && fx(c) != 0) return true;
  if (random_component_held(c)) return true;
  // the residual's components come first, in the order of fixres; in
  // random regression analyses class by class, a class without records held
  const auto& fr = residualvars.fixres;
  const auto& pf = estimates.para_form;
  if (options.randreg) {
    const int kk = model.kkfit(0), nn = kk * (kk + 1) / 2;
    if (c < 1 || c > estimates.nrparm1 || nn < 1) return false;
    // position r of the class's upper triangle, row by row
    int r = (c - 1) % nn + 1, i = 1;
    while (r > kk - i + 1) {
      r -= kk - i + 1;
      ++i;
    }
    return residual_element_held((c - 1) / nn + 1, i, i + r - 1);
  }
  if (pf.allocated() && pf(0) == ParForm::CanonDec) return false;
  int i = 0, j = 0;
  if (peq_covariances_out() && peq_component(c, i, j)) return i != j;
  if (!fr.allocated()) return false;
  return c >= 1 && c <= estimates.nrparm1 && c <= fr.hi() && fr(c) != 0;
}

double unit_of(double sd) {
  if (!(sd > 0.0) || !std::isfinite(sd) || (sd >= 0.125 && sd <= 8.0)) return 1.0;
  return std::ldexp(1.0, static_cast<int>(std::lround(std::log2(sd))));
}

void write_covname(int irand, int& jbegin) { name_components(irand, jbegin, nullptr); }

void fixresvars() {
  // set up
  const int kk = model.kkfit(0), nn = kk * (kk + 1) / 2;
  auto together = [](int j, int i) { return shared_residual_pairs(std::min(i, j), std::max(i, j)); };
  auto& fixres = residualvars.fixres;
  bool pp = false;

  // compute: each residual step (a class of a random regression) on its
  // own starting values, its flags at positions (step - 1) nn + 1..nn
  for (int step = 1; step <= model.rr_resteps; ++step) {
    if (model.diagonal(0)) {
      for (int i = 1; i <= kk; ++i) {
        fixres(i) = model.cov(i, 0) == 0.0;
        if (options.details) io::screen(fmt::free("fixres", i, i, fixres(i) != 0));
      }
      continue;
    }
    const int o = (step - 1) * nn;
    int ij = 0;
    for (int i = 1; i <= kk; ++i)
      for (int j = i; j <= kk; ++j) {
        ++ij;
        if (i == j || together(j, i) > 0) {
          fixres(o + ij) = model.cov(o + ij, 0) == 0.0;
        } else {
          // No pair of records shares it (never recorded together, or
          // not under the RPTCOV code): no information on this
          // covariance, which takes no part in the model.  It starts
          // from zero, so that the factor holds it.
          fixres(o + ij) = 1;
          model.cov(o + ij, 0) = 0.0;
        }
        if (fixres(o + ij) && !pp)
          for (int k = 1; k < i; ++k)
            if (together(j, k) > 0) pp = true;
        if (options.details) io::screen(fmt::free("fixres", i, j, fixres(o + ij) != 0, together(j, i)));
      }
  }

  // write: a fixed zero the factor cannot hold needs the covariance form
  if (pp && !options.force_chol) estimates.para_form(0) = ParForm::Original;
}

std::string held_residual_line(int i, int j, const std::string& why, int step) {
  return " Residual " + std::string(i == j ? "variance " : "covariance ") + fmt::trimmed(cov_name("COVS", 0, i, j, step)) +
         " held at zero (not estimated): " + why;
}

std::string part_zero_reason(const std::string& pair, bool held) {
  return held ? "every part analysis with " + pair + " holds it at zero" : "no part analysis holds " + pair;
}

std::vector<std::string> held_residual_lines(bool advice) {
  std::vector<std::string> out;
  if (!residualvars.fixres.allocated()) return out;
  const int kk = model.kkfit(0), nn = kk * (kk + 1) / 2;
  auto trait = [&](int q) {
    const bool named = model.trait.allocated() && q >= model.trait.lo() && q <= model.trait.hi();
    const std::string t = named ? std::string(fmt::trim(model.trait(q))) : std::string();
    return std::to_string(q) + (t.empty() ? std::string() : " (" + t + ")");
  };
  bool from_start = false;
  // a random regression's classes in turn, each component named by its
  // class; what the data hold no information on has lines of its own
  // (residual class without records, trait or pair without records)
  const int steps = options.randreg ? model.rr_resteps : 1;
  for (int m = 1; m <= steps; ++m) {
    int ij = 0;
    for (int i = 1; i <= kk; ++i)
      for (int j = i; j <= kk; ++j) {
        if (model.diagonal(0) && i != j) continue;
        const int pos = model.diagonal(0) ? i : (m - 1) * nn + ++ij;
        if (pos > residualvars.fixres.hi() || !residualvars.fixres(pos)) continue;
        if (options.randreg && (residual_class_empty(m) || residual_trait_unrecorded(m, i) ||
                                residual_trait_unrecorded(m, j) || residual_pair_unshared(m, i, j)))
          continue;
        const bool zero_start = i == j || shared_residual_pairs(i, j) > 0;
        from_start = from_start || zero_start;
        const std::string why = zero_start ? "its starting value is exactly 0" : no_pair_reason(i, j);
        std::string line = held_residual_line(i, j, why, options.randreg ? m : 0);
        if (advice && i != j) line += " - traits " + trait(i) + " and " + trait(j);
        out.push_back(line);
      }
  }
  if (advice && from_start) {
    // Holding a covariance at zero pushes what it would take up into the
    // other matrices, the genetic ones first: the one remedy is a start.
    out.push_back("   A covariance held at zero is not estimated, and the other estimates");
    out.push_back("   (the genetic ones first) take up what it would explain.  To estimate");
    out.push_back("   it, give it a non-zero starting value in the VARIANCE block of the");
    out.push_back("   residual (e.g. 0.1 x the square root of the product of the two");
    out.push_back("   variances) and run again.");
  }
  return out;
}

std::vector<std::string> unshared_residual_lines() {
  std::vector<std::string> out;
  if (numbers.nq < 2 || options.randreg || model.diagonal(0)) return out;
  const int kk = model.kkfit(0);
  for (int i = 1; i <= kk; ++i)
    for (int j = i + 1; j <= kk; ++j)
      if (shared_residual_pairs(i, j) == 0)
        out.push_back(std::string(fmt::trim(cov_name("COVS", 0, i, j))) + ": " + no_pair_reason(i, j));
  return out;
}

bool peq_covariances_out() {
  if (peq_effect() < 1 || numbers.nq < 2 || options.randreg) return false;
  const std::string code = std::string(fmt::trim(residualvars.repeat_resids));
  return code == "ZEROALL" || code == "XXXXXXX";
}

std::vector<std::string> held_peq_lines() {
  std::vector<std::string> out;
  if (!peq_covariances_out() || !estimates.covnames.allocated()) return out;
  const int peq = peq_effect();
  const std::string effect = fmt::quoted_trimmed(model.krandom(peq));
  const std::string why = repeat_code() == "ZEROALL" ? "RPTCOV ZEROALL gives records of different traits no covariance"
                                                     : "without an RPTCOV line records of different traits share none";
  for (int c = estimates.nrparm1 + 1; c <= estimates.nrparm; ++c) {
    int i = 0, j = 0;
    if (!peq_component(c, i, j) || i == j) continue;
    // named from its place: at set-up the names are not yet given
    out.push_back(" Covariance " + fmt::trimmed(cov_name("COVS", peq, i, j)) + " of the PEQ effect " + effect +
                  " held at zero (not estimated): " + why);
  }
  return out;
}

void set_row_units() {
  auto& e = estimates;
  for (int irand = 0; irand <= numbers.krand; ++irand) {
    const int kk = model.kkfit(irand), nn = kk * (kk + 1) / 2;
    const int steps = irand == 0 ? model.rr_resteps : 1;
    for (int s = 1; s <= steps; ++s)
      for (int r = 1; r <= kk; ++r) {
        const double v = model.diagonal(irand) ? model.cov(r, irand) : model.cov((s - 1) * nn + ihmii(r, kk), irand);
        e.unitsc((s - 1) * kk + r, irand) = unit_of(std::sqrt(std::fabs(v)));
      }
  }
}

namespace {

// check_bounded_starts: the matrices whose starts a bound of the data's
// records judges go through the check of the starting matrices (origin:
// what each is) before that bound: the residual classes of a random
// regression under RRCRPT0 (records at one value of the control
// variable), the residual and PEQ matrices under RPTCOV INDESCR or
// TSELECT (a diagonal matrix's variances the transform raises with a
// word).  A matrix that is no covariance matrix stops here, with the
// report that says what is wrong with it; every other, a singular one too
// (which the transform would go on with, its pivot raised or taken as it
// stands), is for the check of the records to judge.
void check_bounded_starts(const std::vector<CovOrigin>& origin) {
  if (!residualvars.rr_levels.empty() && !model.diagonal(0)) {
    for (estimates.mestep = 1; estimates.mestep <= model.rr_resteps; ++estimates.mestep) check_start_matrix(0, origin[0]);
    estimates.mestep = 1;
  }
  if (!repeat_bound_applies()) return;
  if (!model.diagonal(0)) check_start_matrix(0, origin[0]);
  const int peq = residualvars.peq_model ? residualvars.krndpeq : 0;
  if (peq > 0 && !model.diagonal(peq)) check_start_matrix(peq, origin[static_cast<std::size_t>(peq)]);
}

// What the matrices in model.cov are to the forward transform, matrix by
// matrix.  The point of "BestPoint" is one the program wrote; where the
// file records the form of a matrix's parameters and the run takes the
// matrix in a Cholesky form too, its pivot order and log-diagonal flag go
// into estimates.index and logdiagonals, so that the parameters, and the
// gradient norm at the point, are those of the run that wrote it (a flag
// that --nologdia turns off excepted).  A file without forms is pivoted
// anew, as before they were recorded, and a continuation says so.  A
// rebuild takes every matrix as rebuilt says (a point the program wrote
// is pivoted anew as such).
std::vector<CovOrigin> matrix_origins(bool first, bool from_best, const PointForms& stored, CovOrigin rebuilt) {
  auto& e = estimates;
  const int krand = numbers.krand;
  const CovOrigin plain = first ? CovOrigin::Start : rebuilt;
  std::vector<CovOrigin> origin(static_cast<std::size_t>(krand) + 1, plain);
  if (!from_best) return origin;
  bool pivoted = false;  // a matrix whose parameters are factor elements
  for (int m = 0; m <= krand; ++m) {
    const auto k = static_cast<std::size_t>(m);
    origin[k] = CovOrigin::Stored;
    pivoted = pivoted || factor_form(e.para_form(m));
    if (!stored.present || !factor_form(stored.forms.form[k]) || !factor_form(e.para_form(m))) continue;
    // the positions of the matrix's own rows, every residual step's: the
    // reader found an order of its rows there
    const auto& order = stored.forms.order[k];
    const int used = model.kkfit(m) * (m == 0 ? model.rr_resteps : 1);
    for (int r = 1; r <= used; ++r) e.index(r, m) = order[static_cast<std::size_t>(r - 1)];
    e.logdiagonals(m) = stored.forms.logs[k] && !options.nologdiags;
    origin[k] = CovOrigin::StoredForm;
  }
  if (!stored.present && !stored.pooled && pivoted && !options.bestonly) {
    const std::string best = fmt::trimmed(filenames.bestfile);
    const std::string lines[] = {
        " \"" + best + "\" records no pivot orders that fit this model (a file of an earlier version",
        " has none): the pivot orders and log diagonals are chosen anew at its point, so the",
        " gradient norm there may differ from the one the run that wrote it showed"};
    for (const std::string& l : lines) {
      if (!options.terse) io::screen(l);
      log_line(l);
    }
  }
  return origin;
}

// place_residual_steps: the residual matrix of every step (a class of a
// random regression) on the estimation scale, from parameter ibegin + 1
// on (ibegin advanced).  The steps share one log-diagonal flag, which the
// factorisation of a step with a small factor diagonal sets: the steps
// placed before it, with plain diagonals, take logs of theirs too, or
// their parameters would be read as logs (a continuation of a point whose
// second class was near singular read a variance of 55 of the first class
// as 2.8e6, log L 99 below the point's).
void place_residual_steps(int& ibegin, CovOrigin origin, bool report_repairs) {
  auto& e = estimates;
  for (e.mestep = 1; e.mestep <= model.rr_resteps; ++e.mestep) {
    const bool logs = e.logdiagonals(0) != 0;
    const int placed = ibegin;
    transform_covs(0, ibegin, origin, report_repairs);
    if (logs || e.logdiagonals(0) == 0 || !factor_form(e.para_form(0))) continue;
    for (int p = 1; p <= placed; ++p)
      if (e.iparnos(2, p) == e.iparnos(3, p) && e.parlogs(p) == 0 && e.parvec(p) != 0.0) {
        e.parvec(p) = std::log(std::fabs(e.parvec(p)));
        e.parlogs(p) = 1;
      }
  }
  e.mestep = 1;
}

// Says which residual components the estimation holds at zero, and why,
// so that a restriction is never silent (screen and log).
void report_held_residuals() {
  std::vector<std::string> lines = held_residual_lines(false);
  for (const auto& line : held_peq_lines()) lines.push_back(line);
  for (const auto& line : lines) {
    io::screen(line);
    log_line(line);
  }
}

// build_parvec: covs2parvec, the matrices of a rebuild (not first) taken
// as rebuilt says: Later (a point of the run's own search), Stored (a
// point the program wrote) or Start (the starting values the first call
// took, by the rules it took them by and without its reports, so that
// the parameters are the first call's in the forms now in force).
void build_parvec(bool first, CovOrigin rebuilt) {
  // check inputs
  auto& e = estimates;
  if (!first && !e.parvec.allocated()) {
    errl_set(1, fmt::free("***** ERROR : parameter vector rebuilt before it was set up"));
    write_errlines(1, 1, true);
  }
  refuse_undefined();
  const int krand = numbers.krand;
  numbers.mfit = 0;
  for (int k = 0; k <= krand; ++k) numbers.mfit = std::max(numbers.mfit, model.kkfit(k));
  size_flags();

  // set up: forms, counts, arrays
  set_paraform();
  int m = 0;
  set_nparms(m);
  if (first) {
    alloc_1stime();
  } else if (m != e.nparm_first) {
    // the arrays keep the sizes of the first call
    errl_set(1, fmt::free("***** ERROR : no. of parameters changed when rebuilding the parameter vector"));
    errl_set(2, fmt::free("   No. of parameters expected =", e.nparm_first));
    errl_set(3, fmt::free("   No. of parameters found    =", m));
    write_errlines(1, 3, true);
  }
  e.iparnos.fill(1);
  for (int k = 1; k <= e.nparm; ++k) e.iparnos(2, k) = e.iparnos(3, k) = -999;
  e.jparnos.fill(-999);
  PointForms stored;
  bool from_best = false;
  // the units of the parameter file's starting values, kept for the run
  if (first) {
    set_row_units();
    e.start_unitsc = e.unitsc;
  }
  if (first && options.continew) {
    double like = 0.0;
    from_best = readbestpoint(io::kBestIn, e.covvec, like, true, &stored);
    runresults.start_from_best = from_best;
  }
  // a matrix of "BestPoint" of higher rank than its fit (the file changed
  // by hand) is taken to that rank as a start is, and said; its stored
  // pivot order, of another matrix, gives way to one chosen anew, and the
  // file's log L, of another point, is no best point of the run
  std::vector<bool> reduced(static_cast<std::size_t>(krand) + 1, false);
  if (from_best) {
    check_best_variances();
    for (int k = 1; k <= krand; ++k) reduced[static_cast<std::size_t>(k)] = reduce_best_matrix(k);
  }
  if (std::find(reduced.begin(), reduced.end(), true) != reduced.end() && !options.bestonly) e.xbest = -1e36;
  // the units of the rows come from the point the run starts from, that
  // of "BestPoint" in a continuation: those of a start far off, which the
  // run it continues abandoned, judged the pivots of its point small by
  // the square of that start's scale and raised them to match it
  if (from_best) set_row_units();
  e.index.fill(0);
  for (int s = 1; s <= model.rr_resteps; ++s)
    for (int r = 1; r <= model.kkfit(0); ++r) e.index((s - 1) * model.kkfit(0) + r, 0) = r;
  for (int k = 1; k <= krand; ++k)
    for (int r = 1; r <= model.kkfit(k); ++r) e.index(r, k) = r;
  std::vector<CovOrigin> origin = matrix_origins(first, from_best, stored, rebuilt);
  // the first call has said what it repaired in the start
  const bool report = first || rebuilt != CovOrigin::Start;
  for (int k = 1; k <= krand; ++k)
    if (reduced[static_cast<std::size_t>(k)]) origin[static_cast<std::size_t>(k)] = CovOrigin::Stored;
  e.notfixed.fill(1);
  e.parlogs.fill(0);
  fixparameters.fixcovparm.fill(0);
  fixparameters.fixcovcomp.fill(0);

  // set up: the residual covariances that take no part in the model at
  // zero, as the transform and the checks below take them
  const bool canon = e.para_form(0) == ParForm::CanonDec;
  if (!canon) {
    residualvars.res_identity = false;
    fixresvars();
    if (options.randreg) zero_unrecorded_start();
  }

  // starting values that give an animal of the data a residual matrix
  // that is no covariance matrix stop here, before any log L; a start
  // within a hair of that bound is moved off it, before the residual
  // covariances are transformed
  // the parameter file's values, taken alike by every route that uses
  // them (a set-up or a validation run uses none)
  const bool starts = first && !from_best && !options.poolcovs && !options.setup_only && !options.validateonly;
  if (first) {
    if (starts) check_starting_values(true);
    check_bounded_starts(origin);
    check_repeat_start();
    check_rr_level_start();
    if (starts) mend_start_matrix(0);
  }

  // compute: residual block (all steps, then the PEQ effect)
  const int peq = peq_effect();
  int ibegin = 0;
  if (!canon) {
    place_residual_steps(ibegin, origin[0], report);
    if (!options.randreg) {
      for (int k = 1; k <= e.nrparm1; ++k)
        if (residualvars.fixres(fixres_position(k))) e.notfixed(k) = 0;
      if (fixparameters.fixedrand(0) && model.identity(0)) {
        io::screen(fmt::free("residual cov. matrix fixed at identity"));
        residualvars.res_identity = true;
      }
    } else if (model.rr_resteps == 1 && numbers.nq == 1 && fixparameters.fixedrand(0) && model.cov(1, 0) == 1.0) {
      io::screen(fmt::free("residual cov. matrix fixed at identity"));
      residualvars.res_identity = true;
    }
    // a residual class that no record falls in keeps its starting values,
    // and so does a trait without records in a class: its covariances
    // start at zero, so that the factor rows and columns of the trait
    // hold them (and its variance) in any pivot order; a covariance
    // started at 0 is held there, class by class
    if (options.randreg)
      for (int k = 1; k <= e.nrparm1; ++k)
        if (rr_residual_parameter_held(k)) e.notfixed(k) = 0;
    if (first && !options.bestonly) report_held_residuals();
    if (peq >= 1) {
      const bool out = peq_covariances_out();
      if (out) zero_peq_start();
      if (starts) mend_start_matrix(peq);
      const int p0 = ibegin + 1;
      transform_covs(peq, ibegin, origin[static_cast<std::size_t>(peq)], report);
      // the factor elements off its diagonal hold the covariances at zero
      if (out)
        for (int k = p0; k <= ibegin; ++k)
          if (e.iparnos(2, k) != e.iparnos(3, k)) e.notfixed(k) = 0;
    }
  }

  // compute: random effects, their covariances without information held
  fixranvars();
  if (starts)
    for (int k = 1; k <= krand; ++k)
      if (k != peq) mend_start_matrix(k);
  if (e.para_form(0) == ParForm::CanonDec || (krand >= 1 && e.para_form(1) == ParForm::CanonDec)) {
    set_ranges(true);
    for (int k = 0; k <= krand; ++k) e.nnparm(k) = e.nparm - e.npreres;
    // the decomposition bounds the eigenvalues of any pair of symmetric
    // matrices: starting values that are no covariance matrices must stop
    // the run here, as they do in every other form
    if (first)
      for (int k = 0; k <= krand; ++k)
        if (e.para_form(k) == ParForm::CanonDec) check_start_matrix(k, origin[static_cast<std::size_t>(k)]);
    covs2canon();
  } else {
    for (int k = 1; k <= krand; ++k)
      if (k != peq) transform_covs(k, ibegin, origin[static_cast<std::size_t>(k)], report);
    set_ranges(false);
    if (ibegin != e.nparm) zlm_stop("covs2parvec: count");
    hold_random_parameters();
    // named at set-up as the residual's are, so that no hold is silent
    if (first && !options.bestonly)
      for (const auto& line : held_random_lines(0, false)) {
        io::screen(line);
        log_line(line);
      }
  }
  // compute: component names, residual steps, PEQ effect, other effects
  std::vector<double> values;
  std::vector<double>* vals = first ? &values : nullptr;
  int jbegin = 0;
  for (const int k : list_matrices()) {
    if (k != 0) {
      name_components(k, jbegin, vals);
      continue;
    }
    for (e.mestep = 1; e.mestep <= model.rr_resteps; ++e.mestep) name_components(0, jbegin, vals);
    e.mestep = 1;
  }

  // write
  if (!first) return;
  if (model.anal_type <= 2) {
    const int mf = numbers.mfit;
    for (int i = 1; i <= mf; ++i)
      for (int j = i; j <= mf; ++j)
        e.covnames(++jbegin) = fmt::pad("COVS T" + fmt::I(i, 2) + fmt::I(j, 2), 14);
  }
  for (int k = 1; k <= usrdefcovs.naddsigs; ++k) e.covnames(++jbegin) = fmt::pad(usrdefcovs.addcovname(k), 14);
  write_covlist(values);
  check_usrdef_numbers();
  if (options.verbose && !options.poolcovs) {
    io::screen(fmt::free("Parameters to be estimated & their starting values"));
    for (int k = 1; k <= e.nparm; ++k)
      io::screen(fmt::I(k, 5) + "  " + e.parnames(k) + fmt::G(e.parvec(k), 20, 8));
  }
}

}  // namespace

void covs2parvec(bool first, bool /*restart*/, bool stored_point) {
  build_parvec(first, stored_point ? CovOrigin::Stored : CovOrigin::Later);
}

void rebuild_start_parvec() {
  build_parvec(false, runresults.start_from_best ? CovOrigin::Stored : CovOrigin::Start);
}

bool best_point_anew() {
  // set up: the matrices of the file
  auto& e = estimates;
  double like = 0.0;
  const bool read = readbestpoint(io::kBestIn, e.covvec, like, false);
  close_input(io::kBestIn);
  if (!read) return false;

  // compute: its parameters as a point the program wrote
  covs2parvec(false, false, true);
  for (int i = 1; i <= e.nparm; ++i) e.parbest(i) = e.parvec(i);
  return true;
}

namespace {

// The share of a row's raw standard deviation whose unit is the least
// unit of the row's parameters (1% of the raw variance, below which the
// check of starting values cautions).
constexpr double kUnitFloorShare = 0.1;

}  // namespace

std::vector<double> parameter_units(int nparm, RowUnits of) {
  // set up
  const auto& es = estimates;
  std::vector<double> unit(static_cast<std::size_t>(nparm) + 1, 1.0);
  const Arr2<double>& rows = of == RowUnits::Start ? es.start_unitsc : es.unitsc;
  if (!rows.allocated() || !es.iparnos.allocated() || !es.index.allocated()) return unit;
  // the unit of a row, not below that of a tenth of its raw standard
  // deviation: a variance started far below the raw variance would carry
  // the steps of the whole run on a unit far below the estimate's, on
  // which the shift of the AI matrix cuts them to a crawl once the
  // variance has left its start
  auto row_unit = [&](int irand, int step, int row) {
    const int k = model.kkfit(irand) * (step - 1) + row;
    const double u = k >= 1 && k <= rows.hi1() ? rows(k, irand) : 1.0;
    const double sd = of == RowUnits::Floored ? row_raw_sd(irand, row) : 0.0;
    return sd > 0.0 ? std::max(u, unit_of(kUnitFloorShare * sd)) : u;
  };

  // compute: the canonical block (after the residual parameters of a
  // random regression model).  T T' = G + E, so an element of T has the
  // unit of its row (the larger of the two matrices' units of that
  // trait); the eigenvalues have none.  The elements of T follow the
  // eigenvalues column by column.
  const bool canon = numbers.krand >= 1 && es.para_form(1) == ParForm::CanonDec;
  if (canon) {
    const int m = numbers.mfit, o = es.npreres, ig = 1, ie = options.randreg ? 2 : 0;
    for (int col = 1; col <= m; ++col)
      for (int row = 1; row <= m; ++row) {
        const int p = o + m + (col - 1) * m + row;
        if (p > nparm || row > rows.hi1()) continue;
        unit[static_cast<std::size_t>(p)] = std::max(rows(row, ig), rows(row, ie));
      }
  }

  // compute: a factor element has the unit of its row, a covariance the
  // product of its two rows' units, a log diagonal none
  for (int p = 1; p <= nparm; ++p) {
    if (canon && p > es.npreres) break;
    if (es.parlogs.allocated() && es.parlogs(p) != 0) continue;
    const int irand = es.iparnos(1, p), i = es.iparnos(2, p), j = es.iparnos(3, p), step = es.iparnos(4, p);
    if (irand < 0 || irand > numbers.krand || i < 1 || j < 1) continue;
    const ParForm form = es.para_form(irand);
    if (form == ParForm::Variance || form == ParForm::Cholesky) {
      const int k = model.kkfit(irand) * (step - 1) + j;
      const int row = k <= es.index.hi1() ? es.index(k, irand) : 0;
      if (row >= 1) unit[static_cast<std::size_t>(p)] = row_unit(irand, step, row);
    } else if (form == ParForm::Original) {
      unit[static_cast<std::size_t>(p)] = row_unit(irand, step, i) * row_unit(irand, step, j);
    }
  }
  return unit;
}

}  // namespace zl

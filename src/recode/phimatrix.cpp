/*
 * Builds the table of basis-function values that random regressions draw on, level by function by
 * set. Effects alike in control variable, basis code and degree are first merged into one set,
 * whose key is kept in phimat.kkphi; the table is then sized and zeroed, and evaluate_set fills
 * one set's slice after another by its basis code. Computed bases also go to a file, while
 * user-defined ones come from a file. The levels, orders of fit and model codes must be final
 * beforehand, and bad input stops the run.
 */
#include "recode/phimatrix.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/textin.h"
#include "io/units.h"
#include "recode/legendre.h"
#include "recode/splines.h"
#include "recode/usrfuncs.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/phimat.h"

namespace zl {

namespace {

// One basis set: its control variable m, order mxfit and the n ascending
// values v(1..n) of the control variable.
struct PhiSet {
  // s is the third index of phimat.phi. irand is the effect that opened the set; effects that
  // joined it later do not appear in messages or file names.
  int s, m, code, deg, irand, mxfit, n;
  // Borrowed from the code list in levels, not owned. Because the values ascend, v[0] and v[n-1]
  // are the range that the Legendre scaling and the B-spline knots rest on.
  const std::int32_t* v;  // v[0..n-1]
};

// Stops the run for a basis the random effect's levels or order cannot
// carry, naming the effect.
void set_invalid(const PhiSet& p, const std::string& why) {
  errl_set(1, "Invalid basis functions for random regression of random effect \"" +
                  std::string(fmt::trim(model.krandom(p.irand))) + "\"");
  errl_set(2, why);
  write_errlines(1, 2, true);
}

// The three letters of a basis code, and for "BSP" the degree letter.
std::string basis_letters(int code, int deg) {
  switch (code) {
    case 0: return "POL";
    case 1: return "LEG";
    // The clamp keeps the index inside the four letters whatever degree the model holds; degree 2
    // gives "BSPQ".
    case 2: return std::string("BSP") + "0LQC"[std::clamp(deg, 0, 3)];
    case 4: return "EIG";
    case 9: return "USR";
    default: return "";
  }
}

// phimatrix.open_phifile: the basis file of set p, never cut short.
std::string phifile_name(const PhiSet& p) {
  return std::string(fmt::trim(model.rrcontrol(p.m))) + "_" + basis_letters(p.code, p.deg) + baf_order(p.mxfit) +
         ".baf";
}

// Writes the basis of set p, one line per level: the values (F14.6) and
// the level's value (I10).
void write_phifile(const PhiSet& p) {
  std::string name = phifile_name(p);
  io::open_unit(io::kBasisOut, name, io::Mode::Write);
  for (int l = 1; l <= p.n; ++l) {
    std::string line;
    // The file holds six decimals only; the table in memory keeps full precision.
    for (int j = 1; j <= p.mxfit; ++j) fmt::put_real(line, fmt::Real::F, phimat.phi(l, j, p.s), 14, 6);
    fmt::put_count(line, p.v[l - 1], 10);
    io::write_line(io::kBasisOut, line);
  }
  io::close_unit(io::kBasisOut);
}

// With nk knots over the range, a spline of degree d has nk + d - 1 functions, so the order of fit
// fixes nk. A cubic with mxfit 6 gets nk = 4 and, with d extra knots at each end, mknot = 10. An
// order not above the degree leaves fewer than two knots and stops.
void basis_bsp(const PhiSet& p) {
  // check inputs: two knots at least over a range
  int d = p.deg, nk = p.mxfit - d + 1;
  if (nk < 2) set_invalid(p, fmt::free(" ... B-spline order of fit", p.mxfit, "not above its degree", d));

  // set up
  int mknot = nk + 2 * d;
  // b is as long as the knot vector, but only its first mxfit = mknot - d - 1 entries are basis
  // values and get copied.
  std::vector<double> t(static_cast<std::size_t>(mknot)), b(static_cast<std::size_t>(mknot));
  bspknots_uniform(p.v[0], p.v[p.n - 1], d + 1, nk, mknot, t.data());
  write_knots("RR bspknots: ", t);

  // compute
  for (int l = 1; l <= p.n; ++l) {
    bspline_basis(t.data(), mknot, d, static_cast<double>(p.v[l - 1]), b.data());
    for (int j = 1; j <= p.mxfit; ++j) phimat.phi(l, j, p.s) = b[static_cast<std::size_t>(j - 1)];
  }
}

// Lines are matched to levels by position: line l holds the values for the l-th value in ascending
// order. Each row reaches the table only after it was read without error, which lets the message
// for a bad line quote the one before it from phimat.
void basis_usr(const PhiSet& p) {
  std::string name = phifile_name(p);
  if (!open_input(io::kBasisIn, name)) {
    errl_set(1, "Error opening file with user-defined basis function");
    errl_set(2, " ... check file : \"" + name + "\"");
    write_errlines(1, 2, true);
  }
  std::vector<double> row(static_cast<std::size_t>(p.mxfit));
  for (int l = 1; l <= p.n; ++l) {
    if (read_basis_row(io::kBasisIn, p.mxfit, row.data()) != LineRead::Ok) {
      close_input(io::kBasisIn);
      errl_set(1, "Error reading user-defined basis function");
      errl_set(2, "  ... check file : \"" + name + "\"");
      errl_set(3, fmt::free("  ... error occured at line", l));
      int n = 3;
      // The first line has no predecessor, and phi has no level 0.
      if (l > 1) {
        std::string prev = fmt::free("  values read for line", l - 1, " :");
        for (int j = 1; j <= p.mxfit; ++j) prev += " " + fmt::free_item(phimat.phi(l - 1, j, p.s));
        errl_set(++n, prev);
      }
      write_errlines(1, n, true);
    }
    for (int j = 1; j <= p.mxfit; ++j) phimat.phi(l, j, p.s) = row[static_cast<std::size_t>(j - 1)];
  }
  close_input(io::kBasisIn);
}

// The degree field selects the form here: 1 takes eigenvectors of the covariance matrix, 2 those
// of the correlation matrix; no other value gets past the checks.
void basis_eig(const PhiSet& p) {
  // check inputs
  int n = p.n;
  // mxfit is the order kept for the control variable, kkfit the effect's own. Sharing the variable
  // with an effect of higher order makes them differ, which stops the run.
  if (p.mxfit != model.kkfit(p.irand)) {
    io::screen(fmt::free("PHIMATRIX: EIG - mismatch in order ?"));
    io::screen(fmt::free("mxfit =", p.mxfit, "  irand=", p.irand, "  krfit =", model.kkfit(p.irand)));
    stopzelmor();
  }
  if (p.mxfit > n) set_invalid(p, fmt::free(" ... order of fit", p.mxfit, "above the number of levels", n));
  std::string name = "RRCovMatrix" + std::to_string(n) + std::string(fmt::trim(model.krandom(p.irand))) + ".dat";
  if (n >= 1000) {
    io::screen(fmt::free("too many levels for EIG RR parameterisation", n));
    stopzelmor();
  }
  int w = p.deg;
  if (w == 3) {
    io::screen(fmt::free("PHIMATRIX - Eig Cholesky form"));
    zlm_notyet();
  }
  if (w != 1 && w != 2) {
    io::screen(fmt::free("invalid type RR EIG", w));
    stopzelmor();
  }

  // set up: the covariance matrix among the levels
  io::screen(fmt::free(name));
  // One packed triangle including the diagonal, read as a single row: 4 levels need 10 values.
  std::vector<double> cov(static_cast<std::size_t>(n) * (n + 1) / 2);
  if (!open_input(io::kEigCovIn, name) ||
      read_basis_row(io::kEigCovIn, static_cast<int>(cov.size()), cov.data()) != LineRead::Ok) {
    close_input(io::kEigCovIn);
    errl_set(1, "Error reading covariance matrix for EIG basis functions");
    errl_set(2, " ... check file : \"" + name + "\"");
    write_errlines(1, 2, true);
  }
  close_input(io::kEigCovIn);

  // compute: eigenvectors of the matrix, or of the correlations scaled back
  std::vector<double> sd(static_cast<std::size_t>(n), 1.0), eig(static_cast<std::size_t>(n));
  std::vector<double> vv(static_cast<std::size_t>(n) * n);
  if (w == 2) {
    for (int i = 1; i <= n; ++i) {
      double x = cov[static_cast<std::size_t>(ihmii(i, n) - 1)];
      // A variance near zero or negative is refused before it reaches the square root and the
      // division below.
      if (x < numbers.zero) {
        io::screen(fmt::free("Invalid variance for variable", i, x));
        stopzelmor();
      }
      sd[static_cast<std::size_t>(i - 1)] = std::sqrt(x);
    }
    // Needs all standard deviations beforehand, since this overwrites the diagonal they come from.
    // Variances 4 and 9 with covariance 3 give 3 / (2 * 3) = 0.5.
    for (int i = 1; i <= n; ++i)
      for (int j = i; j <= n; ++j)
        cov[static_cast<std::size_t>(ihmssf(i, j, n) - 1)] /= sd[static_cast<std::size_t>(i - 1)] * sd[static_cast<std::size_t>(j - 1)];
  }
  double es = 0.0;
  int ineg = 0;
  if (const EigStatus est = eigem(cov.data(), eig.data(), numbers.zero, numbers.eigzer, es, n, vv.data(), n, ineg);
      est != EigStatus::Ok)
    eigem_stop(est, n);
  // vv is stored by columns of length n: with n = 3, level 2 of vector 3 sits at 1 + 3 * 2 = 7.
  for (int l = 1; l <= n; ++l)
    for (int j = 1; j <= p.mxfit; ++j)
      phimat.phi(l, j, p.s) = vv[static_cast<std::size_t>((l - 1) + static_cast<std::int64_t>(n) * (j - 1))] *
                              sd[static_cast<std::size_t>(l - 1)];
}

// Evaluates set p into phimat.phi(., ., p.s), writing its file where the
// basis has one.
void evaluate_set(const PhiSet& p, std::vector<double>& work) {
  // check inputs: a scaled basis needs a range of values
  bool ranged = p.code == 1 || p.code == 2;
  // With a single level the range is zero and the Legendre scaling would divide by it.
  if (ranged && p.n < 2) set_invalid(p, fmt::free(" ... control variable with a single level, value", p.v[0]));

  // compute
  switch (p.code) {
    case -1:
      // The diagonal runs to column n, so the order must reach the number of levels.
      if (p.mxfit < p.n) {
        io::screen(fmt::free("phi mat: identity", p.mxfit, p.m, p.n));
        stopzelmor();
      }
      for (int l = 1; l <= p.n; ++l) phimat.phi(l, l, p.s) = 1.0;
      break;
    case 0:
      for (int l = 1; l <= p.n; ++l) {
        // Successive powers from the constant up: value 3 at order 3 gives 1, 3, 9.
        double x = 1.0;
        for (int j = 1; j <= p.mxfit; ++j) {
          if (j > 1) x *= p.v[l - 1];
          phimat.phi(l, j, p.s) = x;
        }
      }
      write_phifile(p);
      break;
    case 1: {
      // Maps the range onto -1 to 1: for values 10 to 50, a is 0.05 and 20 becomes -0.5.
      double a = 2.0 / (p.v[p.n - 1] - p.v[0]);
      for (int l = 1; l <= p.n; ++l) {
        legendre_pols(-1.0 + (p.v[l - 1] - p.v[0]) * a, 1, p.mxfit, work.data());
        for (int j = 1; j <= p.mxfit; ++j) phimat.phi(l, j, p.s) = work[static_cast<std::size_t>(j - 1)];
      }
      write_phifile(p);
      break;
    }
    case 2:
      basis_bsp(p);
      write_phifile(p);
      break;
    case 4:
      basis_eig(p);
      write_phifile(p);
      break;
    case 8:
      for (int l = 1; l <= p.n; ++l)
        for (int j = 1; j <= p.mxfit; ++j) phimat.phi(l, j, p.s) = 1.0;
      break;
    case 9:
      basis_usr(p);
      break;
    case 3:
      zlm_stop("tpf splines not yet");
    default:
      zlm_stop("error phi");
  }

  // write
  if (options.details) {
    io::screen(fmt::free("Values for control variable no.", p.s));
    for (int l = 1; l <= p.n; ++l) {
      std::string line = fmt::free(l, p.v[l - 1]);
      // Prints the full table width; columns beyond the set's own order show zero.
      for (int j = 1; j <= phimat.mfun; ++j) line += " " + fmt::free_item(phimat.phi(l, j, p.s));
      io::screen(line);
    }
  }
}

}  // namespace

void phimatrix() {
  // set up: the basis sets (the order of fit takes no part in grouping)
  auto& pm = phimat;
  int krand = numbers.krand;
  // Rows are control variable, basis code, degree and opening effect. There can be no more sets
  // than effects, and one column is kept even without any.
  pm.kkphi.alloc("kkphi", 1, 4, 1, std::max(krand, 1), 0);
  pm.nphi = 0;
  for (int irand = 1; irand <= krand; ++irand) {
    if (model.kkmeta(irand) <= 0) continue;
    int s = 0;
    // Code 4 skips the search because its matrix file is named after the effect, so its values
    // cannot be shared.
    if (model.rrtype(irand) != 4)
      for (int t = 1; t <= pm.nphi && s == 0; ++t)
        if (pm.kkphi(1, t) == model.kkmeta(irand) && pm.kkphi(2, t) == model.rrtype(irand) &&
            pm.kkphi(3, t) == model.rrdegree(irand))
          s = t;
    if (s == 0) {
      s = ++pm.nphi;
      pm.kkphi(1, s) = model.kkmeta(irand);
      pm.kkphi(2, s) = model.rrtype(irand);
      pm.kkphi(3, s) = model.rrdegree(irand);
      pm.kkphi(4, s) = irand;
    }
    // From here kkmeta holds a set number; the control variable survives only in kkphi(1, s). A
    // second run would mistake sets for control variables.
    model.kkmeta(irand) = s;
  }

  // set up: the table, L levels by K functions by the sets
  pm.mlev = 0;
  pm.mfun = 0;
  for (int m = 1; m <= numbers.mmeta; ++m) {
    pm.mlev = std::max<std::int64_t>(pm.mlev, levels.mm_nlev(m, 1));
    pm.mfun = std::max<std::int64_t>(pm.mfun, model.mrrfit(m));
  }
  auto total = static_cast<std::size_t>(pm.mlev * pm.mfun * pm.nphi);
  // The zeros matter: the identity basis writes only its diagonal, and sets of lower order leave
  // their last columns untouched.
  pm.phiv.assign(total, 0.0);
  std::vector<double> work(static_cast<std::size_t>(std::max<std::int64_t>(pm.mfun, 1)));
  if (options.legendre) setup_legendre(static_cast<int>(pm.mfun));

  // compute
  for (int s = 1; s <= pm.nphi; ++s) {
    int m = pm.kkphi(1, s);
    const CodeList& codes = levels.mm_codes(m, 1);
    PhiSet p{s, m, pm.kkphi(2, s), pm.kkphi(3, s), pm.kkphi(4, s), model.mrrfit(m), levels.mm_nlev(m, 1), codes.data()};
    evaluate_set(p, work);
  }

  // write: the flags of the non-zero values
  pm.llphiv.assign(total, 0);
  // Compares with exact zero, so tiny values still count as present; it has to follow the
  // evaluation of all sets.
  for (std::size_t k = 0; k < total; ++k) pm.llphiv[k] = pm.phiv[k] != 0.0;
}

}  // namespace zl

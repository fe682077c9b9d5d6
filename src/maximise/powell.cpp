#include "maximise/powell.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "maximise/newton.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/maximise.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace zl {

namespace {

constexpr double kInvalid = 1e36;    // -2 log L of an invalid point
constexpr double kFar = 1e12;        // abscissa of an unexplored end of a triple
constexpr int kFirstInvalid = 5;     // invalid evaluations allowed in a first step
constexpr int kMaxTrials = 12;       // trials of a line search after its first step
constexpr double kPullBack = 0.95;   // shrinkage of a step to an invalid point

// Appends one line to a text file that is opened on unit u and closed
// again, so the reports survive an abnormal end.
void append_line(int u, const std::string& name, const std::string& line) {
  io::close_unit(u);
  if (!io::open_unit(u, name, io::Mode::Append)) return;
  io::write_line(u, line);
  io::close_unit(u);
}

void report(int u, const std::string& name, const std::string& line) {
  io::screen(line);
  append_line(u, name, line);
}

// One search: the scaled point, the direction set and the line search.
class Search {
 public:
  Search(const PowellFunction& f, const PowellControl& c, const Arr1<int>& notfixed, int n)
      : f_(f), c_(c), n_(n), free_(notfixed) {
    const char* nm = "powell";
    x_.alloc(nm, 1, n, 1.0);
    scalevec_.alloc(nm, 1, n, 0.0);
    parvec_.alloc(nm, 1, n, 0.0);
    xvec0_.alloc(nm, 1, n, 0.0);
    dirvec_.alloc(nm, 1, n, 0.0);
    xtry_.alloc(nm, 1, n, 0.0);
    stpvec_.alloc(nm, 1, n, c.escale);
    evec_.alloc(nm, 1, n, 0.1 * c.escale);
    direct_.alloc(nm, 1, n, 1, n, 0.0);
    ascale_ = 0.05 / c.escale;
    zz0_ = 20.0 * c.zero;
    zzlim_ = 0.1 * c.escale;
  }

  PowellStatus run(Arr1<double>& xvec, double& fmin, int mxround, int& iconv);

 private:
  bool is_free(int i) const { return free_(i) != 0; }
  bool invalid(double f) const { return std::fabs(f - kInvalid) < zz0_; }
  void x2par(const Arr1<double>& x);
  double eval(const Arr1<double>& x);
  double eval_along(double z);
  PowellStatus dflmin(bool iotrip);
  PowellStatus trial(double z, bool& done);
  void accept();
  void normalise(int col, const Arr1<double>& d);

  const PowellFunction& f_;
  const PowellControl& c_;
  int n_;
  const Arr1<int>& free_;
  Arr1<double> x_, scalevec_, parvec_, xvec0_, dirvec_, xtry_, stpvec_, evec_;
  Arr2<double> direct_;
  double fvalue_ = 0.0, ffmin_ = 0.0;
  double zstep_ = 0.0, zzstep_ = 0.0, zzlim_ = 0.0, zlimit_ = 0.0, zaccur_ = 0.0;
  double ascale_ = 0.0, deriv2_ = 0.0, zz0_ = 0.0;
  static constexpr double kZlevel = 0.03;
  double zvec_[3] = {0, 0, 0}, fvec_[3] = {0, 0, 0};
};

// powell.x2par: the parameters on the estimation scale.
void Search::x2par(const Arr1<double>& x) {
  for (int i = 1; i <= n_; ++i) parvec_(i) = x(i) * scalevec_(i);
  if (c_.clamp) c_.clamp(parvec_);
}

double Search::eval(const Arr1<double>& x) {
  x2par(x);
  return f_(parvec_);
}

// The point x + z d of the current direction, free components only.
double Search::eval_along(double z) {
  for (int i = 1; i <= n_; ++i) xtry_(i) = is_free(i) ? x_(i) + z * dirvec_(i) : x_(i);
  return eval(xtry_);
}

// Accepts the best point of the triple (the current one when the triple
// holds no valid point).
void Search::accept() {
  const int m = ipsmin(fvec_, kInvalid, 3);
  if (m == 0) return;
  fvalue_ = ffmin_ = fvec_[m - 1];
  for (int i = 1; i <= n_; ++i)
    if (is_free(i)) x_(i) += zvec_[m - 1] * dirvec_(i);
}

// One trial of a line search at z: invalid points are pulled back toward
// the current (valid) point, then the result goes into the triple.  done
// comes back true when the line search ends here.
PowellStatus Search::trial(double z, bool& done) {
  double ftry = eval_along(z);
  while (invalid(ftry) && z != 0.0) {
    z *= kPullBack;
    ftry = eval_along(z);
  }
  bool lfail = false;
  const TriordPolicy pol = c_.pooling ? TriordPolicy::Pool : c_.penalised ? TriordPolicy::Caution : TriordPolicy::Stop;
  if (!triord(fvec_, zvec_, ftry, z, kInvalid, lfail, pol) && pol == TriordPolicy::Stop) return PowellStatus::BadTriple;
  if (lfail) {
    io::screen(fmt::free("lfail", fvec_[0], fvec_[1], fvec_[2], zvec_[0], zvec_[1], zvec_[2]));
    if (c_.show_best) c_.show_best();
    std::string xs = " ";
    for (int i = 1; i <= n_; ++i) xs += " " + fmt::free_item(x_(i));
    io::screen(xs);
    zlm_pause();
    done = true;
  }
  return PowellStatus::Ok;
}

// powell.dflmin: line minimisation along dirvec by quadratic interpolation
// through a triple of points; iotrip says that the triple is filled.
PowellStatus Search::dflmin(bool iotrip) {
  // set up
  zstep_ = std::fabs(zstep_);
  zzstep_ = std::max(20.0 * zaccur_, std::min(0.1 * zstep_, zzlim_));
  zlimit_ = 10.0 * zzstep_;
  const double zero = c_.zero;
  int ntrial = 0;
  double z = 0.0;

  // compute: first step, bracketing one side
  if (!iotrip) {
    z = zzstep_;
    for (;;) {
      double ftry = eval_along(z);
      for (int ninv = 1; invalid(ftry) && ninv < kFirstInvalid; ++ninv) {
        z *= kPullBack;
        ftry = eval_along(z);
      }
      const double diff = ftry - fvalue_;
      if (diff > zero) {
        zvec_[0] = -kFar, zvec_[1] = 0.0, zvec_[2] = z;
        fvec_[0] = kInvalid, fvec_[1] = fvalue_, fvec_[2] = ftry;
        z = -zzstep_;
        break;
      }
      if (diff < -zero) {
        zvec_[0] = 0.0, zvec_[1] = z, zvec_[2] = kFar;
        fvec_[0] = fvalue_, fvec_[1] = ftry, fvec_[2] = kInvalid;
        z += zzstep_;
        break;
      }
      if (std::fabs(z) > zlimit_) {
        io::screen(fmt::free("dflmin : max. change in parameter value does not"));
        io::screen(fmt::free("         alter function value(s) !!!"));
        return PowellStatus::Ok;  // the point is kept
      }
      z *= 2.0;
    }
  }

  // compute: trials and three-point analyses
  bool analyse = iotrip;
  for (;;) {
    if (!analyse) {
      if (ntrial >= kMaxTrials) break;
      ++ntrial;
      bool done = false;
      const PowellStatus st = trial(z, done);
      if (st != PowellStatus::Ok) return st;
      if (done) return PowellStatus::Ok;
    }
    analyse = false;
    const double z1 = zvec_[0], z2 = zvec_[1], z3 = zvec_[2];
    const double f1 = fvec_[0], f2 = fvec_[1], f3 = fvec_[2];
    const double z23 = z2 - z3, z31 = z3 - z1, z12 = z1 - z2;
    const double zz23 = z2 * z2 - z3 * z3, zz31 = z3 * z3 - z1 * z1, zz12 = z1 * z1 - z2 * z2;
    const double det2 = z23 * f1 + z31 * f2 + z12 * f3;
    if (std::fabs(det2) < zero) {
      io::screen(fmt::free("equations undetermined", det2));
      break;
    }
    const double det = z12 * z23 * z31;
    deriv2_ = -2.0 * det2 / det;
    if (std::fabs(det) < zero && deriv2_ < zero) deriv2_ = zero;
    int extrapolate = 0;  // end beyond which the next trial lies
    if (deriv2_ < zero) {
      extrapolate = f3 <= f1 ? 3 : 1;
    } else {
      const double zs = 0.5 * (zz23 * f1 + zz31 * f2 + zz12 * f3) / det2;
      const double d1 = std::fabs(z1 - zs), d3 = std::fabs(z3 - zs);
      if (std::min(d1, d3) <= zlimit_) {
        const int mb = ipsmin(fvec_, kInvalid, 3);
        const double zb = mb > 0 ? zvec_[mb - 1] : z2;
        if (d1 < zaccur_ || d3 < zaccur_ || std::fabs(z2 - zs) < zaccur_ || std::fabs(zs - zb) <= kZlevel * std::fabs(zs))
          break;
        z = zs;
      } else if (zs < z1 - zlimit_) {
        extrapolate = 1;
      } else if (zs > z3 + zlimit_) {
        extrapolate = 3;
      } else if (c_.penalised) {
        break;
      } else {
        // The vertex lies inside the bracket, far from both ends: it is
        // still the best guess, so it is tried next.
        io::screen(fmt::free("d1,d3", d1, d3, "   zlimit", zlimit_));
        io::screen(fmt::free(zvec_[0], zvec_[1], zvec_[2], fvec_[0], fvec_[1], fvec_[2]));
        io::screen(fmt::free("error : should not occur"));
        z = zs;
      }
    }
    if (extrapolate != 0) {
      const double zk = zvec_[extrapolate - 1];
      z = zk + (zk - z2 >= 0.0 ? 1.0 : -1.0) * zlimit_;
    }
  }

  // write: the best point of the triple
  accept();
  return PowellStatus::Ok;
}

// Column col of the direction set becomes d scaled to unit curvature.
void Search::normalise(int col, const Arr1<double>& d) {
  const double dd = 1.0 / std::sqrt(deriv2_ / 2.0);
  for (int i = 1; i <= n_; ++i) direct_(i, col) = dd * d(i);
  stpvec_(col) /= dd;
}

PowellStatus Search::run(Arr1<double>& xvec, double& fmin, int mxround, int& iconv) {
  // set up
  open_zlmlog(io::kLog);
  io::write_line(io::kLog, fmt::free("Starting DF search using POWELL -- log L =", c_.xbest));
  io::close_unit(io::kLog);
  const int mround = mxround < 1 ? n_ + 10 : mxround;
  const std::string iterfile(fmt::trim(filenames.iterfile)), dirfile(fmt::trim(filenames.dirfile));
  for (int i = 1; i <= n_; ++i) {
    scalevec_(i) = xvec(i);
    if (is_free(i)) direct_(i, i) = std::fabs(0.1 * c_.escale);
  }

  // compute: the starting value, from the best point when it is valid
  fvalue_ = -2.0 * c_.xbest;
  if (std::fabs(fvalue_ - kInvalid) >= zz0_) {
    io::screen(" Start: log l = " + fmt::G(c_.xbest, 20, 10));
  } else {
    fvalue_ = eval(x_);
    if (invalid(fvalue_)) return PowellStatus::InvalidStart;
  }
  ffmin_ = fvalue_;

  // compute: iterates
  iconv = 0;
  for (int nround = 1; nround <= mround; ++nround) {
    for (int i = 1; i <= n_; ++i) xvec0_(i) = x_(i);
    const double fval0 = fvalue_, fpre0 = ffmin_;
    double delmax = 0.0;
    int iinew = 0;

    // one line search per free direction
    for (int idir = 1; idir <= n_; ++idir) {
      if (!is_free(idir)) continue;
      const double fpre = fvalue_;
      for (int i = 1; i <= n_; ++i) dirvec_(i) = direct_(i, idir);
      zstep_ = stpvec_(idir);
      zaccur_ = ascale_ * zstep_;
      deriv2_ = 0.0;
      const PowellStatus st = dflmin(false);
      if (st != PowellStatus::Ok) return st;
      if (fpre - fvalue_ > delmax) {
        delmax = fpre - fvalue_;
        iinew = idir;
      }
      if (deriv2_ > c_.zero) normalise(idir, dirvec_);
      report(io::kAiFiles, dirfile, " IT=" + fmt::I(nround, 5) + " DIR=" + fmt::I(idir, 4) + " max.L" + fmt::G(-ffmin_ / 2.0, 20, 11));
    }

    // the extrapolated point and Powell's test for a new direction
    for (int i = 1; i <= n_; ++i) xtry_(i) = 2.0 * x_(i) - xvec0_(i);
    const double fval2 = eval(xtry_);
    const double ff1 = (fval0 - 2.0 * fvalue_ + fval2) * (fval0 - fvalue_ - delmax) * (fval0 - fvalue_ - delmax);
    const double ff2 = 0.5 * delmax * (fval0 - fval2) * (fval0 - fval2);
    double dmax = 0.0;
    for (int i = 1; i <= n_; ++i) {
      dirvec_(i) = is_free(i) ? x_(i) - xvec0_(i) : 0.0;
      if (is_free(i)) dmax = std::max(dmax, std::fabs(dirvec_(i) / evec_(i)));
    }
    if (fval2 < fval0 && ff1 < ff2 && iinew > 0 && dmax > 0.0) {
      // drop direction iinew; the later free ones move up, the last free
      // slot takes the new direction
      int kk = iinew;
      for (int j = iinew + 1; j <= n_; ++j) {
        if (!is_free(j)) continue;
        for (int i = 1; i <= n_; ++i) direct_(i, kk) = direct_(i, j);
        stpvec_(kk) = stpvec_(j);
        kk = j;
      }
      for (int i = 1; i <= n_; ++i) direct_(i, kk) = dirvec_(i);
      stpvec_(kk) = c_.escale / dmax;
      zvec_[0] = -1.0, zvec_[1] = 0.0, zvec_[2] = 1.0;
      fvec_[0] = fval0, fvec_[1] = fvalue_, fvec_[2] = fval2;
      zstep_ = stpvec_(kk);
      zaccur_ = ascale_ * zstep_;
      zzlim_ = 1.0;
      deriv2_ = 0.0;
      const PowellStatus st = dflmin(true);
      if (st != PowellStatus::Ok) return st;
      if (deriv2_ > c_.zero) normalise(kk, dirvec_);
    }

    // report and convergence
    double xdel = 0.0;
    for (int i = 1; i <= n_; ++i) {
      if (!is_free(i)) continue;
      // a scaled value that reached zero is measured on the scale of its start
      const double base = xvec0_(i) != 0.0 ? xvec0_(i) : 1.0;
      xdel = std::max(xdel, std::fabs((x_(i) - xvec0_(i)) / base));
    }
    xdel *= 100.0;
    const double xlike = -ffmin_ / 2.0;
    report(io::kIterates, iterfile, " IT=" + fmt::I(nround, 4) + fmt::X(3) + "F=" + fmt::F(xlike, 20, 5) + fmt::X(3) + "D=" +
                         fmt::F(-(ffmin_ - fpre0) / 2.0, 15, 7) + "  CH=" + fmt::F(xdel, 10, 3));
    if (std::fabs(fval0 - fvalue_) < c_.flevel) {
      iconv = 1;
      append_line(io::kIterates, iterfile, fmt::free("CONVERGENCE : Change in function value", c_.flevel));
      io::screen(fmt::free("CONVERGENCE : CHANGE IN FUNCTION VALUE", c_.flevel));
    } else if (xdel < c_.xconv) {
      iconv = 1;
      append_line(io::kIterates, iterfile, fmt::free("CONVERGENCE : Change in parameters", c_.xconv, xdel));
      io::screen(fmt::free("CONVERGENCE : CHANGE IN PARAMETERS", c_.xconv));
    } else {
      iconv = 0;
    }
    if (iconv == 1) break;
  }

  // write: the final point
  fmin = ffmin_;
  x2par(x_);
  for (int i = 1; i <= n_; ++i) xvec(i) = parvec_(i);
  return PowellStatus::Ok;
}

// The four lines that describe a triple that cannot take a point.
void triple_lines(const double* fvec, const double* zvec, double ftry, double zz) {
  errl_set(1, fmt::free("Subroutine TRIORD: Invalid triplett"));
  errl_set(2, " Z" + fmt::G(zvec[0], 20, 8) + fmt::G(zvec[1], 20, 8) + fmt::G(zvec[2], 20, 8));
  errl_set(3, " F" + fmt::G(fvec[0], 20, 8) + fmt::G(fvec[1], 20, 8) + fmt::G(fvec[2], 20, 8));
  errl_set(4, " Cannot fit:" + fmt::G(zz, 20, 8) + fmt::G(ftry, 20, 8));
}

}  // namespace

int ipsmin(const double* vec, double big, int n) {
  int m = 0;
  for (int i = 1; i <= n; ++i)
    if (vec[i - 1] < big && (m == 0 || vec[i - 1] < vec[m - 1])) m = i;
  return m;
}

bool triord(double* fvec, double* zvec, double& ftry, double zz, double big, bool& lfail, TriordPolicy policy) {
  // set up
  lfail = false;
  double* z = zvec;
  double* f = fvec;
  auto set = [&](double za, double fa, double zb, double fb, double zc, double fc) {
    z[0] = za, z[1] = zb, z[2] = zc;
    f[0] = fa, f[1] = fb, f[2] = fc;
  };
  const double ff = std::max(f[0], f[2]);

  // compute: a better point inside the bracket narrows it
  if (ff != big) {
    if (ftry < f[0] && ftry < f[1] && z[0] < zz && zz < z[1]) {
      set(z[0], f[0], zz, ftry, z[1], f[1]);
      return true;
    }
    if (ftry < f[2] && ftry < f[1] && z[1] < zz && zz < z[2]) {
      set(z[1], f[1], zz, ftry, z[2], f[2]);
      return true;
    }
  }

  // compute: otherwise the higher end goes
  if (f[0] > f[2]) {
    if (zz < z[1]) set(zz, ftry, z[1], f[1], z[2], f[2]);
    else if (zz < z[2]) set(z[1], f[1], zz, ftry, z[2], f[2]);
    else set(z[1], f[1], z[2], f[2], zz, ftry);
    return true;
  }
  if (f[0] < f[2]) {
    if (zz > z[1]) set(z[0], f[0], z[1], f[1], zz, ftry);
    else if (zz > z[0]) set(z[0], f[0], zz, ftry, z[1], f[1]);
    else set(zz, ftry, z[0], f[0], z[1], f[1]);
    return true;
  }

  // write: equal ends, nothing to drop
  triple_lines(fvec, zvec, ftry, zz);
  if (policy == TriordPolicy::Caution) {
    write_errlines(1, 4, false);
    zlm_caution();
    ftry = big;
    lfail = true;
  }
  return false;
}

void triord(double* fvec, double* zvec, double& ftry, double zz, double big, bool& lfail) {
  const TriordPolicy pol = options.poolcovs ? TriordPolicy::Pool : options.penalize ? TriordPolicy::Caution : TriordPolicy::Stop;
  if (!triord(fvec, zvec, ftry, zz, big, lfail, pol) && pol == TriordPolicy::Stop) write_errlines(1, 4, true);
}

PowellControl powell_control() {
  PowellControl c;
  c.xconv = maximise.powell_conv;
  c.escale = maximise.powell_scale;
  c.flevel = maximise.powell_fdiff;
  c.zero = numbers.zero;
  c.xbest = estimates.xbest;
  c.penalised = penalties.ptune > 0.0;
  c.pooling = options.poolcovs;
  c.show_best = [] {
    io::screen(fmt::free(estimates.xbest));
    std::string s = " ";
    for (std::int64_t i = estimates.parbest.lo(); i <= estimates.parbest.hi(); ++i)
      s += " " + fmt::free_item(estimates.parbest(i));
    io::screen(s);
  };
  // the canonical eigenvalues of a penalised analysis stay in range
  if (options.penalize && fmt::trim(penalties.penchoice) == "CANEIG" && fmt::trim(penalties.can_form) != "NO-CANON")
    c.clamp = [](Arr1<double>& x) { constrain_caneig(numbers.small, x); };
  return c;
}

void powell_stop(PowellStatus st, int nparm) {
  if (st == PowellStatus::InvalidStart) {
    errl_set(1, fmt::free("Routine \"POWELL\": Invalid starting point "));
    errl_set(2, fmt::free(1.0, nparm, 1.0));
    write_errlines(1, 2, true);
  }
  write_errlines(1, 4, true);
  stopzelmor();  // not reached: the lines above end the run
}

PowellStatus powell(const PowellFunction& f, const PowellControl& ctl, const Arr1<int>& notfixed, double& fmin,
                    Arr1<double>& xvec, int nparm, int mxround, int& iconv) {
  Search s(f, ctl, notfixed, nparm);
  return s.run(xvec, fmin, mxround, iconv);
}

}  // namespace zl

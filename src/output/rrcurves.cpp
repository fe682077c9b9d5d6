#include "output/rrcurves.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/residualvars.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "output/apprxaicovs.h"
#include "output/summary.h"
#include "output/variancesum.h"
#include "state/derivs.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/phimat.h"
#include "state/residualvars_record.h"
#include "state/socialeffects.h"
#include "state/runresults.h"

namespace zl {

namespace {

// Rows of trait q's block in the matrix of effect k.
int trait_offset(int k, int q) {
  int o = 0;
  for (int p = 1; p < q; ++p) o += model.ksfit(k, p);
  return o;
}

// Measurement-error class of level v of the residual's control variable.
int me_class(int v) { return res_structure(model.rr_resvar) == ResStructure::Hom ? 1 : model.me_runno(v); }

// The matrix of a correlated pair (direct and social effects, say) holds
// two effects: each is a column of the curve files of its own, as when
// the two have matrices of their own, so that the phenotype adds both.
bool is_pair(int k) { return model.ksigam.allocated() && k >= 1 && k <= model.ksigam.hi() && model.ksigam(k) != 0; }

// A pair other than a direct and a social effect (a direct and a
// maternal effect, say) adds the covariance of its two effects to the
// variance of a record, which the columns of the files do not hold: no
// files then, said on the screen and in the log.  Returns whether the
// files are to be written.
bool pairs_written() {
  for (int k = 1; k <= numbers.krand; ++k) {
    if (!is_pair(k) || (options.socialint && k == socialeffects.kksocial)) continue;
    const std::string lines[] = {
        " \"" + fmt::trimmed(filenames.rrvarsfile) + "\", \"" + fmt::trimmed(filenames.rrratiosfile) + "\" and \"" +
            fmt::trimmed(filenames.rrcorrelfile) + "\" not written:",
        "   the correlated random effects " + fmt::quoted_trimmed(model.krandom(k)) +
            " add their covariance to the phenotypic variance,",
        "   which these files do not hold (the estimates are in \"" + fmt::trimmed(filenames.estfile) + "\")"};
    for (const std::string& l : lines) {
      io::screen(l);
      log_line(l);
    }
    for (const std::string& f : {filenames.rrvarsfile, filenames.rrratiosfile, filenames.rrcorrelfile}) {
      std::error_code ec;
      std::filesystem::remove(fmt::trimmed(f), ec);
    }
    return false;
  }
  return true;
}

// A column of the curve files: matrix k, the whole of it (part 0) or the
// first or second effect of a pair (part 1 or 2).
struct Column {
  int k = 0, part = 0;
};

// The rows of one column's trait-q block in its matrix: offset o, n
// coefficients of basis set s (n 0: not fitted for the trait, or without
// a basis set, as the random part of a B-spline covariable).
struct Block {
  int k = 0, s = 0, o = 0, n = 0;
};

Block block_of(const Column& c, int q) {
  Block b;
  b.k = c.k;
  if (c.k == 0 || model.kkmeta(c.k) < 1) return b;
  b.s = model.kkmeta(c.k);
  if (c.part == 0) {
    b.o = trait_offset(c.k, q);
    b.n = model.ksfit(c.k, q);
    return b;
  }
  const int i = c.part == 1 ? model.kranno(c.k, q) : model.kranno2(c.k, q);
  if (i < 1) return b;
  b.o = model.add_sigam(i, q);
  b.n = model.kzfit(i, q);
  return b;
}

// The columns of the files: every matrix, a pair's as two.
std::vector<Column> curve_columns() {
  std::vector<Column> cols{Column{}};
  for (int k = 1; k <= numbers.krand; ++k) {
    if (!is_pair(k)) {
      cols.push_back({k, 0});
      continue;
    }
    cols.push_back({k, 1});
    cols.push_back({k, 2});
  }
  return cols;
}

// The name of a column: the matrix's, or that of the pair's effect (the
// name "A+B" of the pair's VARIANCE block split at its "+").
std::string column_name(const Column& c) {
  const std::string n(fmt::trim(model.krandom(c.k)));
  const std::size_t plus = n.find('+');
  if (c.part == 0 || plus == std::string::npos) return n;
  return c.part == 1 ? n.substr(0, plus) : n.substr(plus + 1);
}

struct Term {
  double w;
  int p;
};

// The terms of a covariance-function value: weights on positions of the
// covariance vector.  Block b of trait iq1 (its matrix 0: the residual).
void value_terms(const Block& b, int a, int bb, int iq1, int iq2, std::vector<Term>& t) {
  t.clear();
  if (b.k == 0) {
    if (a != bb) return;
    const int k0 = model.kkfit(0), m = me_class(a);
    t.push_back({1.0, static_cast<int>(ihmssf(std::min(iq1, iq2), std::max(iq1, iq2), k0)) + (m - 1) * k0 * (k0 + 1) / 2});
    return;
  }
  const auto& ph = phimat;
  for (int i = 1; i <= b.n; ++i) {
    if (!ph.llphi(a, i, b.s)) continue;
    for (int j = 1; j <= b.n; ++j)
      if (ph.llphi(bb, j, b.s))
        t.push_back({ph.phi(a, i, b.s) * ph.phi(bb, j, b.s), derivs.cov2vec(b.o + i, b.o + j, b.k)});
  }
}

// approx_rrscovar with its terms kept, for two blocks of trait iq1: a
// variance (the same value twice) is settled by VarianceSum::value.
VarianceSum rrscovar_sum(const Block& b1, const Block& b2, int iage, int jage, int kage, int mage, int iq1, int iq2) {
  // check inputs: no sampling covariances, nothing to add
  VarianceSum x;
  const auto& h = derivs.hess2;
  if (!h.allocated()) return x;

  // compute: positions outside the covariance vector take no part
  static thread_local std::vector<Term> t1, t2;
  value_terms(b1, iage, jage, iq1, iq2, t1);
  value_terms(b2, kage, mage, iq1, iq2, t2);
  for (const Term& a : t1) {
    if (a.p <= 0 || a.p > h.hi2()) continue;
    for (const Term& b : t2)
      if (b.p > 0 && b.p <= h.hi1()) x.add(a.w * b.w * h(b.p, a.p));
  }
  return x;
}

// The error of a sampling variance: its root, or the variance itself
// when it is negative (written "fail"), 0 within rounding of 0.
double root_or_self(const VarianceSum& v) {
  const double t = v.value();
  return t > 0.0 ? std::sqrt(t) : t;
}
// the same for a sampling variance read as it stands (the residual's, an
// element of hess2)
double root_or_self(double t) { return t > 0.0 ? std::sqrt(t) : t; }

// The gradient of a value of the curve files over positions of the
// covariance vector, each position once, for the one decision on which
// quantity has a sampling error (separable): what the summary of the
// estimates gives no error, these files give none either.
class Gradient {
 public:
  // adds f times the terms of the value of block b between levels a and bb
  Gradient& add(const Block& b, int a, int bb, int q, double f) {
    static thread_local std::vector<Term> t;
    value_terms(b, a, bb, q, q, t);
    for (const Term& x : t) put(x.p, f * x.w);
    return *this;
  }
  Gradient& add(const Gradient& o, double f) {
    for (const auto& [p, w] : o.g_) put(p, f * w);
    return *this;
  }
  bool estimable() const { return separable(g_); }

 private:
  void put(int p, double w) {
    for (auto& t : g_)
      if (t.first == p) {
        t.second += w;
        return;
      }
    g_.emplace_back(p, w);
  }
  std::vector<std::pair<int, double>> g_;
};

// The arrays of one call, levels 1..maxlev by columns 0..ncol+1 (0 the
// residual, ncol+1 the phenotype).
struct Curves {
  explicit Curves(const Arr2<double>& s) : sig(s) {}
  const Arr2<double>& sig;
  int mfit = 1, ncol = 0, nq = 1, mmeta = 1;
  std::int64_t maxlev = 1;
  bool se_on = false;
  bool ridge = false;  // the AI matrix cannot separate some components
  Arr2<double> var, se, vrat, ser, cor, sec;
  // 1 where the value of var, vrat or cor has no sampling error: the data
  // cannot separate it (its error, formed all the same, is not written)
  Arr2<double> nov, nor, noc;
  std::vector<Column> cols;        // 0 the residual
  std::vector<Block> blk;          // each column's block of the current trait
  std::vector<std::string> names;  // first 12 characters of each column's name

  double S(int i, int j, int k) const { return sig_el(sig, mfit, i, j, k); }
  const Block& B(int k) const { return blk[static_cast<std::size_t>(k)]; }
  std::int32_t code(std::int64_t v) const { return levels.mm_codes(1, 1)(v); }
  bool any_positive(std::int64_t v) const {
    for (int k = 0; k <= ncol + 1; ++k)
      if (var(v, k) > 0.0) return true;
    return false;
  }
  // the error of var, vrat or cor as written: none where flagged
  double shown(const Arr2<double>& e, const Arr2<double>& no, std::int64_t v, int k) const {
    return no(v, k) != 0.0 ? std::nan("") : e(v, k);
  }
  // approx_rrscovar of columns k and l of the current trait q
  double scov(int k, int l, int a, int b, int c, int d, int q) const {
    return rrscovar_sum(B(k), B(l), a, b, c, d, q, q).raw();
  }
};

// Fields of the curve files, which other programs read split on blanks: a
// field keeps its width and always a blank before its number, so a value
// too large for the fixed-point form takes an exponent form (with fewer
// digits) instead of asterisks or running into its neighbour.
std::string field_g(double v, int w, int d) {
  for (int p = d; p >= 1; --p) {
    std::string s = fmt::G(v, w, p);
    if (s[0] == ' ') return s;
  }
  return fmt::X(w - 1) + "*";  // not reached for finite values and w >= 12
}
std::string field_f(double v, int w, int d) {
  std::string s = fmt::F(v, w, d);
  if (s[0] == ' ') return s;
  char buf[64];
  for (int p = d; p >= 0; --p) {
    const int n = std::snprintf(buf, sizeof buf, "%.*E", p, v);
    if (n > 0 && n < w) return fmt::A(buf, w);
  }
  return fmt::X(w - 1) + "*";  // not reached for w >= 8
}

// A cell of a value and its error: "fail" for a negative error, "NA" for
// none (a value the data cannot separate from others).
std::string cell_g(double v, double e) {
  if (std::isnan(e)) return fmt::X(2) + field_g(v, 13, 6) + fmt::X(11) + "NA";
  return e >= 0.0 ? fmt::X(2) + field_g(v, 13, 6) + field_g(e, 13, 6)
                  : fmt::X(2) + field_g(v, 13, 6) + fmt::X(9) + "fail";
}
std::string cell_f(double v, double e) {
  if (std::isnan(e)) return fmt::X(2) + field_f(v, 8, 3) + fmt::X(6) + "NA";
  return e >= 0.0 ? fmt::X(2) + field_f(v, 8, 3) + field_f(e, 8, 3) : fmt::X(2) + field_f(v, 8, 3) + fmt::X(4) + "fail";
}

// Correlations of every column (and the phenotype) between level a and
// all levels, trait q, onto unit 4.
void rrcorrels(Curves& c, int a, int q) {
  // set up
  c.cor.fill(0.0);
  c.sec.fill(0.0);
  c.noc.fill(0.0);
  const int ncol = c.ncol, P = ncol + 1;

  // compute: random effects
  for (int k = 1; k <= ncol; ++k) {
    const Block& b = c.B(k);
    if (b.n < 1) continue;
    const int cv = phimat.kkphi(1, b.s);
    const double u = c.var(a, k);
    if (!(u > 0.0)) continue;
    const double vu = c.se(a, k) * c.se(a, k);
    for (int v = 1; v <= levels.mm_nlev(cv, 1); ++v) {
      const double z = c.var(v, k);
      if (!(z > 0.0)) continue;
      const double x = rrcovar(a, v, b.k, b.s, b.n, b.o, c.sig);
      c.cor(v, k) = x / std::sqrt(u * z);
      if (c.se_on && v != a) {
        const double vz = c.se(v, k) * c.se(v, k);
        c.sec(v, k) = correl_se(x, z, u, c.scov(k, k, a, v, a, v, q), vz, vu, c.scov(k, k, a, v, v, v, q),
                                c.scov(k, k, a, v, a, a, q), c.scov(k, k, v, v, a, a, q));
        if (c.ridge) {
          const double r = x / std::sqrt(u * z);
          Gradient g;
          g.add(b, a, v, q, 1.0 / std::sqrt(u * z)).add(b, a, a, q, -0.5 * r / u).add(b, v, v, q, -0.5 * r / z);
          c.noc(v, k) = g.estimable() ? 0.0 : 1.0;
        }
      }
    }
  }

  // compute: the phenotype
  if (c.mmeta == 1) {
    const double u = c.var(a, P), vu = c.se(a, P) * c.se(a, P);
    for (int v = 1; v <= levels.mm_nlev(1, 1); ++v) {
      double x = u, z = u;
      if (v != a) {
        z = c.var(v, P);
        x = 0.0;
        for (int k = 1; k <= ncol; ++k)
          if (c.B(k).n > 0) x += rrcovar(a, v, c.B(k).k, c.B(k).s, c.B(k).n, c.B(k).o, c.sig);
      }
      if (!(u > 0.0 && z > 0.0)) continue;
      c.cor(v, P) = x / std::sqrt(u * z);
      if (c.se_on && v != a) {
        double vx = 0, vxz = 0, vxu = 0, vzu = 0;
        for (int k = 0; k <= ncol; ++k)
          for (int l = 0; l <= ncol; ++l) {
            vx += c.scov(k, l, a, v, a, v, q);
            vxz += c.scov(k, l, a, v, v, v, q);
            vxu += c.scov(k, l, a, v, a, a, q);
            vzu += c.scov(k, l, v, v, a, a, q);
          }
        c.sec(v, P) = correl_se(x, z, u, vx, c.se(v, P) * c.se(v, P), vu, vxz, vxu, vzu);
        if (c.ridge) {
          Gradient gx, gu, gz;
          for (int k = 0; k <= ncol; ++k) {
            if (k >= 1 && c.B(k).n > 0) gx.add(c.B(k), a, v, q, 1.0);
            gu.add(c.B(k), a, a, q, 1.0);
            gz.add(c.B(k), v, v, q, 1.0);
          }
          const double r = x / std::sqrt(u * z);
          Gradient g;
          g.add(gx, 1.0 / std::sqrt(u * z)).add(gu, -0.5 * r / u).add(gz, -0.5 * r / z);
          c.noc(v, P) = g.estimable() ? 0.0 : 1.0;
        }
      }
    }
  }

  // write
  const int u4 = io::kRrCorrels;
  auto names_line = [&](bool phen) {
    fmt::Line l;
    l.tab(13);
    for (int k = 1; k <= ncol; ++k) l << fmt::X(6) << c.names[static_cast<std::size_t>(k)];
    if (phen) l << fmt::X(6) << "  Phenotypic";
    io::write_line(u4, fmt::trimmed(l.str()));
  };
  if (c.mmeta == 1) {
    if (!c.se_on) {
      io::write_line(u4, "Correlations for level no." + fmt::I(a, 3) + "  value" + fmt::I(c.code(a), 7));
      for (int v = 1; v <= levels.mm_nlev(1, 1); ++v) {
        std::string l = fmt::I(v, 5) + fmt::I(c.code(v), 7);
        for (int k = 1; k <= ncol; ++k) l += field_f(c.cor(v, k), 9, 3);
        io::write_line(u4, l);
      }
    } else {
      io::write_line(u4, "Correlations & approximate sampling errors for level no. " + fmt::I(a, 3) + "  value" +
                             fmt::I(c.code(a), 7));
      names_line(true);
      for (int v = 1; v <= levels.mm_nlev(1, 1); ++v) {
        std::string l = fmt::I(v, 5) + fmt::I(c.code(v), 7);
        for (int k = 1; k <= ncol + 1; ++k) l += cell_f(c.cor(v, k), c.shown(c.sec, c.noc, v, k));
        io::write_line(u4, fmt::trimmed(l));
      }
    }
  } else if (!c.se_on) {
    io::write_line(u4, "Correlations for " + fmt::I(a, 3));
    for (std::int64_t v = 1; v <= c.maxlev; ++v) {
      if (!c.any_positive(v)) continue;
      std::string l = fmt::I(v, 5);
      for (int k = 1; k <= ncol; ++k) l += field_f(c.cor(v, k), 9, 3);
      io::write_line(u4, l);
    }
  } else {
    io::write_line(u4, "Correlations & approximate sampling errors for " + fmt::I(a, 3));
    names_line(false);
    for (std::int64_t v = 1; v <= c.maxlev; ++v) {
      if (!c.any_positive(v)) continue;
      std::string l = fmt::X(7) + fmt::I(v, 5);
      for (int k = 1; k <= ncol; ++k) l += cell_f(c.cor(v, k), c.shown(c.sec, c.noc, v, k));
      io::write_line(u4, fmt::trimmed(l));
    }
  }
}

}  // namespace

double rrcovar(int iage, int jage, int jrand, int jmeta, int kfit, int k1, const Arr2<double>& sig) {
  const int mfit = numbers.mfit;
  double x = 0.0;
  for (int j = 1; j <= kfit; ++j)
    for (int k = 1; k <= kfit; ++k)
      x += phimat.phi(iage, j, jmeta) * phimat.phi(jage, k, jmeta) * sig_el(sig, mfit, k1 + j, k1 + k, jrand);
  return x;
}

double approx_rrscovar(int jrand1, int jrand2, int iage, int jage, int kage, int mage, int iq1, int iq2) {
  return rrscovar_sum(block_of({jrand1, 0}, iq1), block_of({jrand2, 0}, iq1), iage, jage, kage, mage, iq1, iq2).raw();
}

void rrvariances(const Arr2<double>& sig) {
  // check inputs: curves only where a basis, an order or a residual class
  // makes them differ from one value to the next
  const int krand = numbers.krand, nq = numbers.nq;
  bool flat = model.rr_resteps <= 1 && !options.socialint;
  for (int k = 1; k <= krand && flat; ++k)
    flat = (model.rrtype(k) == -1 || model.rrtype(k) == 8) && model.kkfit(k) == 1;
  if (flat || !pairs_written()) return;

  // set up
  Curves c{sig};
  c.mfit = numbers.mfit;
  c.cols = curve_columns();
  c.ncol = static_cast<int>(c.cols.size()) - 1;
  c.nq = nq;
  c.mmeta = numbers.mmeta;
  const int ncol = c.ncol;
  // levels found in the data, not the maximum the DATA block allows
  c.maxlev = 1;
  for (std::int64_t j = levels.mm_nlev.lo1(); j <= levels.mm_nlev.hi1(); ++j)
    c.maxlev = std::max<std::int64_t>(c.maxlev, levels.mm_nlev(j, 1));
  c.se_on = runresults.serrors && derivs.hess2.allocated();
  c.ridge = c.se_on && derivs.nnull > 0;
  for (Arr2<double>* a : {&c.var, &c.se, &c.vrat, &c.ser, &c.cor, &c.sec, &c.nov, &c.nor, &c.noc}) a->alloc("rrcurves", 1, c.maxlev, 0, ncol + 1, 0.0);
  c.names.assign(static_cast<std::size_t>(ncol) + 1, std::string());
  for (int k = 1; k <= ncol; ++k) c.names[static_cast<std::size_t>(k)] = fmt::pad(column_name(c.cols[static_cast<std::size_t>(k)]), 12);
  const int u1 = io::kRrVars, u2 = io::kRrRatios, u4 = io::kRrCorrels;
  io::open_unit(u1, filenames.rrvarsfile, io::Mode::Write);
  if (c.mmeta == 1) io::open_unit(u2, filenames.rrratiosfile, io::Mode::Write);
  io::open_unit(u4, filenames.rrcorrelfile, io::Mode::Write);
  const int P = ncol + 1, ntri = nq * (nq + 1) / 2;

  for (int q = 1; q <= nq; ++q) {
    for (Arr2<double>* a : {&c.var, &c.se, &c.vrat, &c.ser, &c.nov, &c.nor}) a->fill(0.0);
    c.blk.clear();
    for (const Column& col : c.cols) c.blk.push_back(block_of(col, q));

    // compute: the residual at each level of its control variable; a
    // trait without records in the level's class has none there (its
    // starting value is no estimate), nor a phenotypic variance
    const int c0 = model.kkmeta(0);
    std::vector<bool> unrecorded(static_cast<std::size_t>(levels.mm_nlev(c0, 1)) + 1, false);
    for (int v = 1; v <= levels.mm_nlev(c0, 1); ++v) {
      const int m = me_class(v);
      if (residual_trait_unrecorded(m, q)) {
        unrecorded[static_cast<std::size_t>(v)] = true;
        continue;
      }
      c.var(v, 0) = residualvars.eevec(ihmssf(q, q, nq), m);
      if (c.se_on) {
        const int p = static_cast<int>(ihmssf(q, q, nq)) + (m - 1) * ntri;
        c.se(v, 0) = root_or_self(derivs.hess2(p, p));
        if (c.ridge && !separable(p)) c.nov(v, 0) = 1.0;
      }
    }

    // compute: each random effect of the trait (each of a pair's two)
    for (int k = 1; k <= ncol; ++k) {
      const Block& b = c.B(k);
      if (b.n < 1) continue;
      const int cv = phimat.kkphi(1, b.s);
      for (int v = 1; v <= levels.mm_nlev(cv, 1); ++v) {
        double x = 0.0;
        for (int i = 1; i <= b.n; ++i) {
          if (!phimat.llphi(v, i, b.s)) continue;
          const double pi = phimat.phi(v, i, b.s);
          x += pi * pi * c.S(b.o + i, b.o + i, b.k);
          for (int j = i + 1; j <= b.n; ++j)
            if (phimat.llphi(v, j, b.s)) x += 2.0 * pi * phimat.phi(v, j, b.s) * c.S(b.o + j, b.o + i, b.k);
        }
        c.var(v, k) = x;
        if (c.se_on) c.se(v, k) = root_or_self(rrscovar_sum(b, b, v, v, v, v, q, q));
        if (c.ridge && !Gradient{}.add(b, v, v, q, 1.0).estimable()) c.nov(v, k) = 1.0;
      }
    }

    // compute: the phenotype and the ratios (one control variable); the
    // phenotype adds the variances of the columns, a pair's two as two
    // effects of their own (a record holds the social effects of its
    // mates, whose covariances with its direct effect stem only from
    // relationships)
    if (c.mmeta == 1) {
      for (int v = 1; v <= levels.mm_nlev(1, 1); ++v) {
        if (unrecorded[static_cast<std::size_t>(v)]) continue;
        double ph = 0.0;
        for (int k = 0; k <= ncol; ++k) ph += c.var(v, k);
        c.var(v, P) = ph;
        if (!(ph > 0.0)) continue;
        for (int k = 0; k <= P; ++k) c.vrat(v, k) = c.var(v, k) / ph;
        if (!c.se_on) continue;
        VarianceSum w;
        for (int k = 0; k <= ncol; ++k) {
          w.add(rrscovar_sum(c.B(k), c.B(k), v, v, v, v, q, q));
          for (int l = k + 1; l <= ncol; ++l) w.add(rrscovar_sum(c.B(k), c.B(l), v, v, v, v, q, q), 2.0);
        }
        const double e = root_or_self(w);
        c.se(v, P) = e;
        Gradient gp;
        if (c.ridge) {
          for (int k = 0; k <= ncol; ++k) gp.add(c.B(k), v, v, q, 1.0);
          if (!gp.estimable()) c.nov(v, P) = 1.0;
        }
        if (e > 0.0)
          for (int k = 0; k <= ncol; ++k) {
            double cv = 0.0;
            for (int l = 0; l <= k; ++l) cv += c.scov(l, k, v, v, v, v, q);
            for (int l = k + 1; l <= ncol; ++l) cv += c.scov(k, l, v, v, v, v, q);
            c.ser(v, k) = vratio_se(c.var(v, k), ph, c.se(v, k) * c.se(v, k), cv, e * e);
          }
        // a ratio's error where its own gradient is determined (a ratio
        // of a part the data cannot separate has none, nor where the
        // phenotypic variance has none to form it from)
        if (c.ridge)
          for (int k = 0; k <= ncol; ++k) {
            Gradient g;
            g.add(c.B(k), v, v, q, 1.0 / ph).add(gp, -c.var(v, k) / (ph * ph));
            if (!g.estimable() || !(e > 0.0)) c.nor(v, k) = 1.0;
          }
      }
    }

    // write: headings and rows
    if (nq > 1) {
      io::write_line(u1, "Variance components for trait no." + fmt::I(q, 3));
      if (c.mmeta == 1) io::write_line(u2, "Variance ratios for trait no." + fmt::I(q, 3));
      io::write_line(u4, "Selected correlations for trait no." + fmt::I(q, 3));
    }
    int mm = 0;
    if (c.mmeta == 1) {
      mm = levels.mm_nlev(1, 1);
      if (c.se_on) {
        fmt::Line h1("Level"), h2("Level");
        h1.x(2) << "Value";
        h2.x(2) << "Value";
        h1.tab(13);
        h2.tab(13);
        for (int k = 1; k <= ncol; ++k) {
          h1.x(8) << c.names[static_cast<std::size_t>(k)];
          h1.x(8);
          h2.x(6) << c.names[static_cast<std::size_t>(k)];
        }
        h1.x(8) << "  Phenotypic";
        io::write_line(u1, fmt::trimmed(h1.str()));
        io::write_line(u2, fmt::trimmed(h2.str()));
        for (int v = 1; v <= mm; ++v) {
          const std::string lead = fmt::I(v, 5) + fmt::I(c.code(v), 7);
          std::string l1 = lead, l2 = lead;
          for (int k = 1; k <= P; ++k) l1 += cell_g(c.var(v, k), c.shown(c.se, c.nov, v, k));
          for (int k = 1; k <= ncol; ++k) l2 += cell_f(c.vrat(v, k), c.shown(c.ser, c.nor, v, k));
          io::write_line(u1, fmt::trimmed(l1));
          io::write_line(u2, fmt::trimmed(l2));
        }
      } else {
        // without errors the variance rows hold the residual and the
        // phenotype beside the effects, and the ratios are written
        // alone: each heading names every column of its rows, a column
        // of 13 characters each
        fmt::Line h1("Level"), h2("Level");
        h1.x(2) << "Value";
        h2.x(2) << "Value";
        h1.tab(13);
        h2.tab(13);
        h1.x(1) << fmt::pad("Residual", 12);
        for (int k = 1; k <= ncol; ++k) {
          h1.x(1) << c.names[static_cast<std::size_t>(k)];
          h2.x(1) << c.names[static_cast<std::size_t>(k)];
        }
        h1.x(1) << "Phenotypic";
        io::write_line(u1, fmt::trimmed(h1.str()));
        io::write_line(u2, fmt::trimmed(h2.str()));
        for (int v = 1; v <= mm; ++v) {
          const std::string lead = fmt::I(v, 5) + fmt::I(c.code(v), 7);
          std::string l1 = lead, l2 = lead;
          for (int k = 0; k <= P; ++k) l1 += field_g(c.var(v, k), 13, 6);
          for (int k = 1; k <= ncol; ++k) l2 += field_f(c.vrat(v, k), 9, 3) + fmt::X(4);
          io::write_line(u1, l1);
          io::write_line(u2, fmt::trimmed(l2));
        }
      }
    } else {
      for (std::int64_t v = 1; v <= c.maxlev; ++v) {
        if (!c.any_positive(v)) continue;
        std::string l = fmt::I(v, 5);
        double sum = 0.0;
        for (int k = 0; k <= ncol; ++k) {
          l += field_g(c.var(v, k), 13, 6);
          sum += c.var(v, k);
        }
        l += field_g(sum, 13, 6);
        if (c.se_on)
          for (int k = 0; k <= ncol; ++k)
            l += c.nov(v, k) != 0.0 ? fmt::X(11) + "NA" : field_g(c.se(v, k), 13, 6);
        io::write_line(u1, l);
        mm = static_cast<int>(v);
      }
    }

    // write: correlations at the selected levels
    rrcorrels(c, 1, q);
    if (mm / 4 > 1) rrcorrels(c, mm / 4, q);
    if (mm / 2 > mm / 4) rrcorrels(c, mm / 2, q);
    if ((3 * mm) / 4 > mm / 2) rrcorrels(c, (3 * mm) / 4, q);
    if (mm >= 1) rrcorrels(c, mm, q);
  }

  // write: close
  io::close_unit(u1);
  if (c.mmeta == 1) io::close_unit(u2);
  io::close_unit(u4);
}

}  // namespace zl

/*
 * Draws uniform integers, normal deviates and multivariate normal vectors for simulation, and
 * carries the seed pair from one run to the next. The state of 32 generators sits in globe; ignlgi
 * advances the selected one, and ranf, ignuin, snorm and xjvnormal draw through it, so adding or
 * dropping a draw shifts the values that follow. seed_run takes a pair from the seed file or the
 * clock, seeds with setall, then draws the following run's pair, which setup_randnos saves. A
 * covariance matrix must be factored by mvn_factor before xjvnormal can use it.
 */
#include "simulation/randnos.h"

#include <chrono>
#include <cmath>
#include <initializer_list>
#include <utility>
#include <string>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "io/binfile.h"
#include "io/fmt.h"
#include "io/textin.h"
#include "io/units.h"
#include "state/filenames.h"
#include "state/globe.h"
#include "state/simulation_record.h"

namespace zl {

namespace {

constexpr std::int32_t kMaxNum = 2147483561;      // largest range of ignuin
// This pair serves twice: ignlgi falls back on it when nobody has given seeds, and clock_seeds
// starts from it before skipping ahead.
constexpr std::int32_t kDefaultSeed1 = 1234567890;
constexpr std::int32_t kDefaultSeed2 = 123456789;

// The published factor of ranf, held in single precision as published.
constexpr double kRanfScale = static_cast<double>(4.656613057e-10f);

// The detail lines go to the screen before zlm_stop ends the run. Being noreturn, it lets the
// range checks below stand without a return of their own.
[[noreturn]] void generator_stop(std::initializer_list<std::string> lines, std::string_view text) {
  for (const auto& l : lines) io::screen(l);
  zlm_stop(text);
}

// Generators are numbered 1 to 32 outside and 0 to 31 in the globe arrays.
int cg() { return globe.current_generator - 1; }

void init_if_needed() {
  if (!qrgnin()) inrgcm();
}

}  // namespace

// ---- generator core ------------------------------------------------------------------

void inrgcm() {
  // ignlgi has its step multipliers and the quotients derived from them and the moduli written in
  // as literals, so a modulus or step multiplier changed here must be changed there too.
  globe.modulus1 = 2147483563;
  globe.modulus2 = 2147483399;
  globe.mult1 = 40014;
  globe.mult2 = 40692;
  globe.block_mult1 = 1033780774;
  globe.block_mult2 = 1494757890;
  globe.spacing_mult1 = 2082007225;
  globe.spacing_mult2 = 784306273;
  globe.antithetic.fill(0);
  // Set last, once the constants that initgn and mltmod depend on are in place.
  qrgnsn(true);
}

bool qrgnin() { return globe.initialised; }
void qrgnsn(bool value) { globe.initialised = value; }
void rgnqsd(bool& given) { given = globe.seeds_given; }
void getcgn(int& g) { g = globe.current_generator; }

void setcgn(int g) {
  if (g < 1 || g > 32)
    generator_stop({fmt::free(" Generator number out of range in SETCGN:", " Legal range is 1 to ", 32, " -- ABORT!")},
                   " Generator number out of range in SETCGN");
  globe.current_generator = g;
}

// a*s mod m. Both factors must lie strictly between 0 and m: a seed of 0 would stay 0 under
// multiplication for good. This check is also what rejects a bad seed pair given to setall, when
// the second generator is derived from the first.
std::int32_t mltmod(std::int32_t a, std::int32_t s, std::int32_t m) {
  if (a <= 0 || a >= m || s <= 0 || s >= m)
    generator_stop({fmt::free(" A, M, S out of order in MLTMOD - ABORT!"), fmt::free(" A = ", a, " S = ", s, " M = ", m),
                    fmt::free(" MLTMOD requires: 0 < A < M; 0 < S < M")},
                   " A, M, S out of order in MLTMOD - ABORT!");
  // a 64-bit product is exact, as the published decomposition by 32768 is
  return static_cast<std::int32_t>((static_cast<std::int64_t>(a) * s) % m);
}

// Repositions the current generator: -1 goes back to its initial seeds, 0 to the start of its
// present block, 1 to the start of the next block. In each case the current seeds are then
// reloaded from the block seeds, so draws made since are forgotten.
void initgn(int isdtyp) {
  if (!qrgnin())
    generator_stop({fmt::free(" INITGN called before random number generator ", " initialized -- abort!")},
                   " INITGN called before random number generator initialized");
  const int g = cg();
  if (isdtyp == -1) {
    globe.block_seed1[g] = globe.initial_seed1[g];
    globe.block_seed2[g] = globe.initial_seed2[g];
  } else if (isdtyp == 1) {
    globe.block_seed1[g] = mltmod(globe.block_mult1, globe.block_seed1[g], globe.modulus1);
    globe.block_seed2[g] = mltmod(globe.block_mult2, globe.block_seed2[g], globe.modulus2);
  } else if (isdtyp != 0) {
    zlm_stop("ISDTYP NOT IN RANGE");
  }
  globe.current_seed1[g] = globe.block_seed1[g];
  globe.current_seed2[g] = globe.block_seed2[g];
}

// Seeds all 32 generators from one pair: the first takes it as given, and each later one
// multiplies its predecessor's initial seeds by the spacing multipliers. setcgn and initgn work on
// the current generator, so the caller's selection is saved first and restored at the end.
void setall(std::int32_t iseed1, std::int32_t iseed2) {
  globe.seeds_given = true;
  int ocgn = 0;
  getcgn(ocgn);
  init_if_needed();
  globe.initial_seed1[0] = iseed1;
  globe.initial_seed2[0] = iseed2;
  setcgn(1);
  initgn(-1);
  for (int g = 2; g <= 32; ++g) {
    globe.initial_seed1[g - 1] = mltmod(globe.spacing_mult1, globe.initial_seed1[g - 2], globe.modulus1);
    globe.initial_seed2[g - 1] = mltmod(globe.spacing_mult2, globe.initial_seed2[g - 2], globe.modulus2);
    setcgn(g);
    initgn(-1);
  }
  setcgn(ocgn);
}

std::int32_t ignlgi() {
  // set up: constants and the default seeds on first use
  init_if_needed();
  // setall marks the seeds as given, so the defaults are applied once at most and do not overwrite
  // a pair chosen earlier.
  if (!globe.seeds_given) setall(kDefaultSeed1, kDefaultSeed2);
  const int g = cg();

  // compute: Schrage's decomposition keeps every product within 32 bits
  std::int32_t s1 = globe.current_seed1[g];
  std::int32_t s2 = globe.current_seed2[g];
  // 2147483563 = 40014 * 53668 + 12211, so the new seed comes from quotient and remainder without
  // the full product. A negative result needs the modulus added once: s1 = 53668 gives k = 1 and
  // -12211, then 2147471352, which is 40014 * 53668. The second seed works alike with 52774 and
  // 3791.
  std::int32_t k = s1 / 53668;
  s1 = 40014 * (s1 - k * 53668) - k * 12211;
  if (s1 < 0) s1 += globe.modulus1;
  k = s2 / 52774;
  s2 = 40692 * (s2 - k * 52774) - k * 3791;
  if (s2 < 0) s2 += globe.modulus2;
  globe.current_seed1[g] = s1;
  globe.current_seed2[g] = s2;
  // The difference is folded into 1 to 2147483562, never 0: equal seeds give 0, which becomes
  // 2147483562.
  std::int32_t z = s1 - s2;
  if (z < 1) z += globe.modulus1 - 1;
  // The mirrored value stays in the same range: 1 becomes 2147483562 and the reverse.
  if (globe.antithetic[g]) z = globe.modulus1 - z;
  return z;
}

// Strictly between 0 and 1. In single precision the factor rounds to 2^-31, so the smallest draw
// gives 2^-31 and the largest, 2147483562, stays just below 1. snorm relies on both ends.
double ranf() { return static_cast<double>(ignlgi()) * kRanfScale; }

std::int32_t ignuin(std::int32_t low, std::int32_t high) {
  if (low > high)
    generator_stop({fmt::free("LOW > HIGH in IGNUIN"), fmt::free(" LOW: ", low, " HIGH: ", high),
                    fmt::free(" Abort on Fatal ERROR")},
                   "LOW > HIGH in IGNUIN");
  // Taken in 64 bits because the difference of two 32-bit limits can overflow, as with -2000000000
  // and 2000000000.
  const std::int64_t range = static_cast<std::int64_t>(high) - low;
  if (range > kMaxNum)
    generator_stop({fmt::free(" ( HIGH - LOW ) > 2,147,483,561 in IGNUIN"), fmt::free(" LOW: ", low, " HIGH: ", high),
                    fmt::free(" Abort on Fatal ERROR")},
                   " ( HIGH - LOW ) > 2,147,483,561 in IGNUIN");
  // No number is drawn here, so the stream does not advance for a range of one value.
  if (low == high) return low;
  const std::int32_t ranp1 = static_cast<std::int32_t>(range) + 1;
  const std::int32_t maxnow = (kMaxNum / ranp1) * ranp1;
  std::int32_t ign = 0;
  do {
    ign = ignlgi() - 1;
  } while (ign > maxnow);
  // Both limits are included: for 1 to 999, a draw leaving ign = 1234 gives 1 + 1234 % 999 = 236.
  return low + ign % ranp1;
}

// ---- algorithm FL ------------------------------------------------------------------

namespace {

// The published tables, in single precision as published.
constexpr float kA[32] = {0.0f,       .3917609e-1f, .7841241e-1f, .1177699f, .1573107f, .1970991f, .2372021f,
                          .2776904f,  .3186394f,    .3601299f,    .4022501f, .4450965f, .4887764f, .5334097f,
                          .5791322f,  .6260990f,    .6744898f,    .7245144f, .7764218f, .8305109f, .8871466f,
                          .9467818f,  1.009990f,    1.077516f,    1.150349f, 1.229859f, 1.318011f, 1.417797f,
                          1.534121f,  1.675940f,    1.862732f,    2.153875f};
// The first five entries are placeholders: the tail branch of snorm starts at i = 6, the first
// step width that is not 0.
constexpr float kD[31] = {0.0f,      0.0f,      0.0f,      0.0f,      0.0f,      .2636843f, .2425085f, .2255674f,
                          .2116342f, .1999243f, .1899108f, .1812252f, .1736014f, .1668419f, .1607967f, .1553497f,
                          .1504094f, .1459026f, .1417700f, .1379632f, .1344418f, .1311722f, .1281260f, .1252791f,
                          .1226109f, .1201036f, .1177417f, .1155119f, .1134023f, .1114027f, .1095039f};
constexpr float kT[31] = {.7673828e-3f, .2306870e-2f, .3860618e-2f, .5438454e-2f, .7050699e-2f, .8708396e-2f,
                          .1042357e-1f, .1220953e-1f, .1408125e-1f, .1605579e-1f, .1815290e-1f, .2039573e-1f,
                          .2281177e-1f, .2543407e-1f, .2830296e-1f, .3146822e-1f, .3499233e-1f, .3895483e-1f,
                          .4345878e-1f, .4864035e-1f, .5468334e-1f, .6184222e-1f, .7047983e-1f, .8113195e-1f,
                          .9462444e-1f, .1123001f,    .1364980f,    .1716886f,    .2276241f,    .3304980f,
                          .5847031f};
constexpr float kH[31] = {.3920617e-1f, .3932705e-1f, .3950999e-1f, .3975703e-1f, .4007093e-1f, .4045533e-1f,
                          .4091481e-1f, .4145507e-1f, .4208311e-1f, .4280748e-1f, .4363863e-1f, .4458932e-1f,
                          .4567523e-1f, .4691571e-1f, .4833487e-1f, .4996298e-1f, .5183859e-1f, .5401138e-1f,
                          .5654656e-1f, .5953130e-1f, .6308489e-1f, .6737503e-1f, .7264544e-1f, .7926471e-1f,
                          .8781922e-1f, .9930398e-1f, .1155599f,    .1404344f,    .1836142f,    .2790016f,
                          .7010474f};

// 1-based views of the tables, as the algorithm is published.
inline double a(int i) { return kA[i - 1]; }
inline double d(int i) { return kD[i - 1]; }
inline double t(int i) { return kT[i - 1]; }
inline double h(int i) { return kH[i - 1]; }

}  // namespace

// Standard normal deviate from a varying number of uniforms. The first uniform gives the sign and
// one of 32 intervals. For 0.76, s = 1 and u becomes 0.52 * 32 = 16.64, so i = 16 and ustar =
// 0.64; that exceeds t(16), w is about 0.0304, and the result is -(0.6261 + 0.0304) = -0.6565.
double snorm() {
  // The published flow of FL, its labels kept as the states of one loop.
  enum { L40, L50, L60, L70, L80, L90, L110, L120, L140, L150, L160, L170 };
  double u = ranf();
  const double s = u > 0.5 ? 1.0 : 0.0;
  u = u + u - s;
  u = 32.0 * u;
  int i = static_cast<int>(u);
  // Reached when ranf returns exactly 0.5: s is 0 and u becomes 32. Without the clamp, t(32) and
  // a(33) would lie past the tables.
  if (i == 32) i = 31;
  double ustar = 0.0, aa = 0.0, w = 0.0, tt = 0.0;
  int state = 0;
  if (i != 0) {
    // centre
    ustar = u - i;
    aa = a(i);
    state = L40;
  } else {
    // tail
    i = 6;
    aa = a(32);
    state = L120;
  }
  for (;;) {
    switch (state) {
      case L40:
        if (ustar <= t(i)) {
          state = L60;
          break;
        }
        w = (ustar - t(i)) * h(i);
        state = L50;
        break;
      case L50: {
        const double y = aa + w;
        return s == 1.0 ? -y : y;
      }
      // The quick acceptance failed: w becomes a trial offset within the interval, and the
      // comparisons in L80 and L90 decide whether it is kept. L70 passes the test on to fresh
      // uniforms with w unchanged; leaving L90 for L40 drops w and starts again in the same
      // interval.
      case L60:
        u = ranf();
        w = u * (a(i + 1) - aa);
        tt = (0.5 * w + aa) * w;
        state = L80;
        break;
      case L70:
        tt = u;
        ustar = ranf();
        state = L80;
        break;
      case L80:
        state = ustar > tt ? L50 : L90;
        break;
      case L90:
        u = ranf();
        if (ustar >= u) {
          state = L70;
          break;
        }
        ustar = ranf();
        state = L40;
        break;
      // Each doubling that leaves u below 1 moves one step further out, the first from a(32) =
      // 2.1539 by d(6) to 2.4176. u enters the tail at 2^-25 or more, so at most 24 steps are
      // taken and i ends at 30, inside the table of 31.
      case L110:
        aa += d(i);
        ++i;
        state = L120;
        break;
      case L120:
        u = u + u;
        if (u < 1.0) {
          state = L110;
          break;
        }
        u -= 1.0;
        state = L140;
        break;
      // Tail counterpart of L60 to L90. A rejected offset is replaced using a new u, but aa and i
      // stay, so the chosen tail interval is kept.
      case L140:
        w = u * d(i);
        tt = (0.5 * w + aa) * w;
        state = L160;
        break;
      case L150:
        tt = u;
        state = L160;
        break;
      case L160:
        ustar = ranf();
        state = ustar > tt ? L50 : L170;
        break;
      case L170:
        u = ranf();
        if (ustar >= u) {
          state = L150;
          break;
        }
        u = ranf();
        state = L140;
        break;
    }
  }
}

// ---- multivariate normal deviates ------------------------------------------------------

PivotFault mvn_factor(const double* sig, double zero, int kfit, int mfit, int lfit, MvnFactor& f) {
  // set up: a working copy and the natural order
  PivotFault fault;
  const std::size_t nn = static_cast<std::size_t>(kfit) * (kfit + 1) / 2;
  std::vector<double>& work = f.work;
  std::vector<int>& order = f.order;
  work.assign(sig, sig + nn);
  order.resize(static_cast<std::size_t>(kfit));
  for (int r = 1; r <= kfit; ++r) order[r - 1] = r;
  auto W = [&](int i, int j) -> double& { return work[ihmssf(i, j, kfit) - 1]; };

  // compute: one pivot step per factor row
  for (int i = 1; i <= mfit; ++i) {
    double best = -1e10;
    int jbest = i;
    for (int j = i; j <= kfit; ++j) {
      const double dj = W(order[j - 1], order[j - 1]);
      if (dj > best) {
        best = dj;
        jbest = j;
      }
    }
    // The largest remaining diagonal is below the threshold, so no usable pivot is left. Returning
    // here leaves the dimensions, chol and llchol of f as they were, while work and order have
    // changed: f must not be used for drawing after a fault.
    if (best < zero) {
      fault = PivotFault{true, i, best, order[jbest - 1]};
      return fault;
    }
    std::swap(order[i - 1], order[jbest - 1]);
    const int p = order[i - 1];
    const double sq = std::sqrt(best);
    W(p, p) = sq;
    for (int j = i + 1; j <= kfit; ++j) {
      const int c = order[j - 1];
      double& pc = W(p, c);
      // Besides saving work, this avoids 0/0 when the threshold lets a pivot of 0 through.
      if (pc == 0.0) continue;  // nothing to update
      pc /= sq;
      // k stops at j because W(p, e) must already be divided by sq, which holds only for the
      // columns handled so far; the symmetric storage makes one half enough.
      for (int k = i + 1; k <= j; ++k) {
        const int e = order[k - 1];
        W(c, e) -= pc * W(p, e);
      }
    }
  }

  // write: rows are pivot steps, columns the variables
  f.kfit = kfit;
  f.mfit = mfit;
  f.lfit = lfit;
  f.chol.assign(static_cast<std::size_t>(lfit) * lfit, 0.0);
  for (int i = 1; i <= mfit; ++i)
    for (int j = i; j <= kfit; ++j) {
      const int c = order[j - 1];
      // Columns go by variable number, not pivot order, so xjvnormal needs no reordering. lfit is
      // the stride between columns; cells not filled stay 0.
      f.chol[(i - 1) + static_cast<std::size_t>(c - 1) * lfit] = W(order[i - 1], c);
    }
  f.llchol.resize(f.chol.size());
  for (std::size_t k = 0; k < f.chol.size(); ++k) f.llchol[k] = f.chol[k] != 0.0;
  return fault;
}

void xjvninitial(const double* sig, double zero, int kfit, int mfit, int lfit, MvnFactor& f) {
  const PivotFault fault = mvn_factor(sig, zero, kfit, mfit, lfit, f);
  if (!fault.failed) return;
  errl_set(1, fmt::free("***** Routine \"XJVNINITIAL\": negative/small pivot encountered"));
  errl_set(2, fmt::free("      No. of effects    =", kfit, mfit));
  errl_set(3, fmt::free("      Pivot no.         =", fault.step, fault.pivot));
  write_errlines(1, 3, true);
}

// Fills rrvec with kfit deviates of mean zero, each the product of its factor column with the same
// mfit normals, which gives them their covariances. All mfit normals are drawn whatever zeros the
// factor has, so the stream use depends on mfit alone.
void xjvnormal(const MvnFactor& f, double* rrvec) {
  // Up to 16 normals fit on the stack, which spares an allocation on each call.
  double zsmall[16];
  std::vector<double> zbig;
  double* z = zsmall;
  if (f.mfit > 16) {
    zbig.resize(static_cast<std::size_t>(f.mfit));
    z = zbig.data();
  }
  for (int j = 0; j < f.mfit; ++j) z[j] = snorm();
  for (int i = 0; i < f.kfit; ++i) {
    const std::size_t col = static_cast<std::size_t>(i) * f.lfit;
    double sum = 0.0;
    for (int j = 0; j < f.mfit; ++j)
      if (f.llchol[col + j]) sum += f.chol[col + j] * z[j];
    rrvec[i] = sum;
  }
}

// ---- seeding a run --------------------------------------------------------------------

void clock_seeds(int ms, std::int32_t& s1, std::int32_t& s2) {
  // the default seeding, whatever the generator did before
  setall(kDefaultSeed1, kDefaultSeed2);
  // ms picks the limit for how many pairs are skipped; the last one drawn is kept. At least one
  // pass is made, so s1 and s2 are always set. The same ms gives the same pair.
  const std::int32_t n = ignuin(1, ms < 1 ? 1 : ms);
  for (std::int32_t k = 0; k < n; ++k) {
    s1 = ignlgi();
    s2 = ignlgi();
  }
}

// Must follow the setall of the present run: the new pair then depends on that run's seeds alone,
// and a chain of runs can be repeated from its first pair.
void next_run_seeds(std::int32_t& s1, std::int32_t& s2) {
  const std::int32_t m = ignuin(1, 999);
  for (std::int32_t k = 0; k < m; ++k) {
    s1 = ignlgi();
    s2 = ignlgi();
  }
  s2 = runnable_seed2(s2);
}

// Folds the excess back to the low end: 2147483399 becomes 1 and 2147483562 becomes 164. The first
// seed needs no such step, as its limit is the largest value ignlgi returns. modulus2 must have
// been set by inrgcm.
std::int32_t runnable_seed2(std::int32_t s2) {
  // ignlgi reaches 2147483562, setall takes the second seed below 2147483399
  return s2 >= globe.modulus2 ? s2 - (globe.modulus2 - 1) : s2;
}

namespace {

// The seed pair of "RandomSeeds": false when the file is missing; a file
// that cannot be read gives its screen lines and false.
// An empty file, or one that ends before its second seed, is what a run
// stopped while writing it would leave: the lines say so.  A pair outside
// the generator's range (setall takes 1 to modulus - 1 for each seed) is
// no more usable than an unreadable one: the same lines, with the pair and
// the range, rather than the generator's own abort.
bool seeds_from_file(std::int32_t& s1, std::int32_t& s2) {
  const std::string name(fmt::strip(filenames.rnseedfile));
  if (io::file_size(name) < 0) return false;
  // 64 bits wide so that the range check comes before the narrowing to 32 bits; the starting zeros
  // lie outside the range, so an unfilled value cannot pass.
  std::int64_t v[2] = {0, 0};
  LineRead r = LineRead::Error;
  if (open_input(io::kSeedsIn, name)) r = read_ints(io::kSeedsIn, 2, v);
  close_input(io::kSeedsIn);
  // The range check needs the moduli, and this can run before anything has been drawn.
  init_if_needed();
  const std::int64_t hi1 = globe.modulus1 - 1, hi2 = globe.modulus2 - 1;
  const bool in_range = v[0] >= 1 && v[0] <= hi1 && v[1] >= 1 && v[1] <= hi2;
  if (r != LineRead::Ok || !in_range) {
    io::screen("Error reading random seeds from \"" + name + "\"");
    if (r == LineRead::Eof)
      io::screen(io::file_size(name) == 0 ? " ... the file is empty" : " ... the file ends before its two seeds");
    else if (r == LineRead::Ok)
      io::screen(" ... \"" + name + "\" holds " + std::to_string(v[0]) + " " + std::to_string(v[1]) + ": seeds lie in 1 to " +
                 std::to_string(hi1) + " and 1 to " + std::to_string(hi2));
    io::screen(" ... switching to initialisation from clock ");
    return false;
  }
  s1 = static_cast<std::int32_t>(v[0]);
  s2 = static_cast<std::int32_t>(v[1]);
  return true;
}

int clock_millisecond() {
  using namespace std::chrono;
  const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<int>(now % 1000);
}

}  // namespace

RunSeeds seed_run() {
  // set up: the run's seed pair
  auto& sim = simulation;
  RunSeeds run;
  // Once a pair is set, neither file nor clock is consulted: a further call goes on with the pair
  // that next_run_seeds left in the simulation record.
  if (!sim.seeds_set) {
    run.from_file = seeds_from_file(sim.iseed1, sim.iseed2);
    if (!run.from_file) clock_seeds(clock_millisecond(), sim.iseed1, sim.iseed2);
    sim.seeds_set = true;
  }
  // Copied and reported before next_run_seeds overwrites the record, so the caller and the message
  // get the pair this run uses.
  run.s1 = sim.iseed1;
  run.s2 = sim.iseed2;
  errl_set(1, fmt::free("Run to generate simulated values only"));
  errl_set(2, fmt::free("\"Seed\" values used for random no. generator =", sim.iseed1, sim.iseed2));
  write_errlines(1, 2, false);

  // compute: seed, then the next run's pair from the same stream
  setall(sim.iseed1, sim.iseed2);
  next_run_seeds(sim.iseed1, sim.iseed2);
  return run;
}

void write_seeds(std::int32_t s1, std::int32_t s2) {
  const std::string name(fmt::strip(filenames.rnseedfile));
  // under a temporary name until complete: a run stopped while writing
  // leaves the old pair, never an empty or cut file
  io::open_unit(io::kSeedsOut, name, io::Mode::Replace);
  io::write_line(io::kSeedsOut, fmt::free(s1, s2));
  io::close_unit(io::kSeedsOut);
}

void setup_randnos() {
  seed_run();
  // By now the record holds the pair for the next run, not the one this run was seeded with.
  write_seeds(simulation.iseed1, simulation.iseed2);
}

void setseeds(std::int32_t iseed1, std::int32_t iseed2) { setall(iseed1, iseed2); }
std::int32_t irandno(std::int32_t lim1, std::int32_t lim2) { return ignuin(lim1, lim2); }
std::int32_t irandlarge() { return ignlgi(); }

}  // namespace zl

// The program's one random-number generator: uniform integers of the
// combined generator (virtual generator 1 of 32), uniform reals, standard
// normal deviates by algorithm FL, and multivariate normal vectors through
// a pivoted, possibly reduced-rank Cholesky factor.
//
// Every number of a run follows from the seed pair: the generator state
// is the one record `globe`, and the order of calls fixes every draw.
#pragma once

#include <cstdint>
#include <vector>

namespace zl {

// ---- generator core (on globe) ---------------------------------------------------

// ignlgi: next value, 1..2147483562, of the current virtual generator.  The
// first use seeds every stream with 1234567890 and 123456789.
std::int32_t ignlgi();
// ranf: a uniform real strictly between 0 and 1.
double ranf();
// ignuin: a uniform integer in low..high; low == high draws nothing.
// Stops ("LOW > HIGH in IGNUIN", " ( HIGH - LOW ) > 2,147,483,561 in IGNUIN").
std::int32_t ignuin(std::int32_t low, std::int32_t high);
// setall: seeds all 32 virtual generators (restarting every stream).  A
// seed outside 1..modulus-1 stops in mltmod.
void setall(std::int32_t iseed1, std::int32_t iseed2);
void getcgn(int& g);
void setcgn(int g);
// initgn: the current generator to its initial seeds (-1), the start of
// its block (0) or of its next block (1).
void initgn(int isdtyp);
void inrgcm();
bool qrgnin();
void qrgnsn(bool value);
void rgnqsd(bool& given);
// mltmod: (a s) mod m exactly, for 0 < a < m and 0 < s < m; stops otherwise.
std::int32_t mltmod(std::int32_t a, std::int32_t s, std::int32_t m);

// ---- deviates ------------------------------------------------------------------

// snorm: one standard normal deviate (algorithm FL of Ahrens and Dieter).
double snorm();

// The factor of a covariance matrix for multivariate normal draws: row i
// belongs to pivot step i, column j to variable j (column-major, leading
// dimension lfit); llchol marks its non-zero elements.
struct MvnFactor {
  int kfit = 0, mfit = 0, lfit = 0;
  std::vector<double> chol;
  std::vector<char> llchol;
  // work of the factorisation, kept for the next matrix
  std::vector<double> work;
  std::vector<int> order;
};

// Where the factorisation stopped: pivot step, the pivot found and the
// variable (row of the matrix) it belongs to.
struct PivotFault {
  bool failed = false;
  int step = 0;
  double pivot = 0.0;
  int row = 0;
};

// mvn_factor: the pivoted Cholesky factor of the half-stored matrix sig
// (order kfit, not changed) with mfit pivot steps (largest remaining
// diagonal first, the earliest of equal ones), into f (sized here; its
// storage is reused between calls).  A pivot below zero returns the fault;
// f is then of no use.  chol' chol = sig when mfit = kfit.
PivotFault mvn_factor(const double* sig, double zero, int kfit, int mfit, int lfit, MvnFactor& f);

// xjvninitial: mvn_factor, and a pivot below zero stops the run with the
// three lines of "XJVNINITIAL".
void xjvninitial(const double* sig, double zero, int kfit, int mfit, int lfit, MvnFactor& f);

// xjvnormal: draws f.mfit standard normal deviates and sets rrvec(1..kfit)
// to chol' z.
void xjvnormal(const MvnFactor& f, double* rrvec);

// ---- seeding a run -----------------------------------------------------------------

// clock_seeds: the seed pair for the millisecond part ms (0..999) of the
// clock: ignuin(1, ms) pairs after the default seeding, the last one taken;
// ms 0 counts as 1.
void clock_seeds(int ms, std::int32_t& s1, std::int32_t& s2);

// next_run_seeds: from the generator as seeded, ignuin(1, 999) pairs; the
// last pair, its second seed brought below modulus2 (a value at or above
// it is reduced by 2147483398), so that the next run can seed with it.
void next_run_seeds(std::int32_t& s1, std::int32_t& s2);
// runnable_seed2: s2 as a second seed that setall takes.
std::int32_t runnable_seed2(std::int32_t s2);

// The seed pair a run draws from, and whether it was read from
// "RandomSeeds" (the file then holds it already).
struct RunSeeds {
  std::int32_t s1 = 0, s2 = 0;
  bool from_file = false;
};

// seed_run: seeds the generator for the run from "RandomSeeds" or the
// clock (unless simulation.seeds_set), reports the pair, and draws the
// next run's pair from the same stream into simulation.iseed1, iseed2;
// writes no file.  Returns the run's own pair.
// Reads:  filenames.rnseedfile, simulation.seeds_set, iseed1, iseed2.
// Writes: globe, simulation.seeds_set, iseed1, iseed2 (the next pair).
// Stops:  a seed pair outside the generator's range (in mltmod).
RunSeeds seed_run();

// write_seeds: "RandomSeeds" holding the pair s1 s2, written under a
// temporary name and renamed (io::WriteFailed, the earlier file kept).
void write_seeds(std::int32_t s1, std::int32_t s2);

// setup_randnos (stage): seed_run, then the next run's pair written to
// "RandomSeeds".
void setup_randnos();

void setseeds(std::int32_t iseed1, std::int32_t iseed2);
std::int32_t irandno(std::int32_t lim1, std::int32_t lim2);
std::int32_t irandlarge();

}  // namespace zl

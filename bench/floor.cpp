// The floor of an AI-REML iterate on a model of one's own: one numeric
// factorisation and one supernodal sparse inverse of the model's
// mixed-model matrix, in the order a run of the program gives it.  An
// iterate needs at least these two (the likelihood and the derivatives of
// one point), so an iterate's time over their sum says how much the rest
// of the iterate costs.
//
// The model is the parameter file in FOLDER, read with its data and
// pedigree by the program's own stages up to the assembled matrix at the
// parameter file's starting values (the work of both kernels follows the
// pattern, not the values); the folder receives the run's set-up files, so
// give it a copy of the inputs, not a finished run's folder.  Each kernel
// is timed reps times (default 3), each factorisation on the assembled
// values restored; the medians are printed on the last line:
//   floor: equations= nnzL= L_bytes= factorise_s= inverse_s= floor_s=
//   factorise_cpu_s= inverse_cpu_s= floor_cpu_s= reps= threads=
// (nnzL the factor's non-zeros with the diagonal and the right-hand-side
// row; the _cpu_s figures the same in processor seconds of the process,
// user and system; L_bytes one factor's values, 8 bytes each, and subscripts, 4 bytes
// each, with the two 8-byte pointers per column, as bench_factorise counts
// them; floor_s = factorise_s + inverse_s; threads the BLAS threads the
// program was started with).  The medians of an even count are the mean
// of the middle two.
//
//   bench_floor FOLDER [PARFILE [REPS]]   (PARFILE default "run.par")
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dense/blasthreads.h"
#include "io/units.h"
#include "mmm/factmmm.h"
#include "simulate/models.h"
#include "sparse/takahashi.h"
#include "state/filenames.h"
#include "state/numbers.h"
#include "state/sparse.h"

using namespace zl;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// cpu: the process's processor seconds, user and system (page faults of
// fresh memory are part of a kernel's cost); on one BLAS thread the wall
// time of a quiet machine, and on a busy one what the wall time would be
double cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 == 1 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

[[noreturn]] void fail(const char* what) { sim::bench_fail("bench_floor", what); }

// floor_line: the model of parfile in the working directory built, its two
// kernels timed reps times in turn; the result line.
std::string floor_line(const std::string& parfile, int reps) {
  // set up: the run's stages to the assembled matrix, and a copy of its
  // values so that every factorisation starts from them
  reset_state();
  options.batchrun = true;
  filenames.parfile = parfile;
  sim::build_model_here("bench_floor");
  const Arr1<double> dia0 = sparse.dia, x0 = sparse.xspars;
  Factor f = mmm_factor();

  // time: factorisation, then the inverse of that factor
  std::vector<double> tf, ti, cf, ci;
  Arr1<double> solns;
  for (int rep = 0; rep < reps; ++rep) {
    sparse.dia = dia0;
    sparse.xspars = x0;
    (void)held_factor().assembled();  // the matrix again
    double detc = 0.0, ypy = 0.0;
    bool invalid = false;
    const double t0 = now(), c0 = cpu();
    factorise_mmm(detc, ypy, invalid);
    const double t1 = now(), c1 = cpu();
    if (invalid) fail("factorisation: invalid point");
    const FactResult st = takainv_nodes(f, solns, {});
    const double t2 = now(), c2 = cpu();
    if (!st.ok()) fail("inverse failed");
    tf.push_back(t1 - t0);
    ti.push_back(t2 - t1);
    cf.push_back(c1 - c0);
    ci.push_back(c2 - c1);
  }

  // write
  const double fs = median(tf), is = median(ti);
  const std::int64_t n = numbers.nsrow;
  const double lbytes = 8.0 * static_cast<double>(sparse.maxlnz + n) + 4.0 * static_cast<double>(sparse.maxsub) +
                        16.0 * static_cast<double>(n + 1);
  const double fc = median(cf), ic = median(ci);
  char line[400];
  std::snprintf(line, sizeof line,
                "floor: equations= %lld nnzL= %lld L_bytes= %.6g factorise_s= %.4f inverse_s= %.4f floor_s= %.4f "
                "factorise_cpu_s= %.4f inverse_cpu_s= %.4f floor_cpu_s= %.4f reps= %d threads= %d",
                static_cast<long long>(n - 1), static_cast<long long>(sparse.maxlnz + n), lbytes, fs, is, fs + is,
                fc, ic, fc + ic, reps, blas::max_threads());
  io::close_all_units();
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: bench_floor FOLDER [PARFILE [REPS]]\n");
    return 1;
  }
  const std::string parfile = argc > 2 ? argv[2] : "run.par";
  const int reps = argc > 3 ? std::atoi(argv[3]) : 3;
  if (reps < 1) fail("REPS is a whole number of at least 1");
  if (chdir(argv[1]) != 0) fail("cannot enter FOLDER");
  std::string line;
  try {
    line = floor_line(parfile, reps);
  } catch (const Stop& s) {
    io::close_all_units();
    io::flush_screen();
    std::fprintf(stderr, "run stopped: %s\n", s.text.c_str());
    return 1;
  }
  io::flush_screen();
  std::printf("%s\n", line.c_str());
  return 0;
}

// Speed of the assembly of the augmented mixed model matrix on simulated
// univariate animal models: 2,500 base animals and 8 generations of
// 2,500, one record per non-base animal, sex and 200 herd-years per
// generation (24,102 equations); and the same five times larger.  The
// set-up stages run on the simulated files, the equations are ordered by
// nested dissection with the right-hand-side row last, the factor pattern
// comes from the symbolic factorisation, and build_mmm is timed (median
// of 5 builds).
//
// Usage: bench_assembly [scale...]   (default: 1 5)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "io/units.h"
#include "mmm/buildmmm.h"
#include "mmm/setups.h"
#include "recode/recfiles.h"
#include "run/zelmor.h"
#include "simulate/animal_model.h"
#include "sparse/metis_order.h"
#include "sparse/symbfact.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/mudmap.h"
#include "state/filenames.h"
#include "state/mmequations.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/randomvars_record.h"
#include "state/reset.h"
#include "state/residualvars_record.h"
#include "state/sparse.h"

using namespace zl;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Pedigree and data of the simulated population: per generation g = 1..8,
// 2,500 animals with a random sire and dam of generation g-1, a sex and a
// herd-year of that generation.
void simulate(int scale) {
  sim::Scheme s;
  s.per_generation = 2500 * scale;
  s.herd_years = 200 * scale;
  s.residual = {100.0};
  sim::write_files(sim::simulate(s), s, "p.ped", "d.dat");
  std::ofstream("zelmor.par") << "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 10\n  hy "
                              << 10 * s.herd_years * s.generations
                              << "\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  FIX sex hy\n  RAN animal NRM\n  TRAIT y\nEND\n"
                                 "VARIANCE animal 1\n  40.0\nVARIANCE residual 1\n  60.0\n";
}

// Graph of the coefficient matrix (records and relationship inverse) read
// back from the recoded data and the pedigree, ordered by nested
// dissection with the right-hand-side row last; then the factor pattern.
void order_and_pattern() {
  const std::int32_t neq = mmequations.neqns, n = neq + 1;
  std::vector<std::vector<std::int32_t>> adj(static_cast<std::size_t>(n) + 1);
  auto edge = [&](std::int32_t a, std::int32_t b) {
    if (a <= 0 || b <= 0 || a == b) return;
    adj[static_cast<std::size_t>(a)].push_back(b);
    adj[static_cast<std::size_t>(b)].push_back(a);
  };
  // records: the subject's equations together
  orders.ieqnew.alloc("ieqnew", 1, neq, 0);
  for (std::int32_t e = 1; e <= neq; ++e) orders.ieqnew(e) = e;
  new_eqnnos();
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  for (std::int64_t s = 1; s <= numbers.nsubject; ++s) {
    get_recdata(s, 52, 53);
    for (int i = 1; i <= datavecs.nr; ++i)
      for (int j = 1; j < i; ++j) edge(datavecs.jvec(i), datavecs.jvec(j));
  }
  close_recunit(52);
  close_recunit(53);
  deall_recdata();
  // relationship inverse: parents with offspring and with each other
  {
    std::ifstream ped("PrunedPedFile1.dat");
    std::string line;
    while (std::getline(ped, line)) {
      long l = 0, s = 0, d = 0;
      if (std::sscanf(line.c_str(), "%ld %ld %ld", &l, &s, &d) != 3) continue;
      const std::int32_t base = mudmap.rn_start(1);
      edge(base + l, s > 0 ? base + s : 0);
      edge(base + l, d > 0 ? base + d : 0);
      if (s > 0 && d > 0) edge(base + s, base + d);
    }
  }
  std::vector<std::int64_t> first(static_cast<std::size_t>(neq) + 2, 1);
  std::vector<std::int32_t> col(1, 0);
  for (std::int32_t v = 1; v <= neq; ++v) {
    auto& a = adj[static_cast<std::size_t>(v)];
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    first[static_cast<std::size_t>(v)] = static_cast<std::int64_t>(col.size());
    col.insert(col.end(), a.begin(), a.end());
  }
  first[static_cast<std::size_t>(neq) + 1] = static_cast<std::int64_t>(col.size());
  std::vector<std::int32_t> perm(static_cast<std::size_t>(n) + 1), invp(static_cast<std::size_t>(n) + 1);
  std::array<int, 8> opts{};
  int rc = 0;
  if (metis_order(neq, first.data() + 1, col.data() + 1, opts, perm.data() + 1, invp.data() + 1, rc) !=
      SparseStatus::Ok) {
    std::fprintf(stderr, "ordering failed\n");
    std::exit(1);
  }
  perm[static_cast<std::size_t>(n)] = invp[static_cast<std::size_t>(n)] = n;
  // the whole graph with the right-hand-side row
  for (std::int32_t v = 1; v <= neq; ++v) edge(v, n);
  std::vector<std::int64_t> xadj(static_cast<std::size_t>(n) + 2, 1);
  std::vector<std::int32_t> adjncy(1, 0);
  for (std::int32_t v = 1; v <= n; ++v) {
    auto& a = adj[static_cast<std::size_t>(v)];
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    xadj[static_cast<std::size_t>(v)] = static_cast<std::int64_t>(adjncy.size());
    adjncy.insert(adjncy.end(), a.begin(), a.end());
  }
  xadj[static_cast<std::size_t>(n) + 1] = static_cast<std::int64_t>(adjncy.size());
  auto& sp = sparse;
  sp.ixvec1.alloc("ixvec1", 1, n + 1, 0);
  sp.ixvec2.alloc("ixvec2", 1, n + 1, 0);
  std::int64_t room = 64 * static_cast<std::int64_t>(adjncy.size()) + 1000000, maxlnz = 0, nzend = 0;
  sp.ixsub.alloc("ixsub", 1, room, 0);
  if (ssmbfct(n, xadj.data() + 1, adjncy.data() + 1, perm.data() + 1, invp.data() + 1, sp.ixvec1.data(), maxlnz,
              sp.ixvec2.data(), sp.ixsub.data(), room, nzend) != SparseStatus::Ok) {
    std::fprintf(stderr, "symbolic factorisation failed\n");
    std::exit(1);
  }
  sp.maxlnz = maxlnz;
  sp.maxsub = room;
  // the order: equations to rows, and the recoded lists in rows
  numbers.nsrow = n;
  orders.ivperm.alloc("ivperm", 1, n, 0);
  orders.invprm.alloc("invprm", 1, n, 0);
  for (std::int32_t r = 1; r <= n; ++r) {
    orders.ivperm(r) = perm[static_cast<std::size_t>(r)];
    orders.invprm(r) = invp[static_cast<std::size_t>(r)];
  }
  for (std::int32_t e = 1; e <= neq; ++e) orders.ieqnew(e) = invp[static_cast<std::size_t>(e)];
  new_eqnnos();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> scales;
  for (int i = 1; i < argc; ++i) scales.push_back(std::atoi(argv[i]));
  if (scales.empty()) scales = {1, 5};
  std::vector<std::string> report;
  for (int scale : scales) {
    reset_state();
    options.batchrun = true;
    simulate(scale);
    try {
      read_inputs();
      set_up_equations();
      order_and_pattern();
      options.supernode = false;
      setup4like();
      setup4mmm();
      // the inverses of the point: residual 60, animal 40
      for (int c = 1; c <= combinations.ncombi; ++c) residualvars.eei(1, 1, c) = 1.0 / 60.0;
      randomvars.sigs(1, 1, 1) = 1.0 / 40.0;
      std::vector<double> t;
      for (int rep = 0; rep < 5; ++rep) {
        bool redo = false;
        auto t0 = std::chrono::steady_clock::now();
        build_mmm(redo);
        t.push_back(seconds_since(t0));
        if (redo) {
          std::fprintf(stderr, "assembly met an element without a place\n");
          return 1;
        }
      }
      std::sort(t.begin(), t.end());
      char line[200];
      std::snprintf(line, sizeof line, "scale %d: records %lld  equations %d  build_mmm %.4f s (median of 5)  %.1f ns/record",
                    scale, static_cast<long long>(numbers.nsubject), mmequations.neqns, t[2],
                    1e9 * t[2] / static_cast<double>(numbers.nsubject));
      report.push_back(line);
    } catch (const Stop& s) {
      io::close_all_units();
      std::fprintf(stderr, "run stopped: %s\n", s.text.c_str());
      return 1;
    }
    io::close_all_units();
  }
  io::flush_screen();
  for (const auto& l : report) std::printf("%s\n", l.c_str());
  return 0;
}

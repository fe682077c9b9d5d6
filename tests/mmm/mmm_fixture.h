// Fixture of the assembly tests: the animal model of six animals (sex
// fixed, animal with its relationship inverse) taken through the set-up
// stages in the test, then an identity order and a factor pattern, and a
// dense reference built apart from the program.
#pragma once

#include "test_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/covpoint.h"
#include "covariance/randomvars.h"
#include "covariance/residualvars.h"
#include "state/randomvars_record.h"
#include "state/residualvars_record.h"
#include "covariance/variances.h"
#include "data/datareader.h"
#include "io/units.h"
#include "mmm/buildmmm.h"
#include "recode/recfiles.h"
#include "run/zelmor.h"
#include "sparse/symbfact.h"
#include "state/combinations.h"
#include "state/estimates_record.h"
#include "state/mmequations.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/reset.h"
#include "state/sparse.h"

namespace zl::testing {

struct Outcome {
  bool stopped = false;
  int status = 0;
  std::string text;    // stop text
  std::string screen;  // screen output
  bool shows(const std::string& s) const { return screen.find(s) != std::string::npos; }
};

inline Outcome capture(const std::function<void()>& fn) {
  Outcome o;
  ::testing::internal::CaptureStdout();
  try {
    fn();
  } catch (const Stop& s) {
    o.stopped = true;
    o.status = s.status;
    o.text = s.text;
  }
  io::close_all_units();
  o.screen = ::testing::internal::GetCapturedStdout() + "\n" + o.text;
  return o;
}

// The pedigree and the records of the six animals.
inline const char* kPedigree = "1 0 0\n2 0 0\n3 1 2\n4 1 0\n5 4 3\n6 5 2\n";
inline const char* kData = "1 1 10.1\n2 2 11.3\n3 1 9.7\n4 2 12.2\n5 1 10.9\n6 2 11.8\n";
inline std::string par_file(const std::string& sigma_a = "1.0", const std::string& sigma_e = "2.0") {
  return "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 10\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  FIX sex\n"
         "  RAN animal NRM\n  TRAIT y\nEND\nVARIANCE animal 1\n  " +
         sigma_a + "\nVARIANCE residual 1\n  " + sigma_e + "\n";
}

// Dense numerator relationship matrix by the tabular method, and its
// inverse by Gauss-Jordan elimination (animals in identity order 1..6).
inline std::vector<std::vector<double>> nrm_dense() {
  const int sire[7] = {0, 0, 0, 1, 1, 4, 5}, dam[7] = {0, 0, 0, 2, 0, 3, 2};
  std::vector<std::vector<double>> a(7, std::vector<double>(7, 0.0));
  for (int i = 1; i <= 6; ++i) {
    for (int j = 1; j < i; ++j) {
      double x = 0.0;
      if (sire[i]) x += 0.5 * a[j][sire[i]];
      if (dam[i]) x += 0.5 * a[j][dam[i]];
      a[i][j] = a[j][i] = x;
    }
    a[i][i] = 1.0 + (sire[i] && dam[i] ? 0.5 * a[sire[i]][dam[i]] : 0.0);
  }
  return a;
}
inline std::vector<std::vector<double>> invert(std::vector<std::vector<double>> a, int n, double* logdet = nullptr) {
  std::vector<std::vector<double>> b(n + 1, std::vector<double>(n + 1, 0.0));
  for (int i = 1; i <= n; ++i) b[i][i] = 1.0;
  double ld = 0.0;
  for (int c = 1; c <= n; ++c) {
    double p = a[c][c];
    ld += std::log(p);
    for (int j = 1; j <= n; ++j) a[c][j] /= p, b[c][j] /= p;
    for (int r = 1; r <= n; ++r) {
      if (r == c) continue;
      double f = a[r][c];
      for (int j = 1; j <= n; ++j) a[r][j] -= f * a[c][j], b[r][j] -= f * b[c][j];
    }
  }
  if (logdet) *logdet = ld;
  return b;
}

class MmmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    close_all_inputs();
    io::close_all_units();
    for (const char* f : {"ZELMOR.log", "nrminvers1.bin", "inbreed.bin", "recoded1.bin", "recoded2.bin",
                          "recoded3.bin", "animal.gin"})
      std::filesystem::remove(f);
    options.batchrun = true;
  }
  void TearDown() override {
    close_all_inputs();
    io::close_all_units();
    reset_state();
  }

  // The set-up stages of a run on the fixture, up to the least-squares
  // check; then an identity order and its recoded equation lists.
  static Outcome setup(const std::string& par = par_file()) {
    testing_files::write_file("zelmor.par", par);
    testing_files::write_file("p.ped", kPedigree);
    testing_files::write_file("d.dat", kData);
    return capture([] {
      read_equations();
      identity_order();
    });
  }

  // The stages of a run from the parameter file to the least-squares check
  // (the run options set by hand), with the records as they are (run
  // option --nocent).
  static void read_equations() {
    options.ycenter = false;
    read_inputs();
    set_up_equations();
  }

  // The covariance inverses of the point the parameter file starts
  // (residual 2, animal 1).
  static void point_inverses() {
    ASSERT_FALSE(rinverse(decode_point(estimates.parvec, PointScope::Residual), 0).invalid());
    ASSERT_EQ(g_inverse(decode_point(estimates.parvec, PointScope::Random), 0), CovStatus::Ok);
  }

  static void identity_order() {
    const std::int32_t n = mmequations.neqns;
    numbers.nsrow = n + 1;
    orders.ieqnew.alloc("ieqnew", 1, n, 0);
    for (std::int32_t e = 1; e <= n; ++e) orders.ieqnew(e) = e;
    orders.ivperm.alloc("ivperm", 1, n + 1, 0);
    orders.invprm.alloc("invprm", 1, n + 1, 0);
    for (std::int32_t e = 1; e <= n + 1; ++e) orders.ivperm(e) = orders.invprm(e) = e;
    new_eqnnos();
  }

  // A full pattern of nsrow rows from the symbolic factorisation of the
  // complete graph (columns share their subscripts).
  static void full_pattern() {
    const std::int32_t n = numbers.nsrow;
    std::vector<std::int64_t> xadj(static_cast<std::size_t>(n) + 2, 1);
    std::vector<std::int32_t> adj(1, 0);
    for (std::int32_t v = 1; v <= n; ++v) {
      xadj[static_cast<std::size_t>(v)] = static_cast<std::int64_t>(adj.size());
      for (std::int32_t u = 1; u <= n; ++u)
        if (u != v) adj.push_back(u);
    }
    xadj[static_cast<std::size_t>(n) + 1] = static_cast<std::int64_t>(adj.size());
    std::vector<std::int32_t> perm(static_cast<std::size_t>(n) + 1), invp(static_cast<std::size_t>(n) + 1);
    for (std::int32_t i = 0; i <= n; ++i) perm[static_cast<std::size_t>(i)] = invp[static_cast<std::size_t>(i)] = i;
    auto& s = sparse;
    s.ixvec1.alloc("ixvec1", 1, n + 1, 0);
    s.ixvec2.alloc("ixvec2", 1, n + 1, 0);
    s.ixsub.alloc("ixsub", 1, static_cast<std::int64_t>(n) * n, 0);
    std::int64_t maxsub = s.ixsub.size(), nzend = 0, maxlnz = 0;
    ASSERT_EQ(ssmbfct(n, xadj.data() + 1, adj.data() + 1, perm.data() + 1, invp.data() + 1, s.ixvec1.data(), maxlnz,
                      s.ixvec2.data(), s.ixsub.data(), maxsub, nzend),
              SparseStatus::Ok);
    s.maxlnz = maxlnz;
    s.maxsub = maxsub;
  }

  // A pattern holding every element but the pairs given (rows of the
  // ordered matrix), each column with its own subscripts.
  static void pattern_without(const std::set<std::pair<int, int>>& holes) {
    const std::int32_t n = numbers.nsrow;
    auto& s = sparse;
    s.ixvec1.alloc("ixvec1", 1, n + 1, 0);
    s.ixvec2.alloc("ixvec2", 1, n + 1, 0);
    std::vector<std::int32_t> sub;
    for (std::int32_t j = 1; j <= n; ++j) {
      s.ixvec1(j) = static_cast<std::int64_t>(sub.size()) + 1;
      s.ixvec2(j) = static_cast<std::int64_t>(sub.size()) + 1;
      for (std::int32_t i = j + 1; i <= n; ++i)
        if (!holes.count({i, j}) && !holes.count({j, i})) sub.push_back(i);
    }
    s.ixvec1(n + 1) = s.ixvec2(n + 1) = static_cast<std::int64_t>(sub.size()) + 1;
    s.ixsub.alloc("ixsub", 1, std::max<std::int64_t>(1, static_cast<std::int64_t>(sub.size())), 0);
    for (std::size_t k = 0; k < sub.size(); ++k) s.ixsub(static_cast<std::int64_t>(k) + 1) = sub[k];
    s.maxlnz = static_cast<std::int64_t>(sub.size());
    s.maxsub = s.maxlnz;
  }

  // Equation (and, in the identity order, row) of sex level `code` and of
  // animal `id`.
  static int sex_eq(int code) { return mudmap.fx_start(1, 1) + code; }
  static int animal_eq(int id) {
    for (int l = 1; l <= pedigreelist.nannew(1); ++l)
      if (pedigreelist.idwec(l, 1) == id) return mudmap.rn_start(1) + l;
    return 0;
  }
  static int animal_level(int id) { return animal_eq(id) - mudmap.rn_start(1); }
};

// Element (r, c) of the assembled store, rows of the ordered matrix.
inline double at(std::int64_t r, std::int64_t c) {
  if (r == c) return sparse.dia(r);
  std::int64_t k = isplok(mmm_store(), r, c);
  return k == 0 ? 0.0 : sparse.xspars(k);
}

}  // namespace zl::testing

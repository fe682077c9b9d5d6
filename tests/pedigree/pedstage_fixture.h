// Fixture of the pedigree stage tests: a one-trait model whose random
// effects each take one data column (effect k in column k, the trait after
// them), pedigree and data files written into the scratch directory, and a
// stage run with its screen output, log and stop captured.
#pragma once

#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "data/datareader.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/reset.h"

namespace pedstage {

struct Outcome {
  bool stopped = false;
  int status = 0;
  std::string stoptext;
  std::string screen;
  std::string log;
  bool shows(const std::string& s) const { return screen.find(s) != std::string::npos; }
};

using zl::testing_files::slurp;
using zl::testing_files::write_file;

using zl::testing_files::file_lines;

class PedStage : public ::testing::Test {
 protected:
  void SetUp() override {
    zl::reset_state();
    zl::close_all_inputs();
    zl::io::close_all_units();
    for (const char* f : {"ZELMOR.log", "SumPedigree.out", "ReducedPedFile.dat", "nrminvers1.bin", "nrminvers2.bin",
                          "PrunedPedFile1.dat", "PrunedPedFile2.dat", "inbreed.bin", "p.ped", "d.dat"})
      std::filesystem::remove(f);
    zl::options.batchrun = true;
  }
  void TearDown() override {
    zl::close_all_inputs();
    zl::io::close_all_units();
  }

  // One trait; random effects with the given covariance options and names
  // (effect k in data column k, the trait value in the column after them).
  static void set_model(const std::vector<std::string>& kov, const std::vector<std::string>& names = {}) {
    using namespace zl;
    int kr = static_cast<int>(kov.size());
    numbers.nq = 1;
    numbers.krand = kr;
    numbers.mrand = kr;
    numbers.ncov.alloc("ncov", 1, 1, 0);
    numbers.nrand.alloc("nrand", 1, 1, kr);
    options.equal_model = true;
    options.pedigrees = true;
    datafile.ndatcol(1) = kr + 1;
    mudmap.tr_dcolno.alloc("trdcol", 1, 1, kr + 1);
    mudmap.rn_dcolno.alloc("rndcol", 1, std::max(kr, 1), 1, 1, 0);
    model.kranno.alloc("kranno", 1, std::max(kr, 1), 1, 1, 0);
    model.kovrnd.alloc("kovrnd", 1, std::max(kr, 1), "IDE");
    model.krandom.alloc("krandom", 1, std::max(kr, 1), "");
    model.kkfit.alloc("kkfit", 0, kr, 1);
    model.diagonal.alloc("diagonal", 0, kr, 0);
    for (int k = 1; k <= kr; ++k) {
      mudmap.rn_dcolno(k, 1) = k;
      model.kranno(k, 1) = k;
      model.kovrnd(k) = kov[static_cast<std::size_t>(k - 1)];
      model.krandom(k) = k <= static_cast<int>(names.size()) ? names[static_cast<std::size_t>(k - 1)]
                                                              : "effect" + std::to_string(k);
    }
    filenames.datfile = "d.dat";
    filenames.pedfile = "p.ped";
  }

  // Data records for one effect: one line per animal "id y".
  static void data(const std::vector<int>& animals) {
    std::string s;
    for (int a : animals) s += std::to_string(a) + " 1.5\n";
    write_file("d.dat", s);
  }

  static Outcome stage(const std::function<void()>& fn) {
    Outcome r;
    ::testing::internal::CaptureStdout();
    try {
      fn();
    } catch (const zl::Stop& s) {
      r.stopped = true;
      r.status = s.status;
      r.stoptext = s.text;
    }
    zl::io::close_all_units();
    zl::close_all_inputs();
    r.screen = ::testing::internal::GetCapturedStdout();
    r.log = slurp("ZELMOR.log");
    return r;
  }
};

}  // namespace pedstage

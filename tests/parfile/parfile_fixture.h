// Shared fixture of the parameter file tests: writes a parameter file into
// the scratch directory, runs the reader and keeps what it showed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "io/units.h"
#include "parfile/readparfile.h"
#include "base/zlmroutines.h"
#include "state/options.h"
#include "state/reset.h"

namespace zl::testing {

struct ReadResult {
  bool stopped = false;  // the run ended inside the reader
  int status = 0;
  std::string screen;    // everything shown on the screen
  std::string log;       // what the log file holds afterwards
  bool shows(const std::string& s) const { return screen.find(s) != std::string::npos; }
};

class ParFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    std::remove("ZELMOR.log");
    options.batchrun = true;  // no pauses
  }

  static void write_file(const std::string& name, const std::string& text) {
    std::ofstream(name) << text;
  }

  // Writes text as "zelmor.par" and reads it.
  static ReadResult read(const std::string& text) {
    write_file("zelmor.par", text);
    ReadResult res;
    ::testing::internal::CaptureStdout();
    try {
      read_parfile();
    } catch (const Stop& s) {
      res.stopped = true;
      res.status = s.status;
    }
    io::close_all_units();
    res.screen = ::testing::internal::GetCapturedStdout();
    std::ifstream in("ZELMOR.log");
    std::stringstream ss;
    ss << in.rdbuf();
    res.log = ss.str();
    return res;
  }

  // Reads each file from a fresh state; each must stop the run and show
  // the texts given, in that order.
  struct StopCase {
    std::string file;
    std::vector<std::string> expect;
  };
  static void expect_stops(const std::vector<StopCase>& cases) {
    for (const auto& c : cases) {
      reset_state();
      options.batchrun = true;
      ReadResult r = read(c.file);
      EXPECT_TRUE(r.stopped) << c.file;
      EXPECT_EQ(r.status, 1) << c.file;
      std::size_t at = 0;
      for (const auto& e : c.expect) {
        at = r.screen.find(e, at);
        EXPECT_NE(at, std::string::npos) << "file:\n" << c.file << "lacks: " << e << "\nscreen:\n" << r.screen;
        if (at == std::string::npos) break;
      }
    }
  }
};

}  // namespace zl::testing

// Shared fixture of the data tests: files written into the scratch
// directory, a stage run with its screen output, log and stop captured.
#pragma once

#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "data/datareader.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "state/options.h"
#include "state/reset.h"

namespace zl::testing {

struct RunResult {
  bool stopped = false;  // the run ended inside the stage
  int status = 0;
  std::string stoptext;
  std::string screen;    // everything shown on the screen
  std::string log;       // what the log file holds afterwards
  bool shows(const std::string& s) const { return screen.find(s) != std::string::npos; }
  bool logs(const std::string& s) const { return log.find(s) != std::string::npos; }
};

class DataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    close_all_inputs();
    std::remove("ZELMOR.log");
    options.batchrun = true;  // no pauses
  }
  void TearDown() override { close_all_inputs(); }

  static void write_file(const std::string& name, const std::string& text) {
    testing_files::write_file(name, text);
  }
  static std::string slurp(const std::string& name) { return testing_files::slurp(name); }

  // Runs fn with the screen captured; a Stop is caught and kept, and a
  // file that cannot be written ends it as it ends a run.
  static RunResult run(const std::function<void()>& fn) {
    RunResult res;
    ::testing::internal::CaptureStdout();
    try {
      try {
        fn();
      } catch (const io::WriteFailed& e) {
        io::close_all_units();
        zlm_stop_failed_write(e);
      }
    } catch (const Stop& s) {
      res.stopped = true;
      res.status = s.status;
      res.stoptext = s.text;
    }
    io::close_all_units();
    res.screen = ::testing::internal::GetCapturedStdout();
    res.log = slurp("ZELMOR.log");
    return res;
  }
};

}  // namespace zl::testing

// Shared fixture of the recoding tests: state reset, a stage run with its
// screen and stop captured, and small models set up directly.
#pragma once

#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "base/zlmroutines.h"
#include "data/datareader.h"
#include "io/units.h"
#include "state/options.h"
#include "state/reset.h"

namespace zl::testing {

struct Ran {
  bool stopped = false;
  std::string stoptext;
  std::string screen;
  bool shows(const std::string& s) const { return screen.find(s) != std::string::npos; }
};

class RecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    close_all_inputs();
    std::remove("ZELMOR.log");
    options.batchrun = true;
  }
  void TearDown() override {
    close_all_inputs();
    reset_state();
  }
  static Ran run(const std::function<void()>& fn) {
    Ran r;
    ::testing::internal::CaptureStdout();
    try {
      fn();
    } catch (const Stop& s) {
      r.stopped = true;
      r.stoptext = s.text;
    }
    io::close_all_units();
    r.screen = ::testing::internal::GetCapturedStdout() + (r.stoptext.empty() ? "" : "\n" + r.stoptext);
    return r;
  }
};

}  // namespace zl::testing

// Room on the disk for the samples and simulated data sets: the size a
// count would need, worked out by hand, against a given free space.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "../data/data_fixture.h"
#include "simulation/outputspace.h"
#include "state/model_record.h"
#include "state/numbers.h"

namespace zl::testing {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

}  // namespace

class OutputRoom : public DataTest {};

TEST_F(OutputRoom, NeedRoundsFilesToWholeUnitsAndSaturates) {
  struct Case {
    std::int64_t count, each, unit, need;
  };
  const Case cases[] = {
      {10000, 72, 1, 720000},
      {2147483647, 72, 1, 154618822584},     // one file of lines: no rounding
      {3, 57, 4096, 3 * 4096},               // small files take a whole unit each
      {2, 4096, 4096, 8192},
      {2, 4097, 4096, 16384},
      {2147483647, 57, 4096, 8796093018112},  // 2^31 - 1 files of one unit
      {2147483647, std::int64_t{1} << 40, 1, kMax},
      {0, 72, 1, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(output_need(c.count, c.each, c.unit), c.need) << c.count << " x " << c.each << " in units of " << c.unit;
}

TEST_F(OutputRoom, StopsOnlyWhatCannotFit) {
  const std::int64_t free73 = 73'000'000'000;
  struct Case {
    std::int64_t need, available;
    bool stops;
  };
  const Case cases[] = {
      {720000, free73, false},        // an ordinary count
      {154618822584, free73, true},   // 2^31 - 1 samples of 72 bytes
      {free73, free73, false},        // exactly the room
      {free73 + 1, free73, true},
      {kMax, -1, false},              // the file system cannot tell: go on
  };
  for (const Case& c : cases) {
    DiskRoom room;
    room.available = c.available;
    const RunResult r = run([&] { check_output_room("--sample", 2147483647, c.need, room); });
    EXPECT_EQ(r.stopped, c.stops) << c.need << " in " << c.available;
    if (!c.stops) continue;
    EXPECT_EQ(r.status, 1);
    // the option with its count and the size, on the screen and in the log
    const std::string named = "\"--sample\" followed by 2147483647 cannot fit on the disk";
    const std::string size = "(" + std::to_string(c.need) + " bytes)";
    EXPECT_TRUE(r.shows(named) && r.shows(size)) << r.screen;
    EXPECT_TRUE(r.logs(named) && r.logs(size)) << r.log;
  }
  // 154,618,822,584 bytes read as 154.6 GB, 73 GB free as 73.0 GB
  DiskRoom room;
  room.available = free73;
  const RunResult r = run([&] { check_output_room("--simul", 5, 154618822584, room); });
  EXPECT_TRUE(r.shows("about 154.6 GB") && r.shows("free in the working folder: 73.0 GB")) << r.screen;
}

TEST_F(OutputRoom, LineOfSamplesFromTheEstimates) {
  // residual 40; a 2 by 2 matrix 30, -0.25, 5: each value as a draw near
  // it, ten significant digits ("40.00000000", "-0.2500000000"), and a blank
  numbers.krand = 1;
  model.kkfit.alloc("kkfit", 0, 1, 0);
  model.kkfit(0) = 1;
  model.kkfit(1) = 2;
  model.cov.alloc("cov", 1, 3, 0, 1, 0.0);
  model.cov(1, 0) = 40.0;
  model.cov(1, 1) = 30.0;
  model.cov(2, 1) = -0.25;
  model.cov(3, 1) = 5.0;
  EXPECT_EQ(sample_line_bytes(1), 1 + 12 + 14 + 12);
  EXPECT_EQ(sample_line_bytes(-1), 1 + 12 + 12 + 14 + 12);
  // a data file of 3 lines of 5 values: 2 per value, 9 for the residual's
  // digits, the line end; a user format: 1 per value and the line end
  EXPECT_EQ(simdata_file_bytes(3, 5, false), 3 * (10 + 9 + 1));
  EXPECT_EQ(simdata_file_bytes(3, 5, true), 3 * 6);
}

}  // namespace zl::testing

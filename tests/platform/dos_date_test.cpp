#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/dos.h"

namespace mx::platform {
namespace {

bool operator==(const DateTimeParts& a, const DateTimeParts& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

// Runs the dates tests in a zone with summer time, so that local time and
// UTC differ, and puts the zone back afterwards.
class DosDateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

constexpr DosDateTime kFirst = 0x00210000;  // 1980-01-01 00:00:00
constexpr DosDateTime kLast = 0xFF9FBF7D;   // 2107-12-31 23:59:58

TEST_F(DosDateTest, PackedLayout) {
  struct Case {
    DateTimeParts parts;
    DosDateTime packed;
  };
  const Case cases[] = {
      {{1980, 1, 1, 0, 0, 0}, kFirst},
      {{1980, 1, 1, 23, 59, 58}, 0x0021BF7D},
      {{1993, 6, 15, 12, 30, 0}, 0x1ACF63C0},
      {{2107, 12, 31, 23, 59, 58}, kLast},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PackDateTime(c.parts), c.packed) << c.parts.year;
    EXPECT_TRUE(UnpackDateTime(c.packed) == c.parts) << c.parts.year;
  }
  // Two-second resolution: an odd second goes down.
  EXPECT_EQ(PackDateTime({1980, 1, 1, 23, 59, 59}), 0x0021BF7Du);
  // Outside the range: clamped to its ends.
  EXPECT_EQ(PackDateTime({1979, 12, 31, 23, 59, 59}), kFirst);
  EXPECT_EQ(PackDateTime({2108, 1, 1, 0, 0, 0}), kLast);
}

TEST_F(DosDateTest, RoundTripsThroughLocalTime) {
  const DateTimeParts cases[] = {
      {1980, 1, 1, 0, 0, 0},      {1980, 1, 1, 23, 59, 58}, {1999, 12, 31, 23, 59, 58},
      {2000, 2, 29, 12, 0, 0},    {2024, 7, 1, 8, 15, 30},  {2024, 10, 27, 1, 30, 0},
      {2107, 12, 31, 23, 59, 58},
  };
  for (const auto& parts : cases) {
    const DosDateTime packed = PackDateTime(parts);
    const time_t t = UnixFromDosDateTime(packed);
    EXPECT_EQ(DosDateTimeFromUnix(t), packed) << parts.year;
    std::tm local{};
    ASSERT_NE(::localtime_r(&t, &local), nullptr);
    EXPECT_EQ(local.tm_hour, parts.hour) << parts.year;
    EXPECT_EQ(local.tm_mday, parts.day) << parts.year;
  }
  // Local, not UTC: midnight in Central Europe is 23:00 UTC the day before.
  EXPECT_EQ(UnixFromDosDateTime(kFirst), time_t{315532800 - 3600});
  EXPECT_EQ(DosDateTimeFromUnix(315532800 - 3600), kFirst);
  // Summer time: 12:00 local in July is 10:00 UTC.
  EXPECT_EQ(UnixFromDosDateTime(PackDateTime({2024, 7, 1, 12, 0, 0})), time_t{1719828000});
  // The last second of a day stays in that day.
  EXPECT_EQ(DosDateTimeFromUnix(315532800 - 3600 + 86399), 0x0021BF7Du);
}

TEST_F(DosDateTest, TimesOutsideTheRangeAreClamped) {
  EXPECT_EQ(DosDateTimeFromUnix(0), kFirst);  // 1970
  EXPECT_EQ(DosDateTimeFromUnix(315532800 - 3600 - 1), kFirst);
  EXPECT_EQ(DosDateTimeFromUnix(-1'000'000'000), kFirst);
  EXPECT_EQ(DosDateTimeFromUnix(7'258'118'400), kLast);  // 2200
  EXPECT_EQ(DosDateTimeFromUnix(time_t{1} << 62), kLast);
}

TEST_F(DosDateTest, DamagedStampsGiveATimeInTheirYear) {
  // Month 0 and day 0 do not exist; the stamp still reads in 1995.
  const time_t t = UnixFromDosDateTime(PackDateTime({1995, 0, 0, 10, 0, 0}));
  std::tm local{};
  ASSERT_NE(::localtime_r(&t, &local), nullptr);
  EXPECT_EQ(local.tm_year + 1900, 1995);
}

}  // namespace
}  // namespace mx::platform

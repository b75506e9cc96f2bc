/*
 * Checks the conversion between packed DOS date-times and the octal seconds text of a file offer,
 * in both directions: known answers, dates past 2038, clamping of text outside the DOS range and
 * rounding of odd seconds. Each case packs its parts with PackDateTime and compares texts or
 * packed values.
 */
#include <gtest/gtest.h>

#include "platform/dos.h"
#include "protocol/file_store.h"

namespace mx::protocol {
namespace {

using platform::DateTimeParts;
using platform::PackDateTime;

TEST(OctalDate, KnownAnswersBothWays) {
  struct Case {
    DateTimeParts parts;
    const char* octal;
  } cases[] = {
      {{1993, 6, 15, 12, 30, 0}, "05407340310"},  // 740147400 seconds
      {{1993, 6, 15, 20, 0, 0}, "05407425100"},
      {{1980, 1, 1, 0, 0, 0}, "02263523000"},
      {{2000, 2, 29, 23, 59, 58}, "07057056576"},  // a Gregorian leap day
  };
  // Each case must hold both ways, so the octal text must parse back to the very same packed value
  // it came from.
  for (const auto& c : cases) {
    const auto packed = PackDateTime(c.parts);
    EXPECT_EQ(DosTimeToOctal(packed), c.octal) << c.octal;
    EXPECT_EQ(OctalToDosTime(c.octal), packed) << c.octal;
  }
}

TEST(OctalDate, DatesAfter2038DoNotWrap) {
  const auto packed = PackDateTime({2100, 3, 1, 6, 7, 8});
  const std::string text = DosTimeToOctal(packed);
  // Parsing the text in base 8 gives 4107564428, more than a signed 32-bit count can hold, so the
  // conversion keeps the full value instead of wrapping.
  EXPECT_EQ(std::stoull(text, nullptr, 8), 4107564428ull);
  EXPECT_EQ(OctalToDosTime(text), packed);
}

TEST(OctalDate, OutsideTheDosRangeIsClamped) {
  const auto floor = PackDateTime({1980, 1, 1, 0, 0, 0});
  const auto ceiling = PackDateTime({2107, 12, 31, 23, 59, 58});
  // Empty text, zero and any moment before 1980 all give the first DOS date; anything past the
  // last one, even a string too long for 64 bits, gives the last.
  EXPECT_EQ(OctalToDosTime(""), floor);
  EXPECT_EQ(OctalToDosTime("0"), floor);
  EXPECT_EQ(OctalToDosTime("02263522777"), floor);  // one second before 1980
  EXPECT_EQ(OctalToDosTime("0100000000000"), ceiling);
  EXPECT_EQ(OctalToDosTime("077777777777777777777777777"), ceiling);  // no overflow
  EXPECT_EQ(OctalToDosTime(DosTimeToOctal(ceiling)), ceiling);
}

TEST(OctalDate, OddSecondsRoundDownToTheDosTwoSecondStep) {
  // 1980-01-01 00:00:01 is stored as 00:00:00.
  EXPECT_EQ(OctalToDosTime("02263523001"), PackDateTime({1980, 1, 1, 0, 0, 0}));
  EXPECT_EQ(OctalToDosTime("02263523003"), PackDateTime({1980, 1, 1, 0, 0, 2}));
}

}  // namespace
}  // namespace mx::protocol

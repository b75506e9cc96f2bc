/*
 * Checks the byte-level wire rules on their own: which bytes are escaped and how, how the byte
 * after ZDLE decodes, which hex digits are valid, and which header types send XON or pause. The
 * tests cover all 256 byte values or every header type, so any change to the rules fails here.
 */
#include <gtest/gtest.h>

#include "protocol/wire.h"

namespace mx::protocol {
namespace {

TEST(WireRules, ExactlySixValuesAreEscaped) {
  std::vector<int> escaped;
  for (int b = 0; b < 256; ++b)
    if (NeedsEscape(static_cast<std::uint8_t>(b))) escaped.push_back(b);
  EXPECT_EQ(escaped, (std::vector<int>{0x11, 0x13, 0x18, 0x91, 0x93, 0x98}));
  // The escaped form sets bit 0x40: 0x11 becomes 0x51 and 0x98 becomes 0xD8.
  EXPECT_EQ(EscapedForm(0x11), 0x51);
  EXPECT_EQ(EscapedForm(0x98), 0xD8);
}

TEST(WireRules, EveryEscapedFormDecodesBack) {
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    if (NeedsEscape(byte)) {
      EXPECT_EQ(DecodeEscape(EscapedForm(byte)), b);
    }
  }
}

TEST(WireRules, DecodeAfterZdle) {
  struct Case {
    int in, out;
  } cases[] = {
      {'h', GotCrcE},
      {'i', GotCrcG},
      {'j', GotCrcQ},
      {'k', GotCrcW},
      {'l', 0x7F},
      {'m', 0xFF},
      {CAN, GotCancel},
      {LinkTimeout, LinkTimeout},
      {LinkNoCarrier, LinkNoCarrier},
      {0x40, 0x00},
      {0x5F, 0x1F},
      {0xC0, 0x80},
      {0xDF, 0x9F},
      {'n', LinkError},
      {0x20, LinkError},
      {0x60, LinkError},
      {0xFF, LinkError},
      {0x3F, LinkError},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeEscape(c.in), c.out) << c.in;
  // Pins the numeric values of the special return codes so they cannot be confused with decoded
  // byte values 0 to 255.
  EXPECT_EQ(GotCrcE, 360);
  EXPECT_EQ(GotCrcW, 363);
  EXPECT_EQ(GotCancel, 272);
}

TEST(WireRules, HexDigitsAreLowerCaseOnly) {
  for (char c : std::string_view("0123456789abcdef"))
    EXPECT_EQ(HexDigitValue(c), static_cast<int>(kHexDigits.find(c)));
  // Upper-case letters and the neighbours of the digit and letter ranges must all be rejected.
  for (char c : std::string_view("ABCDEFg:/`WXZ_G ")) EXPECT_EQ(HexDigitValue(c), LinkError) << c;
}

TEST(WireRules, HeaderTrailersAndPauses) {
  for (int type = 0; type <= ZCOMMAND; ++type) {
    const auto t = static_cast<std::uint8_t>(type);
    // Over all types up to ZCOMMAND, only ZACK and ZFIN omit XON, and only ZDATA skips the binary
    // pause.
    EXPECT_EQ(HexHeaderSendsXon(t), type != ZACK && type != ZFIN) << type;
    EXPECT_EQ(BinHeaderPauses(t), type != ZDATA) << type;
  }
}

}  // namespace
}  // namespace mx::protocol

/*
 * Pushes 1000 bytes one way between the two null-modem drivers and checks they all arrive in
 * order. The sender waits on ComTxReady before each ComPutByte, and the reader polls ComByteReady,
 * idling its own platform whenever the ring is empty.
 */
#include <gtest/gtest.h>

#include "support/null_modem_fixture.h"

namespace mx::test {
namespace {

TEST(ComPair, BytesCrossBothWays) {
  NullModemPair pair;
  ASSERT_EQ(pair.handle(0), 1);
  ASSERT_EQ(pair.handle(1), 1);
  std::vector<std::uint8_t> got;
  pair.RunBoth(
      [&] {
        for (int i = 0; i < 1000; ++i) {
          while (!pair.com(0).ComTxReady(1)) pair.platform(0).Idle();
          pair.com(0).ComPutByte(1, static_cast<std::uint8_t>(i));
        }
      },
      [&] {
        while (got.size() < 1000) {
          if (pair.com(1).ComByteReady(1)) {
            got.push_back(pair.com(1).ComGetByte(1));
          } else {
            pair.platform(1).Idle();
          }
        }
      });
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], static_cast<std::uint8_t>(i));
}

}  // namespace
}  // namespace mx::test

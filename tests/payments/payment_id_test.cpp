/*
 * Checks that payment identifiers are version 4 UUID text, first from fixed bytes with known
 * results, then from a thousand fresh ones.
 */
#include "payments/payment_id.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace vemra::payments {
namespace {

TEST(PaymentId, SetsVersionAndVariantBitsAndKeepsTheRest) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  EXPECT_EQ(payment_id_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(payment_id_text(zeros), "00000000-0000-4000-8000-000000000000");
  std::array<std::uint8_t, 16> counting;
  // 17 is 0x11, so byte i repeats its own hex digit: byte 6 turns from 0x66 into 0x46, while byte
  // 8, 0x88, already starts with bits 10 and stays.
  for (std::uint8_t i = 0; i < 16; ++i) counting[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(payment_id_text(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(PaymentId, FreshIdentifiersAreCanonicalAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = new_payment_id();
    ASSERT_TRUE(id.ok()) << id.error().message;
    EXPECT_THAT(*id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace vemra::payments

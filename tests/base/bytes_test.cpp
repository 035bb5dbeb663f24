/*
 * Checks ByteView reads: little- and big-endian integers at offsets inside a view, a zero result
 * for any read that would run past the end or wrap its offset, and Sub views that are cut at the
 * view's end and add their start to the base offset, so positions read from a sub-view still count
 * from the start of the whole data.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <array>

namespace solvane {
namespace {

TEST(ByteView, ReadsLittleAndBigEndianInsideTheView) {
  const std::array<u8, 8> raw{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const ByteView v(raw.data(), raw.size(), 4096);
  EXPECT_EQ(v.U8(0), 0x01);
  EXPECT_EQ(v.U16(0), 0x0201);
  EXPECT_EQ(v.U32(1), 0x05040302u);
  // U48 at offset 2 takes the six bytes 0x03..0x08, least significant first, so the top two bytes
  // of the u64 stay zero.
  EXPECT_EQ(v.U48(2), 0x080706050403ull);
  EXPECT_EQ(v.U64(0), 0x0807060504030201ull);
  EXPECT_EQ(v.BE16(0), 0x0102);
  EXPECT_EQ(v.BE32(4), 0x05060708u);
  EXPECT_EQ(v.baseOffset(), 4096u);
}

TEST(ByteView, ReadsPastTheEndGiveZeroNotMemory) {
  const std::array<u8, 6> raw{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const ByteView v(raw.data(), raw.size());
  EXPECT_EQ(v.U8(6), 0);
  EXPECT_EQ(v.U16(5), 0);
  EXPECT_EQ(v.U32(3), 0u);
  EXPECT_EQ(v.U64(0), 0u);
  EXPECT_EQ(v.U32(SIZE_MAX - 1), 0u);  // offset + length would wrap
  EXPECT_FALSE(v.Has(SIZE_MAX, 2));
  EXPECT_FALSE(v.Equals(4, "abc"));
}

TEST(ByteView, SubIsCutAtTheEndAndKeepsItsPosition) {
  const std::array<u8, 10> raw{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const ByteView v(raw.data(), raw.size(), 100);
  // Sub(8, 16) asks for 16 bytes, but only 2 remain past offset 8, so the view holds 2 bytes and
  // its base offset is 100 + 8 = 108.
  const ByteView s = v.Sub(8, 16);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.U8(0), 8);
  EXPECT_EQ(s.baseOffset(), 108u);
  EXPECT_TRUE(v.Sub(10).empty());
  EXPECT_TRUE(v.Sub(SIZE_MAX, 4).empty());
}

}  // namespace
}  // namespace solvane

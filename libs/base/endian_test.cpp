#include "base/endian.hpp"

#include <gtest/gtest.h>

#include <array>

namespace moltravine::base {
namespace {

// The words read from bytes 1.. of 00 01 02 ... 0f, an address no word is aligned to.
TEST(Endian, LoadsAtUnalignedAddresses) {
  std::array<std::uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const std::uint8_t* p = bytes.data() + 1;
  EXPECT_EQ(load_le16(p), 0x0201u);
  EXPECT_EQ(load_be16(p), 0x0102u);
  EXPECT_EQ(load_le24(p), 0x030201u);
  EXPECT_EQ(load_le32(p), 0x04030201u);
  EXPECT_EQ(load_be32(p), 0x01020304u);
  EXPECT_EQ(load_le64(p), 0x0807060504030201u);
  EXPECT_EQ(load_be64(p), 0x0102030405060708u);
}

TEST(Endian, StoresAndAppends) {
  std::array<std::uint8_t, 9> out{};
  store_le64(out.data() + 1, 0x0807060504030201u);
  EXPECT_EQ(out, (std::array<std::uint8_t, 9>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  store_be64(out.data() + 1, 0x0102030405060708u);
  EXPECT_EQ(out, (std::array<std::uint8_t, 9>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  store_be32(out.data(), 0xA1B2C3D4u);
  store_le32(out.data() + 4, 0xA1B2C3D4u);
  EXPECT_EQ(out, (std::array<std::uint8_t, 9>{0xA1, 0xB2, 0xC3, 0xD4, 0xD4, 0xC3, 0xB2, 0xA1, 8}));
  store_be16(out.data(), 0x1234);
  store_le16(out.data() + 2, 0x1234);
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[1], 0x34);
  EXPECT_EQ(out[2], 0x34);
  EXPECT_EQ(out[3], 0x12);

  std::vector<std::uint8_t> appended = {0xEE};
  append_le16(appended, 0x0201);
  append_le32(appended, 0x06050403u);
  append_le64(appended, 0x0E0D0C0B0A090807u);
  EXPECT_EQ(appended, (std::vector<std::uint8_t>{0xEE, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));

  std::vector<std::uint8_t> big = {0xEE};
  append_be16(big, 0x0102);
  append_be24(big, 0xFF030405u);  // the high byte is not written
  append_be32(big, 0x06070809u);
  append_be64(big, 0x0A0B0C0D0E0F1011u);
  EXPECT_EQ(big, (std::vector<std::uint8_t>{0xEE, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
  EXPECT_EQ(load_be24(big.data() + 3), 0x030405u);
}

}  // namespace
}  // namespace moltravine::base

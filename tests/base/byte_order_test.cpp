// Numbers of both byte orders, and a reader that refuses to read past its end.

#include "base/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace nijiori {
namespace {

// Distinct ascending bytes make each expected number show which bytes were read and in what order,
// by the free functions, by ByteReader's advancing reads, which throw Truncated, and by its reads
// at an offset, which return no value.
constexpr std::array<uint8_t, 8> BYTES = { 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08 };

TEST(ByteOrder, BothOrdersOfEachWidth)
{
    EXPECT_EQ(read_be16(BYTES.data()), 0x0102);
    EXPECT_EQ(read_le16(BYTES.data()), 0x0201);
    EXPECT_EQ(read_be32(BYTES.data()), 0x01020304u);
    EXPECT_EQ(read_le32(BYTES.data()), 0x04030201u);
    EXPECT_EQ(read_be64(BYTES.data()), 0x0102030405060708u);
    EXPECT_EQ(read_le64(BYTES.data()), 0x0807060504030201u);
}

TEST(ByteReader, ReadsInOrderAndRefusesToReadPastTheEnd)
{
    ByteReader reader(BYTES, ByteOrder::Big);
    EXPECT_EQ(reader.read_u8(), 0x01);
    EXPECT_EQ(reader.read_u16(), 0x0203);
    reader.set_order(ByteOrder::Little);
    // Three bytes are taken by now, and the new order applies from here on: 04 05 06 07 reads as
    // 0x07060504.
    EXPECT_EQ(reader.read_u32(), 0x07060504u);
    EXPECT_EQ(reader.remaining(), 1u);
    EXPECT_FALSE(reader.has(2));
    EXPECT_THROW(reader.read_u16(), Truncated);
    // A refused read takes nothing: the byte left is still there.
    EXPECT_EQ(reader.read_u8(), 0x08);
    EXPECT_THROW(reader.read_u8(), Truncated);
    EXPECT_THROW(reader.seek(9), Truncated);
    // The end itself is a valid position, with nothing remaining; one byte further is not.
    reader.seek(8);
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(ByteReader, ReadsAtAnOffsetAnswerNothingPastTheEnd)
{
    ByteReader const reader(BYTES, ByteOrder::Little);
    EXPECT_EQ(reader.u32_at(4), 0x08070605u);
    EXPECT_EQ(reader.u32_at(5), std::nullopt);
    EXPECT_EQ(reader.u64_at(0), 0x0807060504030201u);
    // Adding the width of 2 to this offset would wrap round to 1, which looks as if it were inside
    // the data.
    EXPECT_EQ(reader.u16_at(size_t(-1)), std::nullopt); // no wrap-around
    EXPECT_EQ(reader.u8_at(8), std::nullopt);
    EXPECT_TRUE(reader.bytes_at(8, 0).has_value());
    EXPECT_FALSE(reader.bytes_at(7, 2).has_value());
    EXPECT_EQ(std::string(Truncated().what()), "truncated file");
}

}
}

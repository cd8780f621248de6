/*
 * Checks how 16-bit and 32-bit values are stored as big-endian words, and how text is read from
 * fixed eight-byte name fields. Values go in through set, are copied out as raw bytes to check
 * their order, then come back through get. The byte swaps must also undo themselves.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "save/records.h"

namespace kaldoc {
namespace {

TEST(Endian, ExchangesTheTwoBytes)
{
    EXPECT_EQ(endian(0x0001), 0x0100);
    EXPECT_EQ(endian(0x1234), 0x3412);
    EXPECT_EQ(endian(0xFFFF), 0xFFFF);
    // The counter is wider than 16 bits so that it can reach 0x10000 and end the loop.
    for (unsigned v = 0; v <= 0xFFFF; ++v)
        ASSERT_EQ(endian(endian(static_cast<std::uint16_t>(v))), v);
}

TEST(Word, StoresMostSignificantByteFirst)
{
    struct {
        std::uint16_t value;
        unsigned char first, second;
    } const cases[] = {{19, 0x00, 0x13}, {999, 0x03, 0xE7}, {0x8000, 0x80, 0x00}, {1, 0x00, 0x01}};
    for (const auto& c : cases) {
        word w{};
        w.set(c.value);
        unsigned char bytes[2];
        // A round trip through get alone would still pass if both directions left out the swap;
        // the raw bytes show it.
        std::memcpy(bytes, &w, sizeof bytes);
        EXPECT_EQ(bytes[0], c.first) << c.value;
        EXPECT_EQ(bytes[1], c.second) << c.value;
        EXPECT_EQ(w.get(), c.value);
    }
}

TEST(LongWord, StoresMostSignificantByteFirst)
{
    struct {
        std::uint32_t value;
        unsigned char bytes[4];
    } const cases[] = {{880, {0x00, 0x00, 0x03, 0x70}},
                       {0xFFFFFFFDu, {0xFF, 0xFF, 0xFF, 0xFD}},
                       {0x12345678u, {0x12, 0x34, 0x56, 0x78}},
                       {0x80000001u, {0x80, 0x00, 0x00, 0x01}}};
    for (const auto& c : cases) {
        long_word w{};
        w.set(c.value);
        unsigned char bytes[4];
        std::memcpy(bytes, &w, sizeof bytes);
        EXPECT_EQ(std::memcmp(bytes, c.bytes, 4), 0) << c.value;
        EXPECT_EQ(w.get(), c.value);
        EXPECT_EQ(endian32(endian32(c.value)), c.value);
    }
}

TEST(NameText, EndsAtTheFirstZeroByteOrTheField)
{
    const char full[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    // The bytes after the zero are filled so that reading past it would show.
    const char short_name[8] = {'B', 'O', 'B', '\0', 'X', 'Y', 'Z', 'W'};
    const char empty[8] = {};
    EXPECT_EQ(name_text(full), "ABCDEFGH");
    EXPECT_EQ(name_text(short_name), "BOB");
    EXPECT_EQ(name_text(empty), "");
}

} // namespace
} // namespace kaldoc

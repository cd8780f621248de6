// Byte order as a type: the numbers of the Amiga files, of its disks and of
// this program's own journals are stored most significant byte first; these
// types hold the stored bytes and are the only way to the numbers.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

namespace kaldoc {

// Moves a 16-bit number between host order and the most-significant-first
// order of the Amiga files. On a little-endian host it exchanges the two
// bytes; it is its own inverse either way.
constexpr std::uint16_t endian(std::uint16_t v)
{
    if constexpr (std::endian::native == std::endian::big)
        return v;
    return static_cast<std::uint16_t>((v << 8) | (v >> 8));
}

// A 16-bit number as the Amiga stores it. `stored` holds the file's bytes;
// get() and set() are the only ways to the number.
struct word {
    std::uint16_t stored;

    [[nodiscard]] constexpr std::uint16_t get() const { return endian(stored); }
    constexpr void set(std::uint16_t v) { stored = endian(v); }
};

// The same for a 32-bit number, as the Amiga disk blocks store them.
constexpr std::uint32_t endian32(std::uint32_t v)
{
    if constexpr (std::endian::native == std::endian::big)
        return v;
    return (v << 24) | ((v << 8) & 0x00FF0000u) | ((v >> 8) & 0x0000FF00u) | (v >> 24);
}

struct long_word {
    std::uint32_t stored;

    [[nodiscard]] constexpr std::uint32_t get() const { return endian32(stored); }
    constexpr void set(std::uint32_t v) { stored = endian32(v); }
};

// A 64-bit number most significant byte first, as the other numbers here:
// the offsets and sizes of the rollback journal, whatever the host.
constexpr std::uint64_t endian64(std::uint64_t v)
{
    if constexpr (std::endian::native == std::endian::big)
        return v;
    return (static_cast<std::uint64_t>(endian32(static_cast<std::uint32_t>(v))) << 32) |
           endian32(static_cast<std::uint32_t>(v >> 32));
}

struct quad_word {
    std::uint64_t stored;

    [[nodiscard]] constexpr std::uint64_t get() const { return endian64(stored); }
    constexpr void set(std::uint64_t v) { stored = endian64(v); }
};

static_assert(sizeof(quad_word) == 8 && std::is_trivially_copyable_v<quad_word>);

// The numbers of FAT volumes and PC partition tables are stored least
// significant byte first, often at odd offsets: kept as bytes, so that the
// records holding them have no padding and any alignment.
struct le_word {
    std::uint8_t stored[2];

    [[nodiscard]] constexpr std::uint16_t get() const
    {
        return static_cast<std::uint16_t>(stored[0] | (stored[1] << 8));
    }
    constexpr void set(std::uint16_t v)
    {
        stored[0] = static_cast<std::uint8_t>(v);
        stored[1] = static_cast<std::uint8_t>(v >> 8);
    }
};

struct le_long {
    std::uint8_t stored[4];

    [[nodiscard]] constexpr std::uint32_t get() const
    {
        return std::uint32_t{stored[0]} | std::uint32_t{stored[1]} << 8 | std::uint32_t{stored[2]} << 16 |
               std::uint32_t{stored[3]} << 24;
    }
    constexpr void set(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            stored[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
};

static_assert(sizeof(le_word) == 2 && alignof(le_word) == 1 && std::is_trivially_copyable_v<le_word>);
static_assert(sizeof(le_long) == 4 && alignof(le_long) == 1 && std::is_trivially_copyable_v<le_long>);

} // namespace kaldoc

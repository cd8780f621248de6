// Shared by the fuzz targets: a broken invariant aborts with a message, so
// that libFuzzer keeps the input as a crash and the replay driver fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace kaldoc::fuzz {

inline void require(bool ok, const char* what, std::size_t at = 0)
{
    if (ok)
        return;
    // Nothing is left to do if stderr fails too: the abort still reports.
    (void)std::fprintf(stderr, "invariant broken: %s (at %zu)\n", what, at);
    std::abort();
}

// A record from the fuzz input, starting at byte `from`: the bytes there are,
// zeros where the input ends early.
template <class Record>
Record load(const std::uint8_t* data, std::size_t size, std::size_t from = 0)
{
    static_assert(std::is_trivially_copyable_v<Record>);
    Record record{};
    if (size > from)
        std::memcpy(&record, data + from, size - from < sizeof record ? size - from : sizeof record);
    return record;
}

template <class Record>
bool same(const Record& a, const Record& b)
{
    static_assert(std::is_trivially_copyable_v<Record>);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Fills a record with a byte pattern, to show which output bytes a
// conversion leaves unset.
template <class Record>
void poison(Record& record, unsigned char fill)
{
    static_assert(std::is_trivially_copyable_v<Record>);
    std::memset(&record, fill, sizeof record);
}

// True when every byte after the first zero byte of the field is zero too.
inline bool zero_filled(const void* field, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(field);
    std::size_t i = 0;
    while (i < size && bytes[i] != 0)
        ++i;
    for (; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

} // namespace kaldoc::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

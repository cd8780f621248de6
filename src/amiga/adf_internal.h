// What the parts of the floppy image share: the small readers and the
// message texts, and the typed block access.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "amiga/adf.h"

namespace kaldoc::adf {

inline std::uint32_t long_at(const std::byte* p)
{
    long_word w{};
    std::memcpy(&w, p, sizeof w);
    return w.get();
}

inline std::string number(std::uint64_t n)
{
    return std::to_string(n);
}

// The folder part of a path inside the image, as messages name it.
inline std::string folder_of(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string("root folder") : std::string(path.substr(0, slash));
}

inline std::string joined(std::string_view folder, std::string_view name)
{
    std::string p(folder);
    if (!p.empty())
        p += '/';
    p += name;
    return p;
}

inline std::string disagrees(const Entry& e)
{
    return e.path + ": file size " + number(e.size) + " disagrees with its blocks";
}

template <class Block>
Block Image::block(std::uint32_t n) const
{
    static_assert(std::is_trivially_copyable_v<Block> && sizeof(Block) == block_size);
    Block b{};
    std::memcpy(&b, bytes_.data() + std::size_t{n} * block_size, sizeof b);
    return b;
}

template <class Block>
void Image::put(std::uint32_t n, Block b)
{
    static_assert(std::is_trivially_copyable_v<Block> && sizeof(Block) == block_size);
    touch(n);
    std::memcpy(bytes_.data() + std::size_t{n} * block_size, &b, sizeof b);
}

} // namespace kaldoc::adf

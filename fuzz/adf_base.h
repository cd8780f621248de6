// The image the adf_read target damages, shared with the seed generator:
// one per mode byte, with the save set's kinds of file, a hash chain, a
// Latin-1 name, a folder and an empty file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "adf_make.h"

namespace kaldoc::fuzz {

struct AdfFile {
    const char* folder;
    const char* name;
    std::size_t size;
};

inline constexpr AdfFile adf_files[] = {{"", "PHIL_02", 212992}, {"", "PHIL_03", 2048}, {"DATA", "PHIL_10", 2048},
                                        {"", "file_1a", 700},    {"", "file_24", 1000}, {"", "caf\xe9", 100},
                                        {"", "EMPTY", 0}};

// Modes 0..11: DOS\0..DOS\5 on a DD disk, then on an HD disk.
inline adf::Builder adf_base(std::uint8_t mode)
{
    mode %= 12;
    adf::Builder b(mode < 6 ? adf::Density::dd : adf::Density::hd, mode % 6, adf::date_of(1766448000));
    std::string why;
    (void)b.folder("DATA", why);
    for (const AdfFile& f : adf_files) {
        std::vector<std::byte> data(f.size);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::byte>(i * 7 + i / 512 + f.size);
        (void)b.file(f.folder, f.name, data, why);
    }
    return b;
}

} // namespace kaldoc::fuzz

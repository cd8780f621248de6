// A builder image with blocks overwritten by the input: every look-up, read,
// rewrite and check ends with bytes or a reason, a checked image reads
// whole, and no rewrite touches the boot block. Input: a mode byte (see
// adf_base.h), then patches, each a block number (2 bytes), an offset in
// the block (2 bytes), a length byte and that many bytes.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "amiga/adf.h"
#include "adf_base.h"
#include "check.h"

using namespace kaldoc;
using kaldoc::fuzz::require;

namespace {

const std::vector<std::byte>& base(std::uint8_t mode)
{
    static std::array<std::vector<std::byte>, 12> images;
    auto& image = images[mode % 12];
    if (image.empty())
        image = fuzz::adf_base(mode).image();
    return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::vector<std::byte> bytes = base(data[0]);
    const std::size_t blocks = bytes.size() / adf::block_size;
    for (std::size_t at = 1; at + 5 <= size;) {
        const std::size_t block = (std::size_t{data[at]} << 8 | data[at + 1]) % blocks;
        const std::size_t offset = (std::size_t{data[at + 2]} << 8 | data[at + 3]) % adf::block_size;
        const auto length = std::min<std::size_t>({data[at + 4], size - at - 5, adf::block_size - offset});
        std::memcpy(bytes.data() + block * adf::block_size + offset, data + at + 5, length);
        at += 5 + length;
    }

    adf::Image image;
    std::string why;
    if (!image.load(bytes, why)) {
        require(!why.empty(), "a refused image has a reason");
        return 0;
    }
    const std::vector<std::byte> boot(image.bytes().begin(), image.bytes().begin() + 2 * adf::block_size);
    const bool sound = image.check(why);
    require(sound || !why.empty(), "a failed check has a reason");
    for (const auto& f : fuzz::adf_files) {
        adf::Entry e;
        if (!image.find(f.folder, f.name, e, why)) {
            require(!why.empty(), "a failed look-up has a reason");
            continue;
        }
        require(image.size(e) <= image.bytes().size(), "no file larger than its disk");
        std::vector<std::byte> whole(image.size(e));
        const bool read = image.read(e, 0, whole, why);
        require(read || !sound, "a checked image reads every file it finds");
        if (!read) {
            require(!why.empty(), "a failed read has a reason");
            continue;
        }
        // A part read alone is the same bytes as in the whole.
        const std::size_t from = whole.size() / 3;
        std::vector<std::byte> part(whole.size() - from - whole.size() / 5);
        require(image.read(e, from, part, why), "a part of a readable file reads");
        require(std::equal(part.begin(), part.end(), whole.begin() + static_cast<std::ptrdiff_t>(from)),
                "a part read alone matches the whole");
        if (!image.rewrite(e, whole, adf::date_of(1766448000 + 86400), why)) {
            require(!why.empty() && !sound, "a checked image takes a rewrite of a file");
            continue;
        }
        std::vector<std::byte> again(whole.size());
        require(image.read(e, 0, again, why) && again == whole, "a rewrite keeps the content");
    }
    if (sound)
        require(image.check(why), "rewrites keep a checked image sound");
    require(std::equal(boot.begin(), boot.end(), image.bytes().begin()), "no rewrite touches the boot block");
    return 0;
}

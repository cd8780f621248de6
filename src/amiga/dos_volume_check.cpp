// The hard-disk volume's check after a write: the root, every written file
// read again, and the bitmap.
#include <algorithm>
#include <cstring>
#include <utility>

#include "amiga/dos_volume_internal.h"

namespace kaldoc::amiga::dos {

bool DosVolume::check(std::string& why)
{
    Block r;
    const std::string root = "root block " + number(root_);
    if (!block(root_, r, root, why) || !sums(r) || get(r, 0) != t_header || get(r, bsize_ - 4) != st_root) {
        why = root + " is damaged";
        return false;
    }
    std::vector<std::uint64_t> used;
    for (const Entry& w : written_) {
        Entry e;
        bool missing = false;
        if (!entry(w.folder, w.name, e, missing, why))
            return false;
        std::uint64_t cache = 0;
        std::size_t at = 0;
        if (!verify(e, &used, cache, at, why))
            return false;
    }
    return bitmap(r, used, why);
}

// The bitmap blocks' checksums, and where the bitmap is flagged valid,
// the blocks in `used` marked in use.
bool DosVolume::bitmap(const Block& root, std::vector<std::uint64_t> used, std::string& why)
{
    const std::string name = "root block " + number(root_);
    const std::uint64_t bits = std::uint64_t{bsize_ / 4 - 1} * 32;
    const std::uint64_t pages = (layout_.blocks - layout_.reserved + bits - 1) / bits;
    const bool valid = get(root, bsize_ - 200) == bitmap_valid;
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    std::uint64_t extension = get(root, bsize_ - 96);
    Block x;
    std::size_t slot = 0;    // in the root, then in an extension block
    bool in_root = true;
    auto u = used.begin();
    for (std::uint64_t i = 0; i < pages; ++i, ++slot) {
        if (in_root && slot == bitmap_in_root) {
            in_root = false;
            slot = bsize_ / 4 - 1; // read the first extension block below
        }
        if (!in_root && slot == bsize_ / 4 - 1) {
            if (!inside(extension) || !block(extension, x, name, why)) {
                why = "bitmap extension block " + number(extension) + " is damaged";
                return false;
            }
            extension = get(x, bsize_ - 4);
            slot = 0;
        }
        const std::uint64_t n = in_root ? get(root, bsize_ - 196 + 4 * slot) : get(x, 4 * slot);
        if (n == 0) {
            why = name + " names no bitmap block";
            return false;
        }
        Block b;
        if (!inside(n) || !block(n, b, name, why) || !sums(b)) {
            why = "bitmap block " + number(n) + " is damaged";
            return false;
        }
        // The used blocks this page covers.
        for (; valid && u != used.end() && (*u - layout_.reserved) / bits == i; ++u) {
            const std::uint64_t bit = (*u - layout_.reserved) % bits;
            if ((get(b, 4 + 4 * (bit / 32)) >> (bit % 32) & 1U) != 0) {
                why = "bitmap marks block " + number(*u) + " free, but it is in use";
                return false;
            }
        }
    }
    return true;
}

} // namespace kaldoc::amiga::dos

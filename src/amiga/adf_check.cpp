// The whole-image check: every folder, cache and file block reached once.
#include <algorithm>
#include <utility>

#include "amiga/adf.h"
#include "amiga/adf_internal.h"

namespace kaldoc::adf {

// The folder's cache chain, and one record in it for each entry, no other.
bool Image::check_cache(std::uint32_t dir, const std::string& path, std::vector<std::uint32_t> entries,
                        std::vector<bool>& seen, std::string& why) const
{
    // The folder is accepted only if the cache's header numbers and the folder's entries are equal
    // as multisets.
    std::vector<std::uint32_t> records;
    // Returning true for every record takes cache_chain to the end of the chain; a false would end
    // the walk early, and still as a success.
    const Record collect = [&](std::uint32_t, std::size_t, std::uint32_t header) {
        records.push_back(header);
        return true;
    };
    if (!cache_chain(dir, path, seen, collect, why))
        return false;
    // Cache records may stand in another order than the hash chains, so both lists are sorted
    // first. A record listed twice makes the lists differ just as a missing one does.
    std::sort(entries.begin(), entries.end());
    std::sort(records.begin(), records.end());
    if (records != entries) {
        why = path + ": the directory cache disagrees with the folder";
        return false;
    }
    return true;
}

// Every data and extension block of a file, each reached once in the image.
bool Image::check_file(const Entry& e, std::vector<bool>& seen, std::string& why) const
{
    // An empty file has no last block: size - 1 would wrap round. Otherwise the last index is
    // rounded down, so 1000 bytes at a payload of 488 give 999 / 488 = 2, three blocks.
    if (e.size != 0) {
        const Visit mark = [&](std::uint64_t index, std::uint32_t d, std::string& w) {
            // This comes before data_block so that a shared block is reported as shared, whatever
            // its content.
            if (seen[d]) {
                w = e.path + ": block " + number(d) + " is used twice";
                return false;
            }
            seen[d] = true;
            return data_block(e, index, d, w);
        };
        if (!walk(e, 0, (e.size - 1) / payload(), mark, why))
            return false;
    }
    // The walk checked the extension chain to its end.
    for (std::uint32_t x = block<FileHeader>(e.header).extension.get(); x != 0;
         x = block<ExtensionBlock>(x).extension.get()) {
        // The set also holds headers, data blocks and bitmap pages met so far, so an extension
        // block doubling as one of these fails here too. Marking each block also ends the loop if
        // the chain turns back on itself.
        if (seen[x]) {
            why = e.path + ": block " + number(x) + " is used twice";
            return false;
        }
        seen[x] = true;
    }
    return true;
}

bool Image::check_entry(std::uint32_t dir, std::size_t slot, std::uint32_t n, const std::string& path,
                        std::vector<bool>& seen, std::vector<std::pair<std::uint32_t, std::string>>& todo,
                        std::string& why) const
{
    const auto h = block<FileHeader>(n);
    // The length byte comes from the disk, so it is cut to name_max. The view points into `h`,
    // which must stay alive while `name` is used.
    const std::string_view name(h.name, std::min<std::size_t>(h.name_length, name_max));
    std::string inner = joined(path, name);
    // A lookup searches only the chain its name hashes to, so an entry hanging in another slot
    // could not be found by name.
    if (name.empty() || hash_name(name, international()) != slot) {
        why = inner + ": block " + number(n) + " is in the wrong hash chain";
        return false;
    }
    const std::uint32_t type = h.secondary_type.get();
    if (type == sub_file) {
        Entry e;
        return entry_of(n, dir, std::move(inner), e, why) && check_file(e, seen, why);
    }
    if (type == sub_dir) {
        if (h.parent.get() != dir) {
            why = inner + ": block " + number(n) + " has the wrong parent";
            return false;
        }
        todo.emplace_back(n, std::move(inner));
        return true;
    }
    // A link passes on its type alone: its target is not followed here, and its header block is
    // the only one counted as used.
    if (type != sub_file_link && type != sub_dir_link && type != sub_soft_link) {
        why = inner + ": block " + number(n) + " is neither a file nor a folder";
        return false;
    }
    return true;
}

// Walks all hash chains of one folder. `dir` must have been verified already: check does that for
// the root, and the parent folder's pass does it for the others.
bool Image::check_directory(std::uint32_t dir, const std::string& path, std::vector<bool>& seen,
                            std::vector<std::pair<std::uint32_t, std::string>>& todo, std::string& why) const
{
    const auto table = block<DirectoryBlock>(dir);
    // Only messages use this text. check_entry gets the bare path, or names in the root would
    // start with "root folder/".
    const std::string shown = path.empty() ? std::string("root folder") : path;
    std::vector<std::uint32_t> entries;
    for (std::size_t slot = 0; slot < table_entries; ++slot) {
        for (std::uint32_t n = table.hash_table[slot].get(); n != 0; n = block<FileHeader>(n).hash_chain.get()) {
            // The range test goes first because indexing `seen` is unchecked. As the set covers
            // the whole image, a header linked from two folders also ends here.
            if (inside(n) && seen[n]) {
                why = shown + ": hash chain loops";
                return false;
            }
            if (!header_block(n, shown, why))
                return false;
            seen[n] = true;
            entries.push_back(n);
            if (!check_entry(dir, slot, n, path, seen, todo, why))
                return false;
        }
    }
    // The cache is compared only after the last slot, when `entries` is complete.
    if ((flags_ & flag_dircache) != 0)
        return check_cache(dir, shown, std::move(entries), seen, why);
    return true;
}

// Works in a fixed order: root block, bitmap blocks, folder tree, and last the bitmap's content.
// The first three fill `seen`, and the final comparison is right only once every used block is
// marked there.
bool Image::check(std::string& why) const
{
    if (bytes_.empty()) {
        why = "no image loaded";
        return false;
    }
    // The boot block is never written, and its checksum only decides whether
    // the disk boots: distribution disks with a wrong one mount and write.
    const auto top = block<RootBlock>(root_);
    if (!sums(root_) || top.type.get() != type_header || top.secondary_type.get() != sub_root) {
        why = "root block " + number(root_) + " is damaged";
        return false;
    }
    if (top.bitmap_extension.get() != 0) {
        why = "root block " + number(root_) + " has a bitmap extension, which no floppy has";
        return false;
    }
    std::vector<bool> seen(blocks_);
    seen[root_] = true;
    // Only the pointers the disk's size needs count, as AmigaDOS reads them;
    // the rest may be stale, even name other blocks.
    const std::uint32_t pages = (blocks_ - 2 + bitmap_bits - 1) / bitmap_bits;
    // The first two blocks have no bit, and the division rounds up: 1760 blocks with 4064 bits to
    // a page give (1758 + 4063) / 4064 = 1 page.
    for (std::uint32_t i = 0; i < pages; ++i) {
        const std::uint32_t n = top.bitmap_pages[i].get();
        if (n == 0) {
            why = "root block " + number(root_) + " names no bitmap block";
            return false;
        }
        bool good = inside(n) && !seen[n];
        if (good) {
            // A bitmap block keeps its checksum in its first long, so the sum is compared with
            // that long. The range test above must hold before this span is formed.
            const std::span<const std::byte, block_size> b(bytes_.data() + std::size_t{n} * block_size, block_size);
            good = block_checksum(b, 0) == long_at(b.data());
        }
        if (!good) {
            why = "bitmap block " + number(n) + " is damaged";
            return false;
        }
        seen[n] = true;
    }
    std::vector<std::pair<std::uint32_t, std::string>> todo{{root_, ""}};
    while (!todo.empty()) {
        const std::uint32_t dir = todo.back().first;
        const std::string path = std::move(todo.back().second);
        todo.pop_back();
        if (!check_directory(dir, path, seen, todo, why))
            return false;
    }
    // A bitmap flagged invalid is rebuilt by AmigaDOS when the disk is next
    // mounted: nothing to hold it to.
    if (top.bitmap_flag.get() != bitmap_valid)
        return true;
    for (std::uint32_t n = 2; n < blocks_; ++n) {
        const std::uint32_t bit = n - 2;
        const std::uint32_t page = top.bitmap_pages[bit / bitmap_bits].get();
        // The 4 skips the checksum. Block 100 has bit 98, which lies in long 98 / 32 = 3, at byte
        // 4 + 12 = 16 of the page, as bit 98 % 32 = 2. A set bit means free.
        const std::size_t word_at = static_cast<std::size_t>(page) * block_size + 4 + static_cast<std::size_t>(bit % bitmap_bits / 32) * 4;
        const bool marked_free = (long_at(bytes_.data() + word_at) >> (bit % 32) & 1U) != 0;
        if (seen[n] && marked_free) {
            why = "bitmap marks block " + number(n) + " free, but it is in use";
            return false;
        }
        // Lost space is refused as well as a used block marked free: the bitmap must match in both
        // directions.
        if (!seen[n] && !marked_free) {
            why = "bitmap marks block " + number(n) + " in use, but nothing uses it";
            return false;
        }
    }
    return true;
}

} // namespace kaldoc::adf

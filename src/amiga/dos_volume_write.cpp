// The hard-disk volume's writing: a file rewritten in place, its blocks,
// header, root and folder cache record, each checked before any changes.
#include <algorithm>
#include <cstring>
#include <utility>

#include "amiga/dos_volume_internal.h"

namespace kaldoc::amiga::dos {

// Works as a gate followed by staged edits. Lookup, length, protection bits and verify() come
// first, then data blocks, header, root and cache record are edited as copies and handed to
// change(). Nothing is written to the device here; the new blocks wait in changed_, where
// changes() picks them up.
bool DosVolume::write(std::string_view folder, std::string_view name, std::span<const std::byte> data,
                      std::int64_t when, std::string& why)
{
    Entry e;
    bool missing = false;
    if (!entry(folder, name, e, missing, why))
        return false;
    if (data.size() != e.size) {
        // Blocks are not allocated in an image: a file keeps its length.
        why = e.path + ": is " + number(e.size) + " bytes in the image and would have to be " +
              number(data.size()) + "; a file inside an image keeps its length";
        return false;
    }
    Block head;
    if (!header_block(e.header, e.path, head, why))
        return false;
    // The protection bits lie 192 bytes before the header's end.
    if ((get(head, bsize_ - 192) & adf::protect_no_write) != 0) {
        why = e.path + ": write-protected in the image";
        return false;
    }
    // Filled by verify(): the folder's cache block holding this file's record, and the record's
    // offset in it. A cache of 0 means the folder keeps none, and then `at` has no meaning.
    std::uint64_t cache = 0;
    std::size_t at = 0;
    // Everything is checked before the first block changes.
    if (!verify(e, nullptr, cache, at, why))
        return false;
    const adf::Date date = adf::date_of(when);
    // An empty file has no data blocks, and size - 1 below would wrap around.
    if (!data.empty()) {
        const std::size_t per = payload();
        const Visit put_data = [&](std::uint64_t index, std::uint64_t n, std::string& w) {
            // The block is fetched before it is overwritten, so the 24-byte header of a non-FFS
            // block and the bytes past the file's end in the last block stay as they were.
            Block d;
            if (!block(n, d, e.path, w))
                return false;
            // With 512-byte non-FFS blocks a block carries 488 bytes, so 1000 bytes end in index
            // 2: start 976, length 24.
            const std::size_t start = index * per;
            const std::size_t length = std::min(per, data.size() - start);
            std::memcpy(d.data() + (ffs_ ? 0 : 24), data.data() + start, length);
            // FFS data blocks are all payload and have no checksum to renew.
            if (!ffs_)
                seal(d, 20);
            change(n, std::move(d));
            return true;
        };
        if (!walk(e, 0, (data.size() - 1) / per, put_data, nullptr, why))
            return false;
    }
    Block h;
    if (!block(e.header, h, e.path, why))
        return false;
    // The date sits 60 bytes before the end with long names and 92 otherwise, offsets 452 and 420
    // in a 512-byte block. The checksum covers it, so seal() has to come after stamp().
    stamp(h, long_names_ ? bsize_ - 60 : bsize_ - 92, date);
    seal(h, 20);
    change(e.header, std::move(h));

    // The root gets the same date whichever folder holds the file.
    Block r;
    if (!block(root_, r, e.path, why))
        return false;
    stamp(r, bsize_ - 40, date);
    seal(r, 20);
    change(root_, std::move(r));

    if (cache != 0) {
        Block c;
        if (!block(cache, c, e.path, why))
            return false;
        adf::DirCacheRecord rec{};
        std::memcpy(&rec, c.data() + at, sizeof rec);
        // The cache record has only 16 bits for the days, so a later date is held at 65535 instead
        // of wrapping to an early one.
        rec.days.set(static_cast<std::uint16_t>(std::min<std::uint32_t>(date.days, 0xFFFF)));
        rec.minutes.set(static_cast<std::uint16_t>(date.minutes));
        rec.ticks.set(static_cast<std::uint16_t>(date.ticks));
        std::memcpy(c.data() + at, &rec, sizeof rec);
        seal(c, 20);
        change(cache, std::move(c));
    }
    // A file written twice is listed once, so check() reads it again only once.
    if (std::none_of(written_.begin(), written_.end(), [&](const Entry& k) { return k.header == e.header; }))
        written_.push_back(e);
    return true;
}

// Where in cache block `c` the record of `header` lies, `hit` false when
// none; false when the records run past the block.
bool DosVolume::record_in(const Block& c, std::uint64_t header, bool& hit, std::size_t& at) const
{
    // Records start after the block's 24-byte header; `pos` counts from there.
    const std::size_t room = bsize_ - 24;
    std::size_t pos = 0;
    for (std::uint32_t r = 0; r < get(c, 12); ++r) {
        adf::DirCacheRecord rec{};
        if (pos + sizeof rec + 1 > room)
            return false;
        std::memcpy(&rec, c.data() + 24 + pos, sizeof rec);
        std::size_t length = sizeof rec + rec.name_length; // then the comment's length byte
        // Strictly less than the room left, so that the comment's length byte read next is still
        // inside the block.
        if (length >= room - pos)
            return false;
        length += 1 + static_cast<std::uint8_t>(c[24 + pos + length]);
        // Records are padded to an even length: 37 bytes take up 38.
        length += length % 2;
        if (length > room - pos)
            return false;
        if (rec.header.get() == header) {
            hit = true;
            at = 24 + pos;
            return true;
        }
        pos += length;
    }
    // Finding nothing is no error, and `hit` is not touched, so the caller has to set it to false
    // first.
    return true;
}

// The folder's cache record of the file: its block and offset; `block`
// stays 0 when the folder keeps no cache.
bool DosVolume::cache_record(const Entry& e, std::uint64_t& found, std::size_t& at, std::vector<std::uint64_t>* used,
                             std::string& why)
{
    found = 0;
    const std::string folder = folder_of(e.path);
    Block d;
    if (e.parent != root_) {
        if (!header_block(e.parent, folder, d, why))
            return false;
    } else if (!block(root_, d, folder, why)) {
        return false;
    }
    const std::uint64_t first = get(d, bsize_ - 8);
    // Where DOS\4 or DOS\5 demands a cache, a zero link falls through: the loop does not run and
    // the file is reported missing from it.
    if (first == 0 && !cache_required())
        return true;
    Loop loop(first);
    for (std::uint64_t n = first; n != 0;) {
        if (!inside(n)) {
            why = folder + ": block number " + number(n) + " is outside the disk";
            return false;
        }
        Block c;
        if (!block(n, c, folder, why))
            return false;
        if (!sums(c)) {
            why = folder + ": block " + number(n) + " has a bad checksum";
            return false;
        }
        if (get(c, 0) != t_cache || get(c, 8) != e.parent) {
            why = folder + ": block " + number(n) + " is not a directory cache block of this folder";
            return false;
        }
        // Only the cache blocks up to the one with the record are collected, as the walk stops
        // there.
        if (used != nullptr)
            used->push_back(n);
        bool hit = false;
        if (!record_in(c, e.header, hit, at)) {
            why = folder + ": directory cache block " + number(n) + " is damaged";
            return false;
        }
        if (hit) {
            found = n;
            return true;
        }
        n = get(c, 16);
        if (n != 0 && !loop.next(n)) {
            why = folder + ": directory cache chain loops";
            return false;
        }
    }
    why = e.path + ": missing from its folder's directory cache";
    return false;
}

// Every block a rewrite of the file touches, as it is now.
bool DosVolume::verify(const Entry& e, std::vector<std::uint64_t>* used, std::uint64_t& cache, std::size_t& at,
                       std::string& why)
{
    // Runs before the size is looked at, so an empty file has its cache record found too.
    if (!cache_record(e, cache, at, used, why))
        return false;
    const Visit data = [&](std::uint64_t index, std::uint64_t n, std::string& w) {
        Block d;
        return data_block(e, index, n, d, w);
    };
    // There is no last data block to walk to, and size - 1 would wrap; the header is checked and
    // collected here instead.
    if (e.size == 0) {
        Block h;
        if (!header_block(e.header, e.path, h, why))
            return false;
        if (used != nullptr)
            used->push_back(e.header);
        return true;
    }
    return walk(e, 0, (e.size - 1) / payload(), data, used, why);
}

} // namespace kaldoc::amiga::dos

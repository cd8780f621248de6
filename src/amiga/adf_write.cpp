// The floppy image's folder caches, and the rewrite of a file in place.
#include <algorithm>
#include <cstring>

#include "amiga/adf.h"
#include "amiga/adf_internal.h"

namespace kaldoc::adf {

// Hands each record's block, its byte offset in that block and its header number to `each`. When
// `each` returns false the walk stops and still returns true, so a caller that searches must note
// its own hit. `seen` needs one element per block of the disk.
bool Image::cache_chain(std::uint32_t dir, const std::string& folder, std::vector<bool>& seen, const Record& each,
                        std::string& why) const
{
    for (std::uint32_t n = block<DirectoryBlock>(dir).extension.get(); n != 0;) {
        if (!inside(n)) {
            why = folder + ": block number " + number(n) + " is outside the disk";
            return false;
        }
        // In the whole-image check `seen` comes in partly filled, so a cache block already used
        // for something else is refused with this message too.
        if (seen[n]) {
            why = folder + ": directory cache chain loops";
            return false;
        }
        seen[n] = true;
        if (!sums(n)) {
            why = folder + ": block " + number(n) + " has a bad checksum";
            return false;
        }
        const auto c = block<DirCacheBlock>(n);
        if (c.type.get() != type_dircache || c.parent.get() != dir) {
            why = folder + ": block " + number(n) + " is not a directory cache block of this folder";
            return false;
        }
        std::size_t pos = 0;
        for (std::uint32_t r = 0; r < c.records.get(); ++r) {
            DirCacheRecord rec{};
            // The smallest record is the fixed part plus one byte, the length of an empty comment.
            bool fits = pos + sizeof rec + 1 <= sizeof c.data;
            std::size_t length = 0;
            if (fits) {
                std::memcpy(&rec, c.data + pos, sizeof rec);
                length = sizeof rec + rec.name_length; // then the comment's length byte
                // Strictly less, so that the comment's length byte itself lies inside the data.
                // `pos` never passes the end, so the subtraction cannot wrap.
                fits = length < sizeof c.data - pos;
            }
            if (fits) {
                length += 1 + c.data[pos + length];
                // Records start at even offsets. With a fixed part of 24 bytes, a name of 5 and a
                // comment of 3, the length is 24 + 5 + 1 + 3 = 33, padded to 34. Ending exactly at
                // the end of the data is allowed.
                length += length % 2;
                fits = length <= sizeof c.data - pos;
            }
            if (!fits) {
                why = folder + ": directory cache block " + number(n) + " is damaged";
                return false;
            }
            if (!each(n, offsetof(DirCacheBlock, data) + pos, rec.header.get()))
                return true;
            pos += length;
        }
        n = c.next.get();
    }
    return true;
}

// Finds the one cache record of this file, giving its block in `found` and its offset from the
// start of that block in `at`. Zero can stand for "no match" because cache_chain ends at block
// number 0 and does not report it.
bool Image::cache_record(const Entry& e, std::uint32_t& found, std::size_t& at, std::string& why) const
{
    const std::string folder = folder_of(e.path);
    if (e.parent != root_ && !header_block(e.parent, folder, why))
        return false;
    std::vector<bool> seen(blocks_);
    found = 0;
    const Record match = [&](std::uint32_t n, std::size_t offset, std::uint32_t header) {
        if (header != e.header)
            return true;
        found = n;
        at = offset;
        return false;
    };
    if (!cache_chain(e.parent, folder, seen, match, why))
        return false;
    if (found == 0) {
        why = e.path + ": missing from its folder's directory cache";
        return false;
    }
    return true;
}

// Replaces the content with exactly as many bytes, so the file keeps its blocks and neither the
// bitmap nor the block lists change. Every refusal comes before the first write, which leaves the
// image as it was on failure.
bool Image::rewrite(const Entry& e, std::span<const std::byte> data, Date when, std::string& why)
{
    if (data.size() != e.size) {
        why = e.path + ": new content is " + number(data.size()) + " bytes, the file has " + number(e.size);
        return false;
    }
    if (!header_block(e.header, e.path, why))
        return false;
    if ((block<FileHeader>(e.header).protect.get() & protect_no_write) != 0) {
        why = e.path + ": write-protected in the image";
        return false;
    }
    if (block<FileHeader>(e.header).byte_size.get() != e.size) {
        why = disagrees(e);
        return false;
    }
    std::uint32_t cache = 0;
    std::size_t at = 0;
    // Looked up now, not when the dates are set, because a missing or damaged record must stop the
    // rewrite while nothing has changed.
    if ((flags_ & flag_dircache) != 0 && !cache_record(e, cache, at, why))
        return false;
    if (!data.empty()) {
        const std::uint64_t last = (data.size() - 1) / payload();
        const Visit verify = [&](std::uint64_t index, std::uint32_t n, std::string& w) {
            return data_block(e, index, n, w);
        };
        // Everything is checked before the first byte changes.
        if (!walk(e, 0, last, verify, why))
            return false;
        const std::size_t per = payload();
        const Visit write = [&](std::uint64_t index, std::uint32_t n, std::string&) {
            // With 488 bytes to a block and a file of 1000, index 2 starts at 976 and copies
            // min(488, 24) = 24 bytes. The rest of that last block keeps its old bytes.
            const std::size_t start = index * per;
            const std::size_t length = std::min(per, data.size() - start);
            touch(n);
            std::byte* p = bytes_.data() + std::size_t{n} * block_size;
            // An FFS block is all data. The other kind has a header with a checksum over the whole
            // block, so it must be sealed again after the copy.
            if ((flags_ & flag_ffs) != 0) {
                std::memcpy(p, data.data() + start, length);
            } else {
                std::memcpy(p + offsetof(DataBlock, data), data.data() + start, length);
                seal(n);
            }
            return true;
        };
        std::string unused;
        // The same range has just passed the verifying walk and `write` always returns true, so
        // the result is not looked at.
        walk(e, 0, last, write, unused);
    }
    // `block` returns a copy: the new date reaches the image only through `put`, and the checksum
    // must be made after that.
    auto h = block<FileHeader>(e.header);
    h.changed.days.set(when.days);
    h.changed.minutes.set(when.minutes);
    h.changed.ticks.set(when.ticks);
    put(e.header, h);
    seal(e.header);

    auto r = block<RootBlock>(root_);
    r.disk_altered.days.set(when.days);
    r.disk_altered.minutes.set(when.minutes);
    r.disk_altered.ticks.set(when.ticks);
    put(root_, r);
    seal(root_);

    // A nonzero block means the volume has directory caches and the record was found. The record
    // repeats the file's date, so it must change along with the header.
    if (cache != 0) {
        DirCacheRecord rec{};
        touch(cache);
        std::byte* p = bytes_.data() + std::size_t{cache} * block_size + at;
        std::memcpy(&rec, p, sizeof rec);
        // The cache record has only 16 bits for the days, so a later date stops at 65535 instead
        // of wrapping round to an early one.
        rec.days.set(static_cast<std::uint16_t>(std::min<std::uint32_t>(when.days, 0xFFFF)));
        rec.minutes.set(static_cast<std::uint16_t>(when.minutes));
        rec.ticks.set(static_cast<std::uint16_t>(when.ticks));
        std::memcpy(p, &rec, sizeof rec);
        seal(cache);
    }
    return true;
}

} // namespace kaldoc::adf

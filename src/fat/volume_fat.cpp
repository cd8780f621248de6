// The FAT volume's sectors and its FAT: original sectors from the device
// through a bounded cache, changed ones in the overlay, the entries of every
// FAT copy in use, and the chains the step walks and claims.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "fat/layout.h"
#include "fat/volume_internal.h"

namespace kaldoc::fat {

namespace {

// Original sectors kept for reading again: a few MB at most.
constexpr std::size_t cache_bytes = std::size_t{4} << 20;

} // namespace

// Copies part of a tracked file, one cluster at a time, along the chain that track() stored.
// Folders and keys not tracked are refused as not found. Because the data goes through get(),
// changes not yet written to the device are seen.
bool Fat::read(const VolumeFile& file, std::uint64_t offset, std::span<std::byte> out, std::string& why)
{
    const auto it = tracked_.find(file.key);
    if (it == tracked_.end() || it->second.folder) {
        why = file.name + ": not found";
        return false;
    }
    const Tracked& t = it->second;
    // Comparing with the room left avoids overflow in offset + out.size(): with a size of 100 and
    // an offset of 60, 50 bytes exceed the remaining 40 and are refused. It also keeps the chain
    // index below in range, since chain_of() made the chain cover the whole size.
    if (offset > t.size || out.size() > t.size - offset) {
        why = t.path + ": read past its end";
        return false;
    }
    while (!out.empty()) {
        const std::uint64_t index = offset / g_.cluster;
        const std::uint64_t within = offset % g_.cluster;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(g_.cluster - within, out.size()));
        if (!get(cluster_at(t.chain[static_cast<std::size_t>(index)]) + within, out.first(n), why)) {
            return fail(t.path, why);
        }
        out = out.subspan(n);
        offset += n;
    }
    return true;
}

// Hands out whole sectors, placed from the start of the image by adding base_. A sector that was
// changed and then put back to its old bytes is left out.
std::vector<Change> Fat::changes() const
{
    std::vector<Change> out;
    for (const auto& [n, s] : overlay_)
        if (s.now != s.old)
            out.push_back({base_ + n * g_.sector, s.now});
    return out;
}

// The sector as the device has it, from the cache where it is there.
bool Fat::original(std::uint64_t n, std::vector<std::byte>& out, std::string& why)
{
    if (const auto it = cache_.find(n); it != cache_.end()) {
        out = it->second;
        return true;
    }
    out.assign(g_.sector, std::byte{0});
    if (!window_->read(n * g_.sector, out, why))
        return false;
    // The limit counts sector bytes: at 512 bytes a sector the cache is emptied once it holds 8192
    // sectors. Emptying loses nothing but time, since put() writes to the overlay and not here.
    if (cache_.size() * g_.sector >= cache_bytes)
        cache_.clear();
    cache_.emplace(n, out);
    return true;
}

// Bytes of the volume as they are now, changes included.
bool Fat::get(std::uint64_t at, std::span<std::byte> out, std::string& why)
{
    std::vector<std::byte> buf;
    while (!out.empty()) {
        const std::uint64_t n = at / g_.sector;
        const auto within = static_cast<std::size_t>(at % g_.sector);
        // Stops at the sector's end. With 512-byte sectors, 100 bytes from 1000 are 24 from sector
        // 1 (within = 488), then 76 from the start of sector 2.
        const std::size_t count = std::min<std::size_t>(g_.sector - within, out.size());
        const std::vector<std::byte>* from = nullptr;
        if (const auto it = overlay_.find(n); it != overlay_.end()) {
            from = &it->second.now;
        } else {
            if (!original(n, buf, why))
                return false;
            from = &buf;
        }
        std::copy_n(from->begin() + static_cast<std::ptrdiff_t>(within), count, out.begin());
        out = out.subspan(count);
        at += count;
    }
    return true;
}

// Writes into the overlay only; the device is not touched. Needs the sector's original bytes
// first, so a write can fail on a read error.
bool Fat::put(std::uint64_t at, std::span<const std::byte> in, std::string& why)
{
    while (!in.empty()) {
        const std::uint64_t n = at / g_.sector;
        const auto within = static_cast<std::size_t>(at % g_.sector);
        const std::size_t count = std::min<std::size_t>(g_.sector - within, in.size());
        auto it = overlay_.find(n);
        if (it == overlay_.end()) {
            Changed c;
            if (!original(n, c.old, why))
                return false;
            // Starting from the original keeps the bytes around a partial write. Later writes find
            // this entry and change only `now`, so `old` stays what the device had and changes()
            // can compare the two.
            c.now = c.old;
            it = overlay_.emplace(n, std::move(c)).first;
        }
        std::copy_n(in.begin(), count, it->second.now.begin() + static_cast<std::ptrdiff_t>(within));
        in = in.subspan(count);
        at += count;
    }
    return true;
}

// Reads cluster c's entry from one FAT copy, little-endian. FAT12 packs two entries into three
// bytes, so its two bytes also hold half a byte of a neighbour: for 0x34 0x12, w is 0x1234, giving
// 0x123 for an odd cluster and 0x234 for an even one. Those two bytes may lie in different
// sectors, which get() handles. FAT32 entries have 28 bits; the top four are masked off.
bool Fat::entry_in(std::uint32_t copy, std::uint32_t c, std::uint32_t& v, std::string& why)
{
    std::array<std::byte, 4> b{};
    if (!get(fat_at(copy, c), std::span(b).first(g_.bits == 32 ? 4 : 2), why))
        return false;
    const auto u = [&](std::size_t i) { return std::to_integer<std::uint32_t>(b[i]); };
    if (g_.bits == 12) {
        const auto w = u(0) | u(1) << 8;
        v = (c & 1) != 0 ? w >> 4 : w & 0xFFF;
    } else if (g_.bits == 16) {
        v = u(0) | u(1) << 8;
    } else {
        v = (u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24) & 0x0FFFFFFF;
    }
    return true;
}

// The entry of cluster `c`, the same in every FAT copy in use.
bool Fat::entry(std::uint32_t c, std::uint32_t& v, std::string& why)
{
    if (!entry_in(g_.first_fat, c, v, why))
        return false;
    for (std::uint32_t k = 1; k < g_.used_fats; ++k) {
        std::uint32_t other = 0;
        if (!entry_in(g_.first_fat + k, c, other, why))
            return false;
        if (other != v) {
            why = "the FAT copies disagree on cluster " + std::to_string(c) + " (" + std::to_string(v) +
                  " in the first, " + std::to_string(other) + " in copy " + std::to_string(k + 1) + ")";
            return false;
        }
    }
    return true;
}

// Sets the entry in every FAT copy in use, so that entry() still finds them equal. `v` must fit
// the entry's width; a wider value would spill into the neighbouring FAT12 entry or the kept FAT32
// bits.
bool Fat::set_entry(std::uint32_t c, std::uint32_t v, std::string& why)
{
    for (std::uint32_t k = 0; k < g_.used_fats; ++k) {
        const std::uint64_t at = fat_at(g_.first_fat + k, c);
        std::array<std::byte, 4> b{};
        const std::size_t n = g_.bits == 32 ? 4 : 2;
        if (!get(at, std::span(b).first(n), why))
            return false;
        std::uint32_t w = 0;
        for (std::size_t i = 0; i < n; ++i)
            w |= std::to_integer<std::uint32_t>(b[i]) << (8 * i);
        // Keeps the bits that are not this entry's: with w = 0x1234 and v = 0xABC, an odd cluster
        // gives 0xABC4 and an even one 0x1ABC. In FAT32 the top four bits are reserved and stay as
        // they were.
        if (g_.bits == 12)
            w = (c & 1) != 0 ? (w & 0x000F) | (v << 4) : (w & 0xF000) | v;
        else if (g_.bits == 16)
            w = v;
        else
            w = (w & 0xF0000000) | v;
        for (std::size_t i = 0; i < n; ++i)
            b[i] = static_cast<std::byte>(w >> (8 * i));
        if (!put(at, std::span(b).first(n), why))
            return false;
    }
    return true;
}

// The cluster after `c` in its chain into `c`, or `end` at its end.
bool Fat::next_of(std::uint32_t& c, bool& end, std::string& why)
{
    std::uint32_t next = 0;
    if (!entry(c, next, why))
        return false;
    end = is_end(next);
    if (!end && (next == 0 || next == end_mark() - 8)) {
        why = "its cluster chain runs into a " + std::string(next == 0 ? "free" : "bad") + " cluster after " +
              std::to_string(c);
        return false;
    }
    // At the end of the chain `c` receives the end mark, not a cluster, so callers must test `end`
    // before using it. On failure `c` is unchanged.
    c = next;
    return true;
}

// The chain from `first`: a file's holding exactly `size` bytes, a
// folder's of any length a folder may have.
bool Fat::chain_of(std::uint32_t first, std::uint64_t size, bool folder, std::vector<std::uint32_t>& out,
                   std::string& why)
{
    out.clear();
    // Rounds up: 5000 bytes in clusters of 2048 need 3. An empty file needs 0 and must have first
    // cluster 0; with any other, the length check below refuses it.
    const std::uint64_t needed = (size + g_.cluster - 1) / g_.cluster;
    if (!folder && first == 0) {
        if (needed == 0)
            return true;
        why = "its size is " + std::to_string(size) + " bytes but it has no clusters";
        return false;
    }
    const std::uint64_t limit = folder ? max_folder_entries * 32 / g_.cluster + 1 : needed;
    std::unordered_set<std::uint32_t> seen;
    std::uint32_t c = first;
    for (;;) {
        // Must come before next_of(), which would otherwise look up an entry for a cluster that
        // does not exist. Data clusters are numbered from 2, so the last valid one is clusters +
        // 1. This also catches a folder whose first cluster is 0.
        if (c < 2 || c - 2 >= g_.clusters) {
            why = "its cluster chain leaves the volume (cluster " + std::to_string(c) + ")";
            return false;
        }
        if (!seen.insert(c).second) {
            why = "its cluster chain loops (back to cluster " + std::to_string(c) + ")";
            return false;
        }
        if (out.size() >= limit) {
            why = folder ? "its cluster chain is longer than any folder's"
                         : "its size is " + std::to_string(size) + " bytes but its cluster chain is longer than " +
                               std::to_string(needed) + " clusters";
            return false;
        }
        out.push_back(c);
        bool end = false;
        if (!next_of(c, end, why))
            return false;
        if (end)
            break;
    }
    // The limit in the loop caught chains that are too long; this catches those too short for the
    // size, which read() would index past. Folders have no size to compare with.
    if (!folder && out.size() != needed) {
        why = "its size is " + std::to_string(size) + " bytes but its cluster chain holds only " +
              std::to_string(out.size() * g_.cluster);
        return false;
    }
    return true;
}

// Drops what is known of the chain under `key`.
void Fat::forget(std::uint64_t key)
{
    const auto it = tracked_.find(key);
    if (it == tracked_.end())
        return;
    for (const std::uint32_t c : it->second.chain)
        if (const auto o = owners_.find(c); o != owners_.end() && o->second == key)
            owners_.erase(o);
    tracked_.erase(it);
}

// Claims the clusters of `t` for it, refusing one another chain holds.
bool Fat::own(const Tracked& t, std::string& why)
{
    // Checks the whole chain before claiming anything, so a refusal leaves owners_ as it was. The
    // lookup of the other path relies on each owner having a record in tracked_, which is why
    // forget() drops both together and track() stores the record right after the claim.
    for (const std::uint32_t c : t.chain)
        if (const auto o = owners_.find(c); o != owners_.end() && o->second != t.entry) {
            why = t.path + ": its cluster " + std::to_string(c) + " is also in the chain of " +
                  tracked_.at(o->second).path;
            return false;
        }
    for (const std::uint32_t c : t.chain)
        owners_[c] = t.entry;
    return true;
}

// Walks and claims a chain, then files the record under its entry, replacing an earlier one. A
// chain that fails the walk leaves the earlier record in place.
bool Fat::track(Tracked t, std::uint32_t first, std::string& why)
{
    if (!chain_of(first, t.size, t.folder, t.chain, why))
        return fail(t.path, why);
    const std::uint64_t key = t.entry;
    // The old claims must go first, or clusters the file no longer uses would stay owned by it. If
    // own() then refuses, the entry is left untracked.
    forget(key);
    if (!own(t, why))
        return false;
    tracked_[key] = std::move(t);
    return true;
}

// The position of the folder entry serves as the key, so tracking the same slot again replaces its
// record instead of clashing with it.
bool Fat::track_file(const Slot& s, const std::string& path, std::string& why)
{
    return track({path, s.at, false, s.entry.size.get(), {}}, first_cluster(s.entry), why);
}

} // namespace kaldoc::fat

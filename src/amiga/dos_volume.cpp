// The hard-disk volume: its blocks through a bounded cache, the lookup of a
// file by its folder and name, and reading; and the opening of a volume.
#include "amiga/dos_volume.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "amiga/dos_volume_internal.h"

namespace kaldoc::amiga::dos {

// open_dos runs this before it hands the volume out. Later lookups read the root's hash table
// without checking the block again, so they rest on the checks made here.
bool DosVolume::load(std::string& why)
{
    Block r;
    const std::string name = "root block " + number(root_);
    if (!block(root_, r, name, why))
        return false;
    if (!sums(r)) {
        why = name + " has a bad checksum";
        return false;
    }
    // The table size stored in the root must equal table_, since hash slots and block lists are
    // all computed from table_.
    if (get(r, 0) != t_header || get(r, bsize_ - 4) != st_root || get(r, 12) != table_) {
        why = name + " is not a root block";
        return false;
    }
    return true;
}

// A name absent from an existing folder is not an error: the result is true with `found` false. A
// missing folder on the way, a damaged block or an entry that is not a file returns false. Success
// also registers the file for `read`.
bool DosVolume::find(std::string_view folder, std::string_view name, VolumeFile& out, bool& found,
                     std::string& why)
{
    Entry e;
    bool missing = false;
    found = false;
    if (!entry(folder, name, e, missing, why))
        return missing;
    found = true;
    Block h;
    if (!block(e.header, h, e.path, why))
        return false;
    out.name = utf8_of(name_of(h));
    out.size = e.size;
    out.key = e.header;
    // Kept once per header block, however often the file is looked up; `read` searches this list
    // by the key given out above.
    if (std::none_of(entries_.begin(), entries_.end(), [&](const Entry& k) { return k.header == e.header; }))
        entries_.push_back(e);
    return true;
}

// Serves only files that `find` has returned on this volume, as their size and path come from
// entries_.
bool DosVolume::read(const VolumeFile& file, std::uint64_t offset, std::span<std::byte> out, std::string& why)
{
    const auto e = std::find_if(entries_.begin(), entries_.end(),
                                [&](const Entry& k) { return k.header == file.key; });
    if (e == entries_.end()) {
        why = file.name + ": not found";
        return false;
    }
    // Compared in two steps because offset + size could overflow for a huge offset.
    if (offset > e->size || out.size() > e->size - offset) {
        why = e->path + ": " + number(out.size()) + " bytes at " + number(offset) +
              " lie past the end of the file";
        return false;
    }
    // With no bytes wanted there is no last block, and the "- 1" below would name a wrong one or
    // wrap round.
    if (out.empty())
        return true;
    const std::size_t per = payload();
    // Without FFS each data block starts with a 24-byte header before its payload.
    const std::size_t skip = ffs_ ? 0 : 24;
    const Visit copy = [&](std::uint64_t index, std::uint64_t n, std::string& w) {
        Block d;
        if (!data_block(*e, index, n, d, w))
            return false;
        // Copies the overlap of this block with the request. For 200 bytes at 400 and a payload of
        // 488, walk visits indexes 0 and 1: the first gives bytes 400 to 487 at `out` 0, the
        // second bytes 488 to 599 at `out` 88.
        const std::uint64_t start = index * per;
        const std::uint64_t from = std::max(start, offset);
        const std::uint64_t to = std::min(start + per, offset + out.size());
        std::memcpy(out.data() + (from - offset), d.data() + skip + (from - start), to - from);
        return true;
    };
    return walk(*e, offset / per, (offset + out.size() - 1) / per, copy, nullptr, why);
}

// The block as the volume has it now: changed, cached or read.
bool DosVolume::block(std::uint64_t n, Block& out, std::string_view path, std::string& why)
{
    // Changed blocks come first, because the cache or the device may still hold the older content.
    if (const auto c = changed_.find(n); c != changed_.end()) {
        out = c->second;
        return true;
    }
    if (const auto s = index_.find(n); s != index_.end()) {
        out = slots_[s->second].bytes;
        return true;
    }
    Block b(bsize_);
    std::string unused;
    // Reads into a local block, so a failed read leaves both the cache and `out` as they were.
    if (n >= layout_.blocks || !device_.read(layout_.offset + n * bsize_, b, unused)) {
        why = std::string(path) + ": block " + number(n) + " cannot be read";
        return false;
    }
    Slot& s = slots_[hand_];
    // Slots are reused in turn. The old number must leave the index, or a later request for it
    // would get the new block's bytes.
    if (s.used)
        index_.erase(s.n);
    s = {n, true, b};
    index_[n] = hand_;
    hand_ = (hand_ + 1) % slots_.size();
    out = std::move(b);
    return true;
}

// The view points into `h` and is valid only as long as that block is. The length byte comes from
// the disk, hence the limit. In a 512-byte block the short form has its length at 432 and its text
// from 433.
std::string_view DosVolume::name_of(const Block& h) const
{
    const std::size_t at = long_names_ ? bsize_ - 184 : bsize_ - 80;
    const auto length = static_cast<std::uint8_t>(h[at]);
    return {reinterpret_cast<const char*>(h.data() + at + 1),
            std::min<std::size_t>(length, long_names_ ? long_name : short_name)};
}

// Starts from the length and folds case, so spellings that differ only in case share a slot. For
// "a" with 72 slots: 1 * 13 + 65 = 78, and 78 % 72 = 6.
std::size_t DosVolume::hash(std::string_view name) const
{
    auto h = static_cast<std::uint32_t>(name.size());
    for (const char c : name)
        h = (h * 13 + adf::upper(static_cast<unsigned char>(c), international_)) & 0x7FF;
    return h % table_;
}

// Leaves the verified block in `h` for the caller. The checksum is tested before the type, so a
// damaged block is reported as damaged and not as one of another kind.
bool DosVolume::header_block(std::uint64_t n, std::string_view path, Block& h, std::string& why)
{
    if (!inside(n)) {
        why = std::string(path) + ": block number " + number(n) + " is outside the disk";
        return false;
    }
    if (!block(n, h, path, why))
        return false;
    if (!sums(h)) {
        why = std::string(path) + ": block " + number(n) + " has a bad checksum";
        return false;
    }
    if (get(h, 0) != t_header) {
        why = std::string(path) + ": block " + number(n) + " is not a header block";
        return false;
    }
    return true;
}

// The entry `name` (Latin-1) in folder block `dir`.
bool DosVolume::lookup(std::uint64_t dir, std::string_view name, std::string_view path, std::uint64_t& found, Block& h,
                       bool& missing, std::string& why)
{
    Block d;
    if (!block(dir, d, path, why))
        return false;
    // `dir` is read without a checksum test: it is either the root, verified by load, or a folder
    // whose header an earlier lookup verified.
    const std::uint64_t first = get(d, 24 + 4 * hash(name));
    Loop loop(first);
    for (std::uint64_t n = first; n != 0;) {
        if (!header_block(n, path, h, why))
            return false;
        // Different names can share a slot, so the name decides. On a match `h` holds the entry's
        // header, which `entry` goes on to read.
        if (adf::same_name(name_of(h), name, international_)) {
            found = n;
            return true;
        }
        n = get(h, bsize_ - 16);
        // Each further link passes the loop guard before it is read, so a chain that turns back
        // ends in an error instead of running on.
        if (n != 0 && !loop.next(n)) {
            why = folder_of(path) + ": hash chain loops";
            return false;
        }
    }
    why = std::string(path) + ": not found";
    missing = true;
    return false;
}

// Goes down from the root one folder at a time, then checks the file's header against its own
// size. `out` is set only when everything holds.
bool DosVolume::entry(std::string_view folder, std::string_view name, Entry& out, bool& missing, std::string& why)
{
    missing = false;
    std::uint64_t dir = root_;
    std::string path;
    Block h;
    for (std::string_view rest = folder; !rest.empty();) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // Leading, doubled and trailing slashes give empty parts, which are skipped: "a//b/" is
        // the same folder as "a/b".
        if (part.empty())
            continue;
        path = joined(path, part);
        std::uint64_t n = 0;
        // Kept apart from `missing`, which must stay false when a folder on the way is absent;
        // `find` would otherwise report a mere missing file.
        bool absent = false;
        if (!lookup(dir, latin1(part), path, n, h, absent, why))
            return false;
        if (get(h, bsize_ - 4) != st_dir) {
            why = path + ": not a folder";
            return false;
        }
        dir = n;
    }
    path = joined(path, name);
    std::uint64_t n = 0;
    if (!lookup(dir, latin1(name), path, n, h, missing, why))
        return false;
    const std::uint32_t type = get(h, bsize_ - 4);
    if (type != st_file) {
        why = path + (type == st_dir ? ": is a folder" : ": is a link or of an unknown kind, not a file");
        return false;
    }
    Entry e{n, dir, get(h, bsize_ - 188), std::string(folder), std::string(name), path};
    if (get(h, bsize_ - 12) != dir) {
        why = e.path + ": block " + number(n) + " has the wrong parent";
        return false;
    }
    // With a payload of 512 and 72 table entries, 40000 bytes need 79 blocks: the header must
    // count 72 and name an extension block. An empty file must count 0 and name none. The limit by
    // the volume's block count stops absurd sizes.
    const std::uint64_t needed = (std::uint64_t{e.size} + payload() - 1) / payload();
    const std::uint64_t here = std::min<std::uint64_t>(needed, table_);
    if (needed > layout_.blocks || get(h, 8) != here || (needed <= table_) != (get(h, bsize_ - 8) == 0)) {
        why = disagrees(e);
        return false;
    }
    out = std::move(e);
    return true;
}

bool DosVolume::data_block(const Entry& e, std::uint64_t index, std::uint64_t n, Block& d, std::string& why)
{
    if (!block(n, d, e.path, why))
        return false;
    if (ffs_)
        return true; // nothing in an FFS data block to check
    if (!sums(d)) {
        why = e.path + ": block " + number(n) + " has a bad checksum";
        return false;
    }
    if (get(d, 0) != t_data) {
        why = e.path + ": block " + number(n) + " is not a data block";
        return false;
    }
    // The block names its file and its place, counted from 1, so a pointer to another file's block
    // or to the wrong part of this one is noticed.
    if (get(d, 4) != e.header || get(d, 8) != index + 1) {
        why = e.path + ": data block " + number(n) + " is out of place";
        return false;
    }
    // `index` must lie inside the file, or this wraps; walk sees to that. For 1000 bytes and a
    // payload of 488, index 2 has 24 bytes left, while 0 and 1 must be full.
    const std::uint64_t rest = e.size - index * payload();
    if (get(d, 12) != std::min<std::uint64_t>(rest, payload())) {
        why = disagrees(e);
        return false;
    }
    return true;
}

bool DosVolume::extension_block(const Entry& e, std::uint64_t n, Block& x, std::string& why)
{
    if (!inside(n)) {
        why = e.path + ": block number " + number(n) + " is outside the disk";
        return false;
    }
    if (!block(n, x, e.path, why))
        return false;
    if (!sums(x)) {
        why = e.path + ": block " + number(n) + " has a bad checksum";
        return false;
    }
    // The owner must be this file's header, so that the chain cannot cross into another file's
    // blocks.
    if (get(x, 0) != t_list || get(x, bsize_ - 4) != st_file || get(x, bsize_ - 12) != e.header) {
        why = e.path + ": block " + number(n) + " is not an extension block of this file";
        return false;
    }
    return true;
}

// The data blocks of `range` that table block `t` lists, from index `base`.
bool DosVolume::visit_table(const Entry& e, const Block& t, std::uint64_t base, std::uint64_t count,
                            std::pair<std::uint64_t, std::uint64_t> range, const Visit& visit,
                            std::vector<std::uint64_t>* used, std::string& why) const
{
    // Visits only where the range and this table overlap, so a read deep in a file skips the
    // earlier pointers without looking at them.
    for (std::uint64_t i = std::max(range.first, base); i <= range.second && i < base + count; ++i) {
        // The table is filled from its end backwards: with 72 entries the first block's number is
        // at 24 + 4 * 71 = 308, the second's at 304.
        const std::uint64_t n = get(t, 24 + 4 * (table_ - 1 - (i - base)));
        if (!inside(n)) {
            why = e.path + ": block number " + number(n) + " is outside the disk";
            return false;
        }
        if (used != nullptr)
            used->push_back(n);
        if (!visit(i, n, why))
            return false;
    }
    return true;
}

// The data blocks `first`..`last` of the file; `used` collects the
// header and extension blocks on the way.
bool DosVolume::walk(const Entry& e, std::uint64_t first, std::uint64_t last, const Visit& visit,
                     std::vector<std::uint64_t>* used, std::string& why)
{
    Block t;
    if (!header_block(e.header, e.path, t, why))
        return false;
    const std::uint64_t total = (std::uint64_t{e.size} + payload() - 1) / payload();
    // The header is read afresh and must still show the size in `e`, which may come from an
    // earlier lookup. An empty file has a total of 0 and is refused for any range, so callers must
    // not walk one.
    if (get(t, bsize_ - 188) != e.size || total > layout_.blocks || last >= total) {
        why = disagrees(e);
        return false;
    }
    if (used != nullptr)
        used->push_back(e.header);
    Loop loop(e.header);
    for (std::uint64_t base = 0;; base += table_) {
        // Header and extension blocks keep the count and the table at the same offsets.
        const std::uint64_t count = std::min<std::uint64_t>(total - base, table_);
        // The chain must end exactly where the size says. For 79 blocks and 72 entries, the header
        // counts 72 and names a next block; the extension counts 7 and names none.
        const bool end = base + count == total;
        const std::uint64_t next = get(t, bsize_ - 8);
        if (get(t, 8) != count || end != (next == 0)) {
            why = disagrees(e);
            return false;
        }
        if (!visit_table(e, t, base, count, {first, last}, visit, used, why))
            return false;
        // Stops once the range is covered, so extension blocks beyond it are not checked. Going on
        // means base + table_ is below the total, which keeps total - base from wrapping.
        if (base + count > last)
            return true;
        if (!loop.next(next)) {
            why = e.path + ": extension chain loops";
            return false;
        }
        if (!extension_block(e, next, t, why))
            return false;
        if (used != nullptr)
            used->push_back(next);
    }
}

} // namespace kaldoc::amiga::dos

namespace kaldoc::amiga {

// Checks the layout before any block is read. Limiting the block count to 32 bits comes first, so
// that blocks * b cannot overflow, and the offset is tested before it is subtracted from the
// device size.
bool open_dos(Device& device, const Layout& layout, std::unique_ptr<Volume>& out, std::string& why)
{
    const std::uint32_t b = layout.block_size;
    // A power of two has a single bit set, so b & (b - 1) is 0; 1536 & 1535 leaves 1024 and is
    // refused.
    if (b < 512 || b > 32768 || (b & (b - 1)) != 0) {
        why = "block size " + dos::number(b) + " is not allowed";
        return false;
    }
    if ((layout.dos_type & 0xFFFFFF00u) != 0x444F5300u || (layout.dos_type & 0xFFU) > 7) {
        why = "not an AmigaDOS volume";
        return false;
    }
    // Block numbers are 32 bits wide.
    if (layout.blocks > 0xFFFFFFFFu || layout.blocks < std::uint64_t{layout.reserved} + 2 ||
        layout.offset > device.size() || layout.blocks * b > device.size() - layout.offset) {
        why = "a volume of " + dos::number(layout.blocks) + " blocks does not fit";
        return false;
    }
    // The volume reaches `out` only after load has succeeded; on failure the caller's pointer is
    // unchanged.
    auto v = std::make_unique<dos::DosVolume>(device, layout);
    if (!v->load(why))
        return false;
    out = std::move(v);
    return true;
}

} // namespace kaldoc::amiga

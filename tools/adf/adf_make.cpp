/*
 * Builds an AmigaDOS floppy image in memory, one block at a time. The constructor lays down the
 * boot and root blocks; adding a folder or file then checks names and space, claims blocks in
 * used_, fills them and hooks the header into its parent's hash table. A block is loaded as a
 * struct, changed, stored back and sealed with a new checksum. Directory caches and the free-block
 * bitmap depend on everything added, so they are written only when an image is asked for, into a
 * copy of the builder.
 */
#include "adf_make.h"

#include <algorithm>
#include <cstring>

namespace kaldoc::adf {

namespace {

// The result is a copy, so the image bytes need no particular alignment, but a change to it
// reaches the image only through store().
template <class Block>
Block load(const std::byte* p)
{
    Block b{};
    std::memcpy(&b, p, sizeof b);
    return b;
}

template <class Block>
void store(std::byte* p, const Block& b)
{
    std::memcpy(p, &b, sizeof b);
}

void stamp(DateStamp& d, Date when)
{
    d.days.set(when.days);
    d.minutes.set(when.minutes);
    d.ticks.set(when.ticks);
}

// Copies without a bounds check, so the caller must have limited the name to name_max: name_ok()
// does so for entries, a substr() for the volume name.
template <class Block>
void set_name(Block& b, std::string_view name)
{
    b.name_length = static_cast<std::uint8_t>(name.size());
    std::memcpy(b.name, name.data(), name.size());
}

} // namespace

// root_ is computed from blocks_, so blocks_ has to be initialised first. Only the low three bits
// of dos_type count; they choose the file system variant and also become the fourth byte of the
// boot block.
Builder::Builder(Density density, unsigned dos_type, Date when, std::string_view volume)
    : blocks_(density == Density::dd ? dd_blocks : hd_blocks), root_(blocks_ / 2), flags_(dos_type & 7),
      when_(when)
{
    bytes_.assign(std::size_t{blocks_} * block_size, std::byte{0});
    used_.assign(blocks_, false);
    // The boot block covers blocks 0 and 1. Keeping them taken also lets block number 0 mean
    // "none" everywhere else.
    used_[0] = used_[1] = true;

    BootBlock boot{};
    std::memcpy(boot.disk_type, "DOS", 3);
    boot.disk_type[3] = static_cast<char>(flags_);
    boot.root_block.set(880); // 880 on both densities
    // Stored twice: the checksum runs over both boot blocks as they lie in the image, so the other
    // fields must be there first, with the checksum still zero.
    store(at(0), boot);
    boot.checksum.set(boot_checksum(std::span<const std::byte, 2 * block_size>(at(0), 2 * block_size)));
    store(at(0), boot);

    // The bitmap sits right after the root. On a disk of 1760 blocks these are 880 and 881, so the
    // first folder or file header gets 882.
    used_[root_] = used_[root_ + 1] = true;
    RootBlock r{};
    r.type.set(type_header);
    r.table_size.set(table_entries);
    r.bitmap_flag.set(0xFFFFFFFFu);
    r.bitmap_pages[0].set(root_ + 1);
    stamp(r.root_altered, when);
    stamp(r.disk_altered, when);
    stamp(r.created, when);
    set_name(r, volume.substr(0, name_max));
    r.secondary_type.set(sub_root);
    store(at(root_), r);
    seal(root_);
    dirs_.push_back(root_);
}

std::size_t Builder::free_blocks() const
{
    return static_cast<std::size_t>(std::count(used_.begin(), used_.end(), false));
}

// Next to the root first, as AmigaDOS does, then from the start.
std::uint32_t Builder::allocate()
{
    // With 1760 blocks and the root at 880, i = 0 to 878 tries 881 to 1759, and i = 879 gives 881
    // + 879 - 1760 + 2 = 2, going on up to 880. Each block but the two boot blocks is tried once.
    for (std::uint32_t i = 0; i < blocks_ - 2; ++i) {
        const std::uint32_t n = root_ + 1 + i < blocks_ ? root_ + 1 + i : root_ + 1 + i - blocks_ + 2;
        if (!used_[n]) {
            used_[n] = true;
            return n;
        }
    }
    // Means the disk is full.
    return 0;
}

// The checksum lies at byte 20 of the block and covers its contents, so this must follow every
// store() to a block that carries one.
void Builder::seal(std::uint32_t n)
{
    long_word w{};
    w.set(block_checksum(std::span<const std::byte, block_size>(at(n), block_size), 20));
    std::memcpy(at(n) + 20, &w, sizeof w);
}

// Walks the hash chain of the name's slot and returns the header's block number, or 0 if there is
// no such entry. The root can be read as a DirectoryBlock too, as its hash table lies at the same
// place.
std::uint32_t Builder::lookup(std::uint32_t dir, std::string_view name) const
{
    const auto d = load<DirectoryBlock>(at(dir));
    for (std::uint32_t n = d.hash_table[hash_name(name, international())].get(); n != 0;) {
        const auto h = load<FileHeader>(at(n));
        if (same_name(std::string_view(h.name, h.name_length), name, international()))
            return n;
        n = h.hash_chain.get();
    }
    return 0;
}

// Follows the path from the root; an empty path is the root itself. On failure dir holds the last
// folder reached, not a usable result.
bool Builder::directory(std::string_view path, std::uint32_t& dir, std::string& why) const
{
    dir = root_;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        // Skips empty parts, so "a//b" and "/a/b" lead to the same folder as "a/b".
        if (part.empty())
            continue;
        const std::uint32_t n = lookup(dir, part);
        // A file of that name does not count as a folder.
        if (n == 0 || load<FileHeader>(at(n)).secondary_type.get() != sub_dir) {
            why = std::string(part) + ": no such folder";
            return false;
        }
        dir = n;
    }
    return true;
}

bool Builder::name_ok(std::string_view name, std::string& why)
{
    if (name.empty() || name.size() > name_max || name.find_first_of("/:") != std::string_view::npos) {
        why = std::string(name) + ": not a valid name";
        return false;
    }
    return true;
}

// At the end of its hash chain.
void Builder::link(std::uint32_t dir, std::uint32_t header, std::string_view name)
{
    const std::size_t slot = hash_name(name, international());
    auto d = load<DirectoryBlock>(at(dir));
    std::uint32_t n = d.hash_table[slot].get();
    // An empty slot changes the folder's block, a used one only the last header in the chain;
    // whichever block changed is sealed again. Duplicates are not looked for here, so callers must
    // have tried lookup() first.
    if (n == 0) {
        d.hash_table[slot].set(header);
        store(at(dir), d);
        seal(dir);
    } else {
        auto h = load<FileHeader>(at(n));
        while (h.hash_chain.get() != 0) {
            n = h.hash_chain.get();
            h = load<FileHeader>(at(n));
        }
        h.hash_chain.set(header);
        store(at(n), h);
        seal(n);
    }
    // Kept for records_of(), which lists a folder's entries in this order rather than in hash
    // order.
    children_.push_back({dir, header});
}

// Makes only the last part of the path; its parents must exist already. Every check comes before
// the first change, so a refused folder leaves the image as it was.
bool Builder::folder(std::string_view path, std::string& why)
{
    const auto slash = path.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::uint32_t dir = 0;
    if (!name_ok(name, why) || !directory(parent, dir, why))
        return false;
    if (lookup(dir, name) != 0) {
        why = std::string(path) + ": exists";
        return false;
    }
    const std::uint32_t n = allocate();
    if (n == 0) {
        why = "disk full";
        return false;
    }
    DirectoryBlock d{};
    d.type.set(type_header);
    d.header_key.set(n);
    stamp(d.changed, when_);
    set_name(d, name);
    d.parent.set(dir);
    d.secondary_type.set(sub_dir);
    store(at(n), d);
    seal(n);
    link(dir, n, name);
    dirs_.push_back(n);
    return true;
}

// Expects list to hold just enough blocks for data. With 488 bytes to a block, 1000 bytes are
// split into 488, 488 and 24; an empty file has an empty list and writes nothing.
void Builder::write_data(std::uint32_t header, const std::vector<std::uint32_t>& list,
                         std::span<const std::byte> data)
{
    const std::size_t per = payload();
    const std::size_t count = list.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t start = i * per;
        const std::size_t length = std::min(per, data.size() - start);
        // FFS data blocks hold nothing but file contents, so there is no header to fill and no
        // checksum to seal: seal() would overwrite bytes 20 to 23 of the data. The rest of a short
        // last block stays zero.
        if ((flags_ & flag_ffs) != 0) {
            std::memcpy(at(list[i]), data.data() + start, length);
            continue;
        }
        DataBlock d{};
        d.type.set(type_data);
        d.header_key.set(header);
        // Sequence numbers start at 1, and the last block's next_data is 0.
        d.seq_num.set(static_cast<std::uint32_t>(i + 1));
        d.data_size.set(static_cast<std::uint32_t>(length));
        d.next_data.set(i + 1 < count ? list[i + 1] : 0);
        std::memcpy(d.data, data.data() + start, length);
        store(at(list[i]), d);
        seal(list[i]);
    }
}

// The header and the extension blocks share the table's layout.
void Builder::write_tables(std::uint32_t dir, std::uint32_t header, std::string_view name,
                           const std::vector<std::uint32_t>& list, const std::vector<std::uint32_t>& extensions,
                           std::size_t size)
{
    const std::size_t count = list.size();
    const std::size_t tables = extensions.size() + 1;
    for (std::size_t t = 0; t < tables; ++t) {
        const std::uint32_t n = t == 0 ? header : extensions[t - 1];
        ExtensionBlock x{};
        const std::size_t base = t * table_entries;
        // With 72 entries to a table, 100 blocks put 72 in the header and 100 - 72 = 28 in one
        // extension. The number of extensions must match the list, or count - base would wrap.
        const std::size_t here = std::min(table_entries, count - base);
        x.header_key.set(n);
        x.high_seq.set(static_cast<std::uint32_t>(here));
        // The table is filled backwards: the file's first block goes into the last entry.
        for (std::size_t i = 0; i < here; ++i)
            x.data_blocks[table_entries - 1 - i].set(list[base + i]);
        x.extension.set(t + 1 < tables ? extensions[t] : 0);
        x.secondary_type.set(sub_file);
        if (t == 0) {
            // Reads the same bytes as a file header, keeping the table, its count and the
            // extension link set above.
            auto h = load<FileHeader>(reinterpret_cast<const std::byte*>(&x));
            h.type.set(type_header);
            h.first_data.set(count != 0 ? list[0] : 0);
            h.byte_size.set(static_cast<std::uint32_t>(size));
            stamp(h.changed, when_);
            set_name(h, name);
            h.parent.set(dir);
            store(at(n), h);
        } else {
            x.type.set(type_list);
            // An extension block's parent is the file's header, while the header's parent is the
            // folder.
            x.parent.set(header);
            store(at(n), x);
        }
        seal(n);
    }
}

bool Builder::file(std::string_view folder, std::string_view name, std::span<const std::byte> data, std::string& why)
{
    std::uint32_t dir = 0;
    if (!name_ok(name, why) || !directory(folder, dir, why))
        return false;
    if (lookup(dir, name) != 0) {
        why = std::string(name) + ": exists";
        return false;
    }
    const std::size_t per = payload();
    const std::size_t count = (data.size() + per - 1) / per;
    // An empty file still needs its header, hence one table. 72 blocks fit in the header alone; 73
    // give (73 + 71) / 72 = 2 tables, so one extension block.
    const std::size_t tables = count <= table_entries ? 1 : (count + table_entries - 1) / table_entries;
    // Counts header, data and extension blocks before taking any. This is why the allocate() calls
    // below need no check for 0, and why a refused file uses up no space.
    if (data.size() > 0xFFFFFFFFu || 1 + count + (tables - 1) > free_blocks()) {
        why = std::string(name) + ": disk full";
        return false;
    }
    // Header, then each table's data blocks, each extension block before its own.
    const std::uint32_t header = allocate();
    std::vector<std::uint32_t> list;
    std::vector<std::uint32_t> extensions;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0 && i % table_entries == 0)
            extensions.push_back(allocate());
        list.push_back(allocate());
    }

    write_data(header, list, data);
    write_tables(dir, header, name, list, extensions, data.size());
    link(dir, header, name);
    return true;
}

// The cache records of a folder's entries, in the order they were made.
std::vector<std::vector<std::byte>> Builder::records_of(std::uint32_t dir) const
{
    std::vector<std::vector<std::byte>> records;
    for (const Child& c : children_) {
        if (c.dir != dir)
            continue;
        const auto h = load<FileHeader>(at(c.header));
        DirCacheRecord r{};
        r.header.set(c.header);
        r.size.set(h.secondary_type.get() == sub_file ? h.byte_size.get() : 0);
        r.protect.set(h.protect.get());
        // The cache record has 16 bits for each part of the date where the header has 32, so a
        // later day is held at 65535 instead of wrapping round.
        r.days.set(static_cast<std::uint16_t>(std::min<std::uint32_t>(h.changed.days.get(), 0xFFFF)));
        r.minutes.set(static_cast<std::uint16_t>(h.changed.minutes.get()));
        r.ticks.set(static_cast<std::uint16_t>(h.changed.ticks.get()));
        r.type = static_cast<std::uint8_t>(h.secondary_type.get() & 0xFF);
        r.name_length = h.name_length;
        std::vector<std::byte> bytes(sizeof r + h.name_length + 1, std::byte{0}); // no comment
        std::memcpy(bytes.data(), &r, sizeof r);
        std::memcpy(bytes.data() + sizeof r, h.name, h.name_length);
        // Padded to an even size so that the next record starts at an even offset.
        if (bytes.size() % 2 != 0)
            bytes.push_back(std::byte{0});
        records.push_back(std::move(bytes));
    }
    return records;
}

// Allocates blocks and so must run before write_bitmap(). On failure some blocks are already
// taken, which does no harm because image() runs it on a copy that it then drops.
bool Builder::write_caches()
{
    for (const std::uint32_t dir : dirs_) {
        const std::vector<std::vector<std::byte>> records = records_of(dir);
        // Every folder has at least one cache block, an empty one too.
        std::vector<DirCacheBlock> chain(1);
        std::size_t used = 0;
        for (const auto& r : records) {
            // A record is never split: one that does not fit in the space left opens a new block.
            if (used + r.size() > sizeof chain.back().data) {
                chain.emplace_back();
                used = 0;
            }
            std::memcpy(chain.back().data + used, r.data(), r.size());
            used += r.size();
            chain.back().records.set(chain.back().records.get() + 1);
        }
        std::vector<std::uint32_t> numbers;
        // All numbers are claimed before any block is written, since each block names the one
        // after it.
        for (std::size_t i = 0; i < chain.size(); ++i) {
            numbers.push_back(allocate());
            if (numbers.back() == 0)
                return false; // no room left for the cache
        }
        for (std::size_t i = 0; i < chain.size(); ++i) {
            DirCacheBlock& b = chain[i];
            b.type.set(type_dircache);
            b.header_key.set(numbers[i]);
            b.parent.set(dir);
            b.next.set(i + 1 < chain.size() ? numbers[i + 1] : 0);
            store(at(numbers[i]), b);
            seal(numbers[i]);
        }
        auto d = load<DirectoryBlock>(at(dir)); // the root block keeps extension at the same place
        d.extension.set(numbers.front());
        store(at(dir), d);
        seal(dir);
    }
    return true;
}

// A set bit means a free block. Bits start at block 2, after the checksum word: block 40 is bit
// 38, which is bit 6 of the word at byte 8.
void Builder::write_bitmap()
{
    std::byte* map = at(root_ + 1);
    std::memset(map, 0, block_size);
    for (std::uint32_t n = 2; n < blocks_; ++n) {
        if (used_[n])
            continue;
        const std::size_t bit = n - 2;
        const std::size_t word_at = 4 + bit / 32 * 4;
        long_word w{};
        std::memcpy(&w, map + word_at, sizeof w);
        w.set(w.get() | (1u << (bit % 32)));
        std::memcpy(map + word_at, &w, sizeof w);
    }
    long_word sum{};
    // The map was cleared first, so its checksum word at byte 0 is still zero here.
    sum.set(block_checksum(std::span<const std::byte, block_size>(map, block_size), 0));
    std::memcpy(map, &sum, sizeof sum);
}

// Works on a copy, so more entries can be added afterwards and a later image gets fresh caches.
// Returns an empty vector if the caches do not fit.
std::vector<std::byte> Builder::image() const
{
    Builder done = *this;
    if ((flags_ & flag_dircache) != 0 && !done.write_caches())
        return {};
    done.write_bitmap();
    return done.bytes_;
}

// Gives the header block of a file or folder, or 0 if any part of the path is missing; the reason
// is dropped.
std::uint32_t Builder::block_of(std::string_view path) const
{
    const auto slash = path.rfind('/');
    std::uint32_t dir = 0;
    std::string why;
    if (!directory(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash), dir, why))
        return 0;
    return lookup(dir, slash == std::string_view::npos ? path : path.substr(slash + 1));
}

} // namespace kaldoc::adf

#include "amiga/adf.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace kaldoc::adf {

namespace {

std::uint32_t long_at(const std::byte* p)
{
    long_word w{};
    std::memcpy(&w, p, sizeof w);
    return w.get();
}

std::string number(std::uint64_t n)
{
    return std::to_string(n);
}

// The folder part of a path inside the image, as messages name it.
std::string folder_of(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string("root folder") : std::string(path.substr(0, slash));
}

std::string joined(std::string_view folder, std::string_view name)
{
    std::string p(folder);
    if (!p.empty())
        p += '/';
    p += name;
    return p;
}

std::string disagrees(const Entry& e)
{
    return e.path + ": file size " + number(e.size) + " disagrees with its blocks";
}

} // namespace

Date date_of(std::int64_t unix_seconds)
{
    constexpr std::int64_t day = 86400;
    constexpr std::int64_t epoch = 2922 * day; // 1970-01-01 to 1978-01-01
    if (unix_seconds < epoch)
        return {0, 0, 0};
    const std::int64_t s = unix_seconds - epoch;
    const std::int64_t days = s / day;
    const std::int64_t rest = s % day;
    return {static_cast<std::uint32_t>(std::min<std::int64_t>(days, std::numeric_limits<std::uint32_t>::max())),
            static_cast<std::uint32_t>(rest / 60), static_cast<std::uint32_t>(rest % 60 * 50)};
}

std::uint32_t block_checksum(std::span<const std::byte, block_size> block, std::size_t at)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < block_size; i += 4)
        if (i != at)
            sum += long_at(block.data() + i);
    return ~sum + 1; // the block then sums to zero
}

std::uint32_t boot_checksum(std::span<const std::byte, 2 * block_size> boot)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < boot.size(); i += 4) {
        const std::uint32_t d = i == 4 ? 0 : long_at(boot.data() + i);
        const std::uint32_t before = sum;
        sum += d;
        if (sum < before) // the carry goes round
            ++sum;
    }
    return ~sum;
}

unsigned char upper(unsigned char c, bool international)
{
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned char>(c - ('a' - 'A'));
    if (international && c >= 224 && c <= 254 && c != 247)
        return static_cast<unsigned char>(c - 32);
    return c;
}

std::size_t hash_name(std::string_view name, bool international)
{
    auto h = static_cast<std::uint32_t>(name.size());
    for (const char c : name)
        h = (h * 13 + upper(static_cast<unsigned char>(c), international)) & 0x7FF;
    return h % table_entries;
}

bool same_name(std::string_view a, std::string_view b, bool international)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(static_cast<unsigned char>(a[i]), international) !=
            upper(static_cast<unsigned char>(b[i]), international))
            return false;
    return true;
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
    std::memcpy(bytes_.data() + std::size_t{n} * block_size, &b, sizeof b);
}

bool Image::sums(std::uint32_t n) const
{
    const std::span<const std::byte, block_size> b(bytes_.data() + std::size_t{n} * block_size, block_size);
    return block_checksum(b, 20) == long_at(b.data() + 20);
}

void Image::seal(std::uint32_t n)
{
    const std::size_t at = std::size_t{n} * block_size;
    long_word w{};
    w.set(block_checksum(std::span<const std::byte, block_size>(bytes_.data() + at, block_size), 20));
    std::memcpy(bytes_.data() + at + 20, &w, sizeof w);
}

bool Image::load(std::vector<std::byte> bytes, std::string& why)
{
    // A packed image is the likely mistake; else say what sizes an image has.
    if (bytes.size() >= 2 && bytes[0] == std::byte{0x1f} && bytes[1] == std::byte{0x8b}) {
        why = "a gzip-compressed file, not an Amiga disk image: unpack it first (gunzip), then give the image";
        return false;
    }
    if (bytes.size() != dd_bytes && bytes.size() != hd_bytes) {
        why = "not an Amiga disk image, which is " + std::to_string(dd_bytes) + " bytes (double density) or " +
              std::to_string(hd_bytes) + " bytes (high density)";
        return false;
    }
    BootBlock boot{};
    std::memcpy(&boot, bytes.data(), sizeof boot);
    if (std::memcmp(boot.disk_type, "DOS", 3) != 0) {
        why = "not an AmigaDOS disk";
        return false;
    }
    const auto kind = static_cast<unsigned char>(boot.disk_type[3]);
    if (kind > 5) {
        why = "file system DOS\\" + number(kind) + " is not supported";
        return false;
    }
    Image next;
    next.bytes_ = std::move(bytes);
    next.blocks_ = static_cast<std::uint32_t>(next.bytes_.size() / block_size);
    next.root_ = next.blocks_ / 2;
    next.flags_ = kind;
    const auto top = next.block<RootBlock>(next.root_);
    const std::string name = "root block " + number(next.root_);
    if (!next.sums(next.root_)) {
        why = name + " has a bad checksum";
        return false;
    }
    if (top.type.get() != type_header || top.secondary_type.get() != sub_root ||
        top.table_size.get() != table_entries) {
        why = name + " is not a root block";
        return false;
    }
    *this = std::move(next);
    return true;
}

bool Image::header_block(std::uint32_t n, std::string_view path, std::string& why) const
{
    if (!inside(n)) {
        why = std::string(path) + ": block number " + number(n) + " is outside the disk";
        return false;
    }
    if (!sums(n)) {
        why = std::string(path) + ": block " + number(n) + " has a bad checksum";
        return false;
    }
    if (block<FileHeader>(n).type.get() != type_header) {
        why = std::string(path) + ": block " + number(n) + " is not a header block";
        return false;
    }
    return true;
}

bool Image::lookup(std::uint32_t dir, std::string_view name, std::string_view path, std::uint32_t& found,
                   std::string& why) const
{
    const auto table = block<DirectoryBlock>(dir);
    std::vector<bool> seen(blocks_);
    for (std::uint32_t n = table.hash_table[hash_name(name, international())].get(); n != 0;) {
        if (inside(n) && seen[n]) {
            why = folder_of(path) + ": hash chain loops";
            return false;
        }
        if (!header_block(n, path, why))
            return false;
        seen[n] = true;
        const auto h = block<FileHeader>(n);
        const std::string_view stored(h.name, std::min<std::size_t>(h.name_length, name_max));
        if (same_name(stored, name, international())) {
            found = n;
            return true;
        }
        n = h.hash_chain.get();
    }
    why = std::string(path) + ": not found";
    return false;
}

bool Image::entry_of(std::uint32_t n, std::uint32_t dir, std::string path, Entry& out, std::string& why) const
{
    const auto h = block<FileHeader>(n);
    Entry e{n, dir, h.byte_size.get(), std::move(path)};
    if (h.parent.get() != dir) {
        why = e.path + ": block " + number(n) + " has the wrong parent";
        return false;
    }
    const std::uint64_t needed = (std::uint64_t{e.size} + payload() - 1) / payload();
    const std::uint64_t here = std::min<std::uint64_t>(needed, table_entries);
    if (needed > blocks_ || h.high_seq.get() != here || (needed <= table_entries) != (h.extension.get() == 0)) {
        why = disagrees(e);
        return false;
    }
    out = std::move(e);
    return true;
}

bool Image::find(std::string_view folder, std::string_view name, Entry& out, std::string& why) const
{
    if (bytes_.empty()) {
        why = "no image loaded";
        return false;
    }
    std::uint32_t dir = root_;
    std::string path;
    while (!folder.empty()) {
        const auto slash = folder.find('/');
        const std::string_view part = folder.substr(0, slash);
        folder = slash == std::string_view::npos ? std::string_view() : folder.substr(slash + 1);
        if (part.empty())
            continue;
        path = joined(path, part);
        std::uint32_t n = 0;
        if (!lookup(dir, part, path, n, why))
            return false;
        if (block<FileHeader>(n).secondary_type.get() != sub_dir) {
            why = path + ": not a folder";
            return false;
        }
        dir = n;
    }
    path = joined(path, name);
    std::uint32_t n = 0;
    if (!lookup(dir, name, path, n, why))
        return false;
    const std::uint32_t type = block<FileHeader>(n).secondary_type.get();
    if (type != sub_file) {
        why = path + (type == sub_dir ? ": is a folder" : ": is a link or of an unknown kind, not a file");
        return false;
    }
    return entry_of(n, dir, path, out, why);
}

bool Image::data_block(const Entry& e, std::uint64_t index, std::uint32_t n, std::string& why) const
{
    if ((flags_ & flag_ffs) != 0)
        return true; // nothing in an FFS data block to check
    if (!sums(n)) {
        why = e.path + ": block " + number(n) + " has a bad checksum";
        return false;
    }
    const auto d = block<DataBlock>(n);
    if (d.type.get() != type_data) {
        why = e.path + ": block " + number(n) + " is not a data block";
        return false;
    }
    if (d.header_key.get() != e.header || d.seq_num.get() != index + 1) {
        why = e.path + ": data block " + number(n) + " is out of place";
        return false;
    }
    const std::uint64_t rest = e.size - index * ofs_payload;
    if (d.data_size.get() != std::min<std::uint64_t>(rest, ofs_payload)) {
        why = disagrees(e);
        return false;
    }
    return true;
}

bool Image::extension_block(const Entry& e, std::uint32_t n, const std::vector<std::uint32_t>& tables,
                            std::string& why) const
{
    if (!inside(n)) {
        why = e.path + ": block number " + number(n) + " is outside the disk";
        return false;
    }
    if (std::find(tables.begin(), tables.end(), n) != tables.end()) {
        why = e.path + ": extension chain loops";
        return false;
    }
    if (!sums(n)) {
        why = e.path + ": block " + number(n) + " has a bad checksum";
        return false;
    }
    const auto x = block<ExtensionBlock>(n);
    if (x.type.get() != type_list || x.secondary_type.get() != sub_file || x.parent.get() != e.header) {
        why = e.path + ": block " + number(n) + " is not an extension block of this file";
        return false;
    }
    return true;
}

bool Image::walk(const Entry& e, std::uint64_t first, std::uint64_t last, const Visit& visit,
                 std::string& why) const
{
    if (!header_block(e.header, e.path, why))
        return false;
    const std::uint64_t total = (std::uint64_t{e.size} + payload() - 1) / payload();
    if (block<FileHeader>(e.header).byte_size.get() != e.size || total > blocks_ || last >= total) {
        why = disagrees(e);
        return false;
    }
    std::vector<std::uint32_t> tables; // at most blocks_ / 72 of them
    std::uint32_t table = e.header;
    for (std::uint64_t base = 0;; base += table_entries) {
        if (base != 0 && !extension_block(e, table, tables, why))
            return false;
        tables.push_back(table);
        // Header and extension blocks keep high_seq and the table at the same offsets.
        const auto t = block<ExtensionBlock>(table);
        const std::uint64_t count = std::min<std::uint64_t>(total - base, table_entries);
        const bool end = base + count == total;
        // The last table ends the chain; any other leads on.
        if (t.high_seq.get() != count || end != (t.extension.get() == 0)) {
            why = disagrees(e);
            return false;
        }
        for (std::uint64_t i = std::max(first, base); i <= last && i < base + count; ++i) {
            const std::uint32_t n = t.data_blocks[table_entries - 1 - (i - base)].get();
            if (!inside(n)) {
                why = e.path + ": block number " + number(n) + " is outside the disk";
                return false;
            }
            if (!visit(i, n, why))
                return false;
        }
        if (base + count > last)
            return true;
        table = t.extension.get();
    }
}

bool Image::read(const Entry& e, std::uint64_t offset, std::span<std::byte> out, std::string& why) const
{
    if (offset > e.size || out.size() > e.size - offset) {
        why = e.path + ": " + number(out.size()) + " bytes at " + number(offset) + " lie past the end of the file";
        return false;
    }
    if (out.empty())
        return true;
    const std::size_t per = payload();
    const std::size_t skip = (flags_ & flag_ffs) != 0 ? 0 : block_size - ofs_payload;
    const Visit copy = [&](std::uint64_t index, std::uint32_t n, std::string& w) {
        if (!data_block(e, index, n, w))
            return false;
        const std::uint64_t start = index * per;
        const std::uint64_t from = std::max(start, offset);
        const std::uint64_t to = std::min(start + per, offset + out.size());
        std::memcpy(out.data() + (from - offset), bytes_.data() + std::size_t{n} * block_size + skip + (from - start),
                    to - from);
        return true;
    };
    return walk(e, offset / per, (offset + out.size() - 1) / per, copy, why);
}

bool Image::cache_chain(std::uint32_t dir, const std::string& folder, std::vector<bool>& seen, const Record& each,
                        std::string& why) const
{
    for (std::uint32_t n = block<DirectoryBlock>(dir).extension.get(); n != 0;) {
        if (!inside(n)) {
            why = folder + ": block number " + number(n) + " is outside the disk";
            return false;
        }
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
            bool fits = pos + sizeof rec + 1 <= sizeof c.data;
            std::size_t length = 0;
            if (fits) {
                std::memcpy(&rec, c.data + pos, sizeof rec);
                length = sizeof rec + rec.name_length; // then the comment's length byte
                fits = length < sizeof c.data - pos;
            }
            if (fits) {
                length += 1 + c.data[pos + length];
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

bool Image::rewrite(const Entry& e, std::span<const std::byte> data, Date when, std::string& why)
{
    if (data.size() != e.size) {
        why = e.path + ": new content is " + number(data.size()) + " bytes, the file has " + number(e.size);
        return false;
    }
    if (!header_block(e.header, e.path, why))
        return false;
    if (block<FileHeader>(e.header).byte_size.get() != e.size) {
        why = disagrees(e);
        return false;
    }
    std::uint32_t cache = 0;
    std::size_t at = 0;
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
            const std::size_t start = index * per;
            const std::size_t length = std::min(per, data.size() - start);
            std::byte* p = bytes_.data() + std::size_t{n} * block_size;
            if ((flags_ & flag_ffs) != 0) {
                std::memcpy(p, data.data() + start, length);
            } else {
                std::memcpy(p + offsetof(DataBlock, data), data.data() + start, length);
                seal(n);
            }
            return true;
        };
        std::string unused;
        walk(e, 0, last, write, unused);
    }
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

    if (cache != 0) {
        DirCacheRecord rec{};
        std::byte* p = bytes_.data() + std::size_t{cache} * block_size + at;
        std::memcpy(&rec, p, sizeof rec);
        rec.days.set(static_cast<std::uint16_t>(std::min<std::uint32_t>(when.days, 0xFFFF)));
        rec.minutes.set(static_cast<std::uint16_t>(when.minutes));
        rec.ticks.set(static_cast<std::uint16_t>(when.ticks));
        std::memcpy(p, &rec, sizeof rec);
        seal(cache);
    }
    return true;
}

// The folder's cache chain, and one record in it for each entry, no other.
bool Image::check_cache(std::uint32_t dir, const std::string& path, std::vector<std::uint32_t> entries,
                        std::vector<bool>& seen, std::string& why) const
{
    std::vector<std::uint32_t> records;
    const Record collect = [&](std::uint32_t, std::size_t, std::uint32_t header) {
        records.push_back(header);
        return true;
    };
    if (!cache_chain(dir, path, seen, collect, why))
        return false;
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
    if (e.size != 0) {
        const Visit mark = [&](std::uint64_t index, std::uint32_t d, std::string& w) {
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
    const std::string_view name(h.name, std::min<std::size_t>(h.name_length, name_max));
    std::string inner = joined(path, name);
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
    if (type != sub_file_link && type != sub_dir_link && type != sub_soft_link) {
        why = inner + ": block " + number(n) + " is neither a file nor a folder";
        return false;
    }
    return true;
}

bool Image::check_directory(std::uint32_t dir, const std::string& path, std::vector<bool>& seen,
                            std::vector<std::pair<std::uint32_t, std::string>>& todo, std::string& why) const
{
    const auto table = block<DirectoryBlock>(dir);
    const std::string shown = path.empty() ? std::string("root folder") : path;
    std::vector<std::uint32_t> entries;
    for (std::size_t slot = 0; slot < table_entries; ++slot) {
        for (std::uint32_t n = table.hash_table[slot].get(); n != 0; n = block<FileHeader>(n).hash_chain.get()) {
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
    if ((flags_ & flag_dircache) != 0)
        return check_cache(dir, shown, std::move(entries), seen, why);
    return true;
}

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
    for (std::uint32_t i = 0; i < pages; ++i) {
        const std::uint32_t n = top.bitmap_pages[i].get();
        if (n == 0) {
            why = "root block " + number(root_) + " names no bitmap block";
            return false;
        }
        bool good = inside(n) && !seen[n];
        if (good) {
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
        const std::size_t word_at = static_cast<std::size_t>(page) * block_size + 4 + static_cast<std::size_t>(bit % bitmap_bits / 32) * 4;
        const bool marked_free = (long_at(bytes_.data() + word_at) >> (bit % 32) & 1U) != 0;
        if (seen[n] && marked_free) {
            why = "bitmap marks block " + number(n) + " free, but it is in use";
            return false;
        }
        if (!seen[n] && !marked_free) {
            why = "bitmap marks block " + number(n) + " in use, but nothing uses it";
            return false;
        }
    }
    return true;
}

} // namespace kaldoc::adf

// The floppy image's blocks and checksums, lookup and reading of files.
#include "amiga/adf.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "amiga/adf_internal.h"

namespace kaldoc::adf {

// Works in whole seconds, so ticks come in steps of 50 and reach at most 2950. For example, 90061
// seconds after the start of 1978 give day 1, minute 61 and 50 ticks.
Date date_of(std::int64_t unix_seconds)
{
    constexpr std::int64_t day = 86400;
    // Eight years of 365 days plus the leap days of 1972 and 1976: 2920 + 2.
    constexpr std::int64_t epoch = 2922 * day; // 1970-01-01 to 1978-01-01
    if (unix_seconds < epoch)
        return {0, 0, 0};
    const std::int64_t s = unix_seconds - epoch;
    const std::int64_t days = s / day;
    const std::int64_t rest = s % day;
    return {static_cast<std::uint32_t>(std::min<std::int64_t>(days, std::numeric_limits<std::uint32_t>::max())),
            static_cast<std::uint32_t>(rest / 60), static_cast<std::uint32_t>(rest % 60 * 50)};
}

// The long word at `at` is left out of the sum, so its old value does not matter. `at` must be a
// multiple of 4, or nothing is left out. If the other words sum to 5, the result is 0xFFFFFFFB,
// and adding the two wraps to zero.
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
        // The long word at offset 4 holds the checksum itself, so it counts as zero.
        const std::uint32_t d = i == 4 ? 0 : long_at(boot.data() + i);
        const std::uint32_t before = sum;
        sum += d;
        // A sum smaller than before means the addition wrapped: 0xFFFFFFFF + 2 gives 1, then 2
        // with the carry. The increment cannot wrap again, because a wrapped sum is at most
        // 0xFFFFFFFE.
        if (sum < before) // the carry goes round
            ++sum;
    }
    return ~sum;
}

unsigned char upper(unsigned char c, bool international)
{
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned char>(c - ('a' - 'A'));
    // Lower case lies 32 above upper case here too. 255 stays as it is, since 223 is the sharp s
    // and not its capital.
    if (international && c >= 224 && c <= 254 && c != 247)
        return static_cast<unsigned char>(c - 32);
    return c;
}

std::size_t hash_name(std::string_view name, bool international)
{
    // The length seeds the hash, and each step keeps 11 bits. "A" and "a" both give 1 * 13 + 65 =
    // 78, which is slot 78 % 72 = 6.
    auto h = static_cast<std::uint32_t>(name.size());
    for (const char c : name)
        h = (h * 13 + upper(static_cast<unsigned char>(c), international)) & 0x7FF;
    return h % table_entries;
}

bool same_name(std::string_view a, std::string_view b, bool international)
{
    // Equal lengths also keep b[i] within range in the loop below.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(static_cast<unsigned char>(a[i]), international) !=
            upper(static_cast<unsigned char>(b[i]), international))
            return false;
    return true;
}

// Does not check n, so the caller must know that the block lies within the image. Serves blocks
// with their checksum at offset 20, not bitmap blocks.
bool Image::sums(std::uint32_t n) const
{
    const std::span<const std::byte, block_size> b(bytes_.data() + std::size_t{n} * block_size, block_size);
    return block_checksum(b, 20) == long_at(b.data() + 20);
}

// Must run before block n is altered, or the altered bytes would be kept as the loaded ones. Later
// calls for the same block do nothing. The copy of touched_[i] starts at i * block_size in
// before_, so both must grow together.
void Image::touch(std::uint32_t n)
{
    // Sized at the first change, so an image that is just read does not pay for it.
    if (kept_.empty())
        kept_.resize(blocks_);
    if (kept_[n])
        return;
    kept_[n] = true;
    touched_.push_back(n);
    const auto at = static_cast<std::ptrdiff_t>(std::size_t{n} * block_size);
    before_.insert(before_.end(), bytes_.begin() + at, bytes_.begin() + at + block_size);
}

std::vector<std::uint32_t> Image::changed() const
{
    std::vector<std::uint32_t> out;
    // Compares contents, so a block that was touched but holds its loaded bytes again is not
    // listed.
    for (std::size_t i = 0; i < touched_.size(); ++i)
        if (std::memcmp(bytes_.data() + std::size_t{touched_[i]} * block_size, before_.data() + i * block_size,
                        block_size) != 0)
            out.push_back(touched_[i]);
    std::sort(out.begin(), out.end());
    return out;
}

// Call it after the block's other fields are final: a later change to them would make the stored
// checksum wrong.
void Image::seal(std::uint32_t n)
{
    touch(n);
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
    // The size check above guarantees that the two boot blocks are there to copy.
    BootBlock boot{};
    std::memcpy(&boot, bytes.data(), sizeof boot);
    if (std::memcmp(boot.disk_type, "DOS", 3) != 0) {
        why = "not an AmigaDOS disk";
        return false;
    }
    // The fourth byte is a raw number, not a digit, and its bits become flags_: 3 is FFS with
    // international names, 5 is FFS with a directory cache. Unsigned, a byte above 127 cannot pass
    // as a negative kind.
    const auto kind = static_cast<unsigned char>(boot.disk_type[3]);
    if (kind > 5) {
        why = "file system DOS\\" + number(kind) + " is not supported";
        return false;
    }
    // Built aside and moved over *this at the end, so a refused image leaves the one loaded before
    // as it was. Success also starts with no record of touched blocks.
    Image next;
    next.bytes_ = std::move(bytes);
    next.blocks_ = static_cast<std::uint32_t>(next.bytes_.size() / block_size);
    // The root sits in the middle, block 880 or 1760. It is worked out from the size; the boot
    // block's root_block is not consulted.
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
    // The range comes first, because sums() and block() use n as an index.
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
    // This also reads the root: both block layouts keep the hash table at offset 24.
    const auto table = block<DirectoryBlock>(dir);
    std::vector<bool> seen(blocks_);
    for (std::uint32_t n = table.hash_table[hash_name(name, international())].get(); n != 0;) {
        // n comes from the disk and may be too large for `seen`, hence inside() first. A number
        // out of range falls through to header_block(), which reports it.
        if (inside(n) && seen[n]) {
            why = folder_of(path) + ": hash chain loops";
            return false;
        }
        if (!header_block(n, path, why))
            return false;
        seen[n] = true;
        const auto h = block<FileHeader>(n);
        // The length byte can say up to 255, so it is capped at the size of the name field. The
        // view points into the local copy h and ends with it.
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
    // Rounds up, in 64 bits so that a huge size cannot wrap. With OFS, 1000 bytes need (1000 +
    // 487) / 488 = 3 blocks; an empty file needs none.
    const std::uint64_t needed = (std::uint64_t{e.size} + payload() - 1) / payload();
    const std::uint64_t here = std::min<std::uint64_t>(needed, table_entries);
    // The header's table holds up to 72 blocks, and an extension must exist exactly when the file
    // needs more. An 80-block file therefore has high_seq 72 and a non-zero extension.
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
    // Takes one component per round, descending from the root. Empty parts are skipped, so
    // "/DATA//" means the same as "DATA".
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
        // lookup() accepts any header block, so a file or link in the middle of the path is
        // stopped here.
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
    // The block must name this file's header, and its number counts from 1 while index counts from
    // 0.
    if (d.header_key.get() != e.header || d.seq_num.get() != index + 1) {
        why = e.path + ": data block " + number(n) + " is out of place";
        return false;
    }
    // Every block is full except perhaps the last: for 1000 bytes, index 2 holds 1000 - 976 = 24.
    // walk() keeps index below the block count, so the subtraction cannot wrap.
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
    // `tables` starts with the file header, so a chain leading back to it is caught as well.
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

// Visits the blocks from first to last, both included, in file order. Tables before `first` are
// checked on the way, those after the one holding `last` are not read.
bool Image::walk(const Entry& e, std::uint64_t first, std::uint64_t last, const Visit& visit,
                 std::string& why) const
{
    if (!header_block(e.header, e.path, why))
        return false;
    const std::uint64_t total = (std::uint64_t{e.size} + payload() - 1) / payload();
    // The entry may no longer match the image, so its size is compared again. An empty file has
    // total 0 and is refused for any range.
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
        // base stays below total: another round happens only if `last`, itself below total, lies
        // beyond this table.
        const std::uint64_t count = std::min<std::uint64_t>(total - base, table_entries);
        const bool end = base + count == total;
        // The last table ends the chain; any other leads on.
        if (t.high_seq.get() != count || end != (t.extension.get() == 0)) {
            why = disagrees(e);
            return false;
        }
        for (std::uint64_t i = std::max(first, base); i <= last && i < base + count; ++i) {
            // Tables fill from the end: index 0 is in slot 71, and index 73 is in slot 70 of the
            // first extension block.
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
    // Compared by subtraction, since offset + out.size() could wrap.
    if (offset > e.size || out.size() > e.size - offset) {
        why = e.path + ": " + number(out.size()) + " bytes at " + number(offset) + " lie past the end of the file";
        return false;
    }
    // Needed before the walk: with nothing to read, the last index below would be wrong, and
    // walk() refuses empty files.
    if (out.empty())
        return true;
    const std::size_t per = payload();
    const std::size_t skip = (flags_ & flag_ffs) != 0 ? 0 : block_size - ofs_payload;
    const Visit copy = [&](std::uint64_t index, std::uint32_t n, std::string& w) {
        if (!data_block(e, index, n, w))
            return false;
        // Copies the overlap of this block with the wanted range. With OFS, 20 bytes at offset 480
        // take 8 from the end of block 0 and 12 from the start of block 1. If a later block fails,
        // `out` keeps what was already copied.
        const std::uint64_t start = index * per;
        const std::uint64_t from = std::max(start, offset);
        const std::uint64_t to = std::min(start + per, offset + out.size());
        std::memcpy(out.data() + (from - offset), bytes_.data() + std::size_t{n} * block_size + skip + (from - start),
                    to - from);
        return true;
    };
    return walk(e, offset / per, (offset + out.size() - 1) / per, copy, why);
}

} // namespace kaldoc::adf

/*
 * Builds one AmigaDOS volume of a chosen block size inside a disk, from byte offset_ on. The
 * constructor writes the boot blocks and reserves the root and the bitmap's blocks; folder() and
 * file() then add entries. Data and list blocks go to the disk at once, but the root and the
 * headers wait in meta_, because later entries change their hash tables. finish() writes these,
 * the directory caches and the bitmap, so it must be the last call, made once. children_ serves
 * lookups and caches, used_ the bitmap.
 */
#include "volume_make.h"

#include <algorithm>
#include <cstring>

namespace kaldoc::adf {

namespace {

std::uint32_t load(const std::vector<std::byte>& b, std::size_t at)
{
    long_word w{};
    std::memcpy(&w, b.data() + at, sizeof w);
    return w.get();
}

void store(std::vector<std::byte>& b, std::size_t at, std::uint64_t v)
{
    long_word w{};
    w.set(static_cast<std::uint32_t>(v));
    std::memcpy(b.data() + at, &w, sizeof w);
}

void store16(std::vector<std::byte>& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::byte>(v >> 8);
    b[at + 1] = static_cast<std::byte>(v);
}

void seal(std::vector<std::byte>& b, std::size_t at)
{
    store(b, at, 0);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < b.size(); i += 4)
        sum += load(b, i);
    store(b, at, 0u - sum);
}

void stamp(std::vector<std::byte>& b, std::size_t at, const Date& d)
{
    store(b, at, d.days);
    store(b, at + 4, d.minutes);
    store(b, at + 8, d.ticks);
}

} // namespace

// The hash table has 56 longs fewer than the block: 72 for 512 bytes. next_ is initialised from
// root_, so root_ must stay declared before it in the class.
VolumeMaker::VolumeMaker(rdb::Made& disk, std::uint64_t offset, std::uint64_t blocks, std::uint32_t block_bytes,
                         unsigned dos_type, Date when, std::string_view volume)
    : disk_(disk), offset_(offset), blocks_(blocks), bsize_(block_bytes), table_(block_bytes / 4 - 56),
      ffs_((dos_type & flag_ffs) != 0), international_((dos_type & (flag_intl | flag_dircache)) != 0),
      long_names_(dos_type >= 6), cached_(dos_type == 4 || dos_type == 5), when_(when),
      root_((blocks - 1 + 2) / 2), next_(root_ + 1)
{
    Block boot(std::size_t{bsize_} * 2, std::byte{0});
    std::memcpy(boot.data(), "DOS", 3);
    boot[3] = static_cast<std::byte>(dos_type);
    store(boot, 8, root_);
    if (bsize_ == block_size)
        store(boot, 4, boot_checksum(std::span<const std::byte, 2 * adf::block_size>(boot.data(), 2 * adf::block_size)));
    disk_.put(offset_, boot);
    used_.push_back(root_);

    const std::uint64_t bits = std::uint64_t{bsize_ / 4 - 1} * 32;
    // A 512-byte page holds 127 longs of bits, 4064 blocks. 200000 blocks need 50 pages: 25 listed
    // in the root and 25 in one extension block, which has room for 127.
    const std::uint64_t pages = (blocks_ - 2 + bits - 1) / bits;
    const std::uint64_t per_extension = bsize_ / 4 - 1;
    const std::uint64_t extensions = pages > 25 ? (pages - 25 + per_extension - 1) / per_extension : 0;
    std::string unused;
    // Taken before any file so that the pages lie in a row, which lets write_bitmap() write them
    // as one piece.
    for (std::uint64_t i = 0; i < pages; ++i) {
        std::uint64_t n = 0;
        (void)allocate(n, unused);
        maps_.push_back(n);
    }
    for (std::uint64_t i = 0; i < extensions; ++i) {
        std::uint64_t n = 0;
        (void)allocate(n, unused);
        map_extensions_.push_back(n);
    }

    Block r(bsize_, std::byte{0});
    store(r, 0, type_header);
    store(r, 12, table_);
    // Becomes true only with finish(), which writes the bitmap.
    store(r, bsize_ - 200, bitmap_valid);
    for (std::size_t i = 0; i < std::min<std::size_t>(25, maps_.size()); ++i)
        store(r, bsize_ - 196 + 4 * i, maps_[i]);
    store(r, bsize_ - 96, map_extensions_.empty() ? 0 : map_extensions_.front());
    stamp(r, bsize_ - 92, when_);
    const std::size_t length = std::min<std::size_t>(volume.size(), name_max);
    r[bsize_ - 80] = static_cast<std::byte>(length);
    std::memcpy(r.data() + bsize_ - 79, volume.data(), length);
    stamp(r, bsize_ - 40, when_);
    stamp(r, bsize_ - 28, when_);
    store(r, bsize_ - 4, sub_root);
    // Kept unsealed: entry() still fills its hash slots and write_cache() its cache pointer.
    meta_[root_] = r;
}

bool VolumeMaker::allocate(std::uint64_t& n, std::string& why)
{
    if (handed_ + 3 > blocks_) {
        why = "the volume is full";
        return false;
    }
    n = next_;
    ++handed_;
    // Numbers climb to the end of the volume and go on at 2, past the boot blocks: with 1760
    // blocks, 881 to 1759, then 2 upward. Blocks are never given back, so those of a failed file()
    // stay marked as used.
    next_ = next_ + 1 == blocks_ ? 2 : next_ + 1;
    used_.push_back(n);
    return true;
}

std::size_t VolumeMaker::hash(std::string_view name) const
{
    // Starts from the length. "a" and "A" both give 1 * 13 + 65 = 78, and 78 % 72 is slot 6, so
    // names that differ only in case share a chain.
    auto h = static_cast<std::uint32_t>(name.size());
    for (const char c : name)
        h = (h * 13 + upper(static_cast<unsigned char>(c), international_)) & 0x7FF;
    return h % table_;
}

std::uint64_t VolumeMaker::block_of(std::string_view path) const
{
    // Whole paths are compared, case included. 0 can mean none because block 0 is a boot block; an
    // empty path gives 0 too, so place() handles the root itself.
    for (const Child& c : children_)
        if (c.path == path)
            return c.header;
    return 0;
}

bool VolumeMaker::place(std::string_view folder, std::string_view name, std::uint64_t& dir, std::string& path,
                        std::string& why)
{
    const std::size_t most = long_names_ ? 107 : name_max;
    if (name.empty() || name.size() > most || name.find_first_of("/:") != std::string_view::npos) {
        why = "a name of 1 to " + std::to_string(most) + " characters without '/' or ':'";
        return false;
    }
    dir = folder.empty() ? root_ : block_of(folder);
    // The root is let through by number, as its type is sub_root and not sub_dir. A file named as
    // the folder fails on its type.
    if (dir == 0 || (dir != root_ && load(meta_.at(dir), bsize_ - 4) != sub_dir)) {
        why = std::string(folder) + ": no such folder";
        return false;
    }
    path = folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
    for (const Child& c : children_) {
        // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole path is the
        // name.
        const std::string_view other = std::string_view(c.path).substr(c.path.rfind('/') + 1);
        if (c.dir == dir && same_name(other, name, international_)) {
            why = path + ": already there";
            return false;
        }
    }
    return true;
}

// The fields of a header block that files and folders share; the block is
// linked at the head of its hash chain.
void VolumeMaker::entry(Block& b, std::uint64_t n, std::uint64_t dir, std::string_view name, std::uint32_t type)
{
    store(b, 0, type_header);
    store(b, 4, n);
    stamp(b, date_at(), when_);
    b[name_at()] = static_cast<std::byte>(name.size());
    std::memcpy(b.data() + name_at() + 1, name.data(), name.size());
    // The comment, empty, follows a long name; an old-style one has its own place.
    Block& d = meta_.at(dir);
    const std::size_t slot = 24 + 4 * hash(name);
    // The old head of the chain must be read before the slot is overwritten, or the new block
    // would point to itself. An empty slot gives 0, the end of the chain.
    store(b, bsize_ - 16, load(d, slot));
    store(d, slot, n);
    store(b, bsize_ - 12, dir);
    store(b, bsize_ - 4, type);
}

bool VolumeMaker::folder(std::string_view path, std::string& why)
{
    // "a/b/c" splits into parent "a/b" and name "c"; without a slash the parent is empty, which
    // means the root.
    const auto slash = path.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::uint64_t dir = 0;
    std::string full;
    std::uint64_t n = 0;
    if (!place(parent, name, dir, full, why) || !allocate(n, why))
        return false;
    Block b(bsize_, std::byte{0});
    entry(b, n, dir, name, sub_dir);
    meta_[n] = b;
    children_.push_back({dir, n, full});
    return true;
}

// The file's data blocks; runs of neighbouring blocks go to the disk as one
// piece each.
void VolumeMaker::write_data(std::uint64_t header, const std::vector<std::uint64_t>& list,
                             std::span<const std::byte> data)
{
    const std::size_t per = payload();
    const std::size_t count = list.size();
    Block run;
    std::uint64_t run_start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Only the last block can be short. The subtraction cannot wrap, as file() sizes the list
        // to the data rounded up to whole payloads.
        const std::size_t length = std::min(per, data.size() - i * per);
        Block d(bsize_, std::byte{0});
        if (ffs_) {
            std::memcpy(d.data(), data.data() + i * per, length);
        } else {
            // Without flag_ffs each data block carries 24 bytes of its own: among them its number
            // from 1, its length and the next block, 0 at the end. The checksum covers the data
            // too, so it goes in last.
            store(d, 0, type_data);
            store(d, 4, header);
            store(d, 8, i + 1);
            store(d, 12, length);
            store(d, 16, i + 1 < count ? list[i + 1] : 0);
            std::memcpy(d.data() + 24, data.data() + i * per, length);
            seal(d, 20);
        }
        // The run goes on only if this block follows its last one. After 1758 and 1759 in a volume
        // of 1760 blocks, allocate() wraps to 2, so the run is written out and a new one starts.
        if (!run.empty() && list[i] != run_start + run.size() / bsize_) {
            disk_.put(offset_ + run_start * bsize_, run);
            run.clear();
        }
        if (run.empty())
            run_start = list[i];
        run.insert(run.end(), d.begin(), d.end());
    }
    if (!run.empty())
        disk_.put(offset_ + run_start * bsize_, run);
}

bool VolumeMaker::file(std::string_view folder, std::string_view name, std::span<const std::byte> data,
                       std::string& why)
{
    // Every block is allocated before anything is written, so a full volume leaves no part of the
    // file on the disk.
    std::uint64_t dir = 0;
    std::string path;
    std::uint64_t header = 0;
    if (!place(folder, name, dir, path, why) || !allocate(header, why))
        return false;
    const std::size_t per = payload();
    const std::size_t count = (data.size() + per - 1) / per;
    std::vector<std::uint64_t> list(count);
    for (std::uint64_t& n : list)
        if (!allocate(n, why))
            return false;
    std::vector<std::uint64_t> tables{header};
    // The header lists up to table_ data blocks and each list block as many again: with 72, a file
    // of 72 blocks needs no list block, 73 need one and 145 need two.
    for (std::size_t i = table_; i < count; i += table_) {
        std::uint64_t n = 0;
        if (!allocate(n, why))
            return false;
        tables.push_back(n);
    }
    write_data(header, list, data);
    for (std::size_t t = 0; t < tables.size(); ++t) {
        Block b(bsize_, std::byte{0});
        const std::size_t base = t * table_;
        // The inner min keeps the subtraction from wrapping. With 73 blocks the header lists 72
        // and the list block 73 - 72 = 1.
        const std::size_t here = std::min<std::size_t>(count - std::min(count, base), table_);
        store(b, 8, here);
        // The table fills from its end backwards: with 72 entries the first block goes at 24 + 4 *
        // 71 = 308, the second at 304.
        for (std::size_t i = 0; i < here; ++i)
            store(b, 24 + 4 * (table_ - 1 - i), list[base + i]);
        store(b, bsize_ - 8, t + 1 < tables.size() ? tables[t + 1] : 0);
        if (t == 0) {
            store(b, 16, count == 0 ? 0 : list[0]);
            store(b, bsize_ - 188, data.size());
            entry(b, header, dir, name, sub_file);
            // Left for finish() to seal and write; write_cache() also reads the name, size and
            // type from it.
            meta_[header] = b;
        } else {
            store(b, 0, type_list);
            store(b, 4, tables[t]);
            // A list block's parent is the file's header, not the folder. Nothing changes the
            // block later, so it is sealed and written here.
            store(b, bsize_ - 12, header);
            store(b, bsize_ - 4, sub_file);
            seal(b, 20);
            disk_.put(offset_ + tables[t] * bsize_, b);
        }
    }
    children_.push_back({dir, header, path});
    return true;
}

// The folder's directory cache: its children's records packed into as many
// cache blocks as they need, at least one.
bool VolumeMaker::write_cache(std::uint64_t dir, std::string& why)
{
    std::vector<Block> records;
    for (const Child& c : children_) {
        if (c.dir != dir)
            continue;
        const Block& h = meta_.at(c.header);
        const auto length = static_cast<std::uint8_t>(h[name_at()]);
        // Padded to an even size: names of 4 and 5 bytes both make records of 30.
        Block r(24 + length + 1 + (length + 1) % 2, std::byte{0});
        store(r, 0, c.header);
        store(r, 4, load(h, bsize_ - 188));
        store16(r, 16, when_.days);
        store16(r, 18, when_.minutes);
        store16(r, 20, when_.ticks);
        r[22] = static_cast<std::byte>(load(h, bsize_ - 4) & 0xFF);
        r[23] = static_cast<std::byte>(length);
        std::memcpy(r.data() + 24, h.data() + name_at() + 1, length);
        records.push_back(r);
    }
    std::vector<Block> blocks;
    std::vector<std::uint64_t> numbers;
    std::size_t pos = bsize_;
    // The extra pass after the last record gives an empty folder its one block; otherwise it just
    // ends the loop.
    for (std::size_t i = 0; i <= records.size(); ++i) {
        const bool more = i < records.size();
        // A record never spans two blocks: one that does not fit opens a new block, and the block
        // before is linked to it.
        if (blocks.empty() || (more && pos + records[i].size() > bsize_)) {
            std::uint64_t n = 0;
            if (!allocate(n, why))
                return false;
            Block c(bsize_, std::byte{0});
            store(c, 0, type_dircache);
            store(c, 4, n);
            store(c, 8, dir);
            if (!blocks.empty())
                store(blocks.back(), 16, n);
            blocks.push_back(c);
            numbers.push_back(n);
            pos = 24;
        }
        if (!more)
            break;
        std::memcpy(blocks.back().data() + pos, records[i].data(), records[i].size());
        store(blocks.back(), 12, load(blocks.back(), 12) + 1);
        pos += records[i].size();
    }
    // Alters a header in meta_, so it must happen before finish() seals them.
    store(meta_.at(dir), bsize_ - 8, numbers.front());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        seal(blocks[i], 20);
        disk_.put(offset_ + numbers[i] * bsize_, blocks[i]);
    }
    return true;
}

// Every block free but the used ones; the extension blocks list the pages
// past the root's 25.
void VolumeMaker::write_bitmap()
{
    const std::uint64_t bits = std::uint64_t{bsize_ / 4 - 1} * 32;
    // Sorted so that `u` can move along with the block numbers in a single pass over all pages.
    std::sort(used_.begin(), used_.end());
    auto u = used_.begin();
    // The pages lie one after the other past the root: written as one piece.
    Block all;
    const bool together = maps_.back() + 1 - maps_.front() == maps_.size();
    for (std::size_t page = 0; page < maps_.size(); ++page) {
        // Starts with every block free; bits are cleared for used blocks and for those past the
        // volume's end. Block 880 is bit 878 of the first page: the long at 4 + 27 * 4 = 112, bit
        // 14.
        Block m(bsize_, std::byte{0xFF});
        for (std::uint64_t bit = 0; bit < bits; ++bit) {
            const std::uint64_t n = 2 + page * bits + bit;
            while (u != used_.end() && *u < n)
                ++u;
            if (n >= blocks_ || (u != used_.end() && *u == n)) {
                const std::size_t at = 4 + bit / 32 * 4;
                store(m, at, load(m, at) & ~(1U << (bit % 32)));
            }
        }
        seal(m, 0);
        if (together)
            all.insert(all.end(), m.begin(), m.end());
        else
            disk_.put(offset_ + maps_[page] * bsize_, m);
    }
    if (together)
        disk_.put(offset_ + maps_.front() * bsize_, all);
    const std::size_t per_extension = bsize_ / 4 - 1;
    for (std::size_t e = 0; e < map_extensions_.size(); ++e) {
        // The last long links to the next extension block, and there is no checksum. Entries past
        // the last page stay 0.
        Block x(bsize_, std::byte{0});
        for (std::size_t i = 0; i < per_extension; ++i) {
            const std::size_t page = 25 + e * per_extension + i;
            if (page < maps_.size())
                store(x, 4 * i, maps_[page]);
        }
        store(x, bsize_ - 4, e + 1 < map_extensions_.size() ? map_extensions_[e + 1] : 0);
        disk_.put(offset_ + map_extensions_[e] * bsize_, x);
    }
}

bool VolumeMaker::finish(std::string& why)
{
    // Caches come first: they take blocks, which the bitmap must show, and set pointers in the
    // headers, which the checksums must cover.
    if (cached_) {
        std::vector<std::uint64_t> dirs{root_};
        for (const Child& c : children_)
            if (load(meta_.at(c.header), bsize_ - 4) == sub_dir)
                dirs.push_back(c.header);
        for (const std::uint64_t dir : dirs)
            if (!write_cache(dir, why))
                return false;
    }
    for (auto& [n, b] : meta_) {
        seal(b, 20);
        disk_.put(offset_ + n * bsize_, b);
    }
    write_bitmap();
    // The volume may lie inside a larger disk, so the size only ever grows here.
    disk_.resize(std::max(disk_.size(), offset_ + blocks_ * bsize_));
    return true;
}

} // namespace kaldoc::adf

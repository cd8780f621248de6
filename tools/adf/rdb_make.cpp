/*
 * Builds hard-disk images as sparse pieces in a Made object. make_rdb checks each plan, gives out
 * cylinders in order and writes for each partition a PART block and either its contents or a
 * volume from format(); the FSHD and RDSK blocks follow, the latter needing the final cylinder
 * count. make_single makes one volume at offset 0. Both work in a local Made and move it out only
 * on success, so a failed call leaves `out` as it was.
 */
#include "rdb_make.h"

#include <algorithm>
#include <cstring>

#include "amiga/adf.h"

namespace kaldoc::rdb {

namespace {

template <class Block>
std::span<const std::byte> bytes_of(const Block& b)
{
    return std::as_bytes(std::span{&b, 1});
}

void set_bstr(std::uint8_t (&field)[32], std::string_view text)
{
    // One byte of the 32 holds the length, so text past 31 bytes is cut. No terminator is written.
    const std::size_t n = std::min<std::size_t>(text.size(), sizeof field - 1);
    field[0] = static_cast<std::uint8_t>(n);
    std::memcpy(field + 1, text.data(), n);
}

void store_long(std::vector<std::byte>& b, std::size_t at, std::uint32_t v)
{
    long_word w{};
    w.set(v);
    std::memcpy(b.data() + at, &w, sizeof w);
}

std::uint32_t load_long(const std::vector<std::byte>& b, std::size_t at)
{
    long_word w{};
    std::memcpy(&w, b.data() + at, sizeof w);
    return w.get();
}

// The long word at `at` set so that the whole block sums to zero.
void seal_block(std::vector<std::byte>& b, std::size_t at)
{
    // The old checksum must be zero while summing, or it would count in its own replacement. The
    // sum wraps modulo 2^32, so 0 - sum brings the total to zero.
    store_long(b, at, 0);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < b.size(); i += 4)
        sum += load_long(b, i);
    store_long(b, at, 0u - sum);
}

// Boot block, root block and, where the root's pointers reach, the bitmap
// of an empty AmigaDOS volume.
void format(Made& out, std::uint64_t offset, std::uint64_t blocks, std::uint32_t block_size, std::uint32_t dos_type,
            std::string_view volume, std::uint32_t when)
{
    constexpr std::uint32_t reserved = 2;
    // The middle of the volume, reserved blocks counted in: 1760 blocks give (1759 + 2) / 2 = 880.
    const std::uint64_t root = (blocks - 1 + reserved) / 2;
    std::vector<std::byte> boot(std::size_t{block_size} * reserved, std::byte{0});
    store_long(boot, 0, dos_type);
    store_long(boot, 8, static_cast<std::uint32_t>(root));
    // boot_checksum takes a span of fixed size, so other block sizes keep zero here.
    if (block_size == adf::block_size)
        store_long(boot, 4,
                   adf::boot_checksum(std::span<const std::byte, 2 * adf::block_size>(boot.data(), boot.size())));
    out.put(offset, boot);

    const std::size_t end = block_size;
    // One bit a block after the checksum long: a 512-byte map covers 508 * 8 = 4064 blocks.
    const std::uint64_t per_map = std::uint64_t{block_size - 4} * 8;
    const std::uint64_t maps = (blocks - reserved + per_map - 1) / per_map;
    // The root has 25 bitmap pointers, which reach 25 * 4064 + 2 = 101602 blocks of 512 bytes. The
    // maps lie straight after the root, so the last, root + maps, must also fall inside the
    // volume.
    const bool mapped = maps <= 25 && root + maps < blocks;

    std::vector<std::byte> r(block_size, std::byte{0});
    store_long(r, 0, adf::type_header);
    store_long(r, 12, block_size / 4 - 56); // hash table entries
    store_long(r, end - 200, mapped ? 0xFFFFFFFFu : 0);
    for (std::uint64_t i = 0; mapped && i < maps; ++i)
        store_long(r, end - 196 + 4 * i, static_cast<std::uint32_t>(root + 1 + i));
    for (const std::size_t date : {end - 92, end - 40, end - 28})
        store_long(r, date, when);
    const std::size_t length = std::min<std::size_t>(volume.size(), adf::name_max);
    r[end - 80] = static_cast<std::byte>(length);
    std::memcpy(r.data() + end - 79, volume.data(), length);
    store_long(r, end - 4, adf::sub_root);
    seal_block(r, 20);
    out.put(offset + root * block_size, r);

    for (std::uint64_t i = 0; mapped && i < maps; ++i) {
        std::vector<std::byte> map(block_size, std::byte{0});
        for (std::uint64_t bit = 0; bit < per_map; ++bit) {
            // Bit 0 of the first map stands for block 2, as the reserved blocks have no bit. Bits
            // past the last block stay zero, which means used.
            const std::uint64_t n = reserved + i * per_map + bit;
            if (n >= blocks)
                break;
            if (n >= root && n <= root + maps)
                continue; // the root and the bitmap itself are used
            // Skips the checksum long. Block 35 is bit 33: the long at 4 + 4 = 8, bit 1 in it.
            const std::size_t at = 4 + bit / 32 * 4;
            store_long(map, at, load_long(map, at) | (1u << (bit % 32)));
        }
        seal_block(map, 0);
        out.put(offset + (root + 1 + i) * block_size, map);
    }
}

void put_sector(Made& out, std::uint64_t n, std::span<const std::byte> record)
{
    // The record must fit in a sector; the rest is zero. Sealing follows put() because seal()
    // reads the long count and the data back from the disk.
    std::vector<std::byte> s(sector, std::byte{0});
    std::memcpy(s.data(), record.data(), record.size());
    out.put(n * sector, s);
    out.seal(n);
}

bool check_plan(const PartitionPlan& p, std::uint64_t length, std::string& why)
{
    const std::uint32_t b = p.block_size;
    // A power of two has a single bit set: 1024 & 1023 is 0, while 1536 & 1535 is 1024 and is
    // refused.
    if (b < min_block_size || b > max_block_size || (b & (b - 1)) != 0) {
        why = p.drive + ": block size " + std::to_string(b) + " is not allowed";
        return false;
    }
    if (!p.contents.empty() && p.contents.size() != length) {
        why = p.drive + ": contents of " + std::to_string(p.contents.size()) + " bytes for a partition of " +
              std::to_string(length);
        return false;
    }
    return true;
}

} // namespace

// Keeps pieces_ sorted and apart. Pieces that only touch are joined too: 512 bytes put at 512,
// after a piece of 512 at 0, make one piece of 1024. Empty data changes nothing, not even size_.
void Made::put(std::uint64_t offset, std::span<const std::byte> data)
{
    if (data.empty())
        return;
    std::uint64_t from = offset;
    std::uint64_t to = offset + data.size();
    // Every piece that touches the new bytes is merged into one.
    auto first = std::find_if(pieces_.begin(), pieces_.end(),
                              [&](const auto& p) { return p.first + p.second.size() >= from; });
    auto last = first;
    while (last != pieces_.end() && last->first <= to)
        ++last;
    if (first != last) {
        from = std::min(from, first->first);
        to = std::max(to, std::prev(last)->first + std::prev(last)->second.size());
    }
    std::vector<std::byte> merged(to - from, std::byte{0});
    for (auto it = first; it != last; ++it)
        std::copy(it->second.begin(), it->second.end(),
                  merged.begin() + static_cast<std::ptrdiff_t>(it->first - from));
    // Copied after the old pieces so that the new bytes win where they overlap.
    std::copy(data.begin(), data.end(), merged.begin() + static_cast<std::ptrdiff_t>(offset - from));
    const auto at = pieces_.erase(first, last);
    pieces_.insert(at, {from, std::move(merged)});
    size_ = std::max(size_, to);
}

bool Made::read(std::uint64_t offset, std::span<std::byte> out) const
{
    // Compared by subtraction so that offset + size cannot wrap; the first test keeps size_ -
    // offset from going below zero.
    if (offset > size_ || out.size() > size_ - offset)
        return false;
    std::fill(out.begin(), out.end(), std::byte{0});
    const std::uint64_t end = offset + out.size();
    for (const auto& [at, bytes] : pieces_) {
        const std::uint64_t from = std::max(at, offset);
        const std::uint64_t to = std::min(at + bytes.size(), end);
        if (from < to)
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from - at), to - from,
                        out.begin() + static_cast<std::ptrdiff_t>(from - offset));
    }
    return true;
}

Reader Made::reader() const
{
    // The reader holds a pointer to this object, so the disk must outlive it and must not be moved
    // meanwhile.
    return [this](std::uint64_t offset, std::span<std::byte> out) { return read(offset, out); };
}

std::vector<std::byte> Made::flat() const
{
    std::vector<std::byte> all(size_);
    (void)read(0, all);
    return all;
}

std::uint32_t Made::long_at(std::uint64_t offset) const
{
    // A read past the end fails before it writes, so the result is then zero.
    long_word w{};
    (void)read(offset, std::as_writable_bytes(std::span{&w, 1}));
    return w.get();
}

void Made::set_long(std::uint64_t offset, std::uint32_t value)
{
    long_word w{};
    w.set(value);
    put(offset, bytes_of(w));
}

void Made::seal(std::uint64_t n)
{
    const std::uint64_t at = n * sector;
    // The block's own count at byte 4 says how many longs to sum, capped at a sector's 128: a
    // count of 64 sums 256 bytes.
    const std::uint32_t longs = std::min<std::uint32_t>(long_at(at + 4), sector / 4);
    set_long(at + 8, 0);
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < longs; ++i)
        sum += long_at(at + std::uint64_t{4} * i);
    set_long(at + 8, 0u - sum);
}

bool make_rdb(const Geometry& g, const std::vector<PartitionPlan>& parts, Made& out, std::string& why,
              std::uint32_t when)
{
    const std::uint64_t cylinder_sectors = std::uint64_t{g.heads} * g.sectors;
    if (cylinder_sectors == 0) {
        why = "no heads or sectors";
        return false;
    }
    // The Rigid Disk Block, the PART blocks, then the FSHD block.
    const std::uint64_t list_blocks = g.rdsk_block + 1 + parts.size() + 1;
    // Rounded up to whole cylinders: two partitions with the Rigid Disk Block at 0 make 4 blocks,
    // and with 22 sectors a cylinder (4 + 21) / 22 = 1, so cylinder 0 is kept for the list.
    const auto first = static_cast<std::uint32_t>((list_blocks + cylinder_sectors - 1) / cylinder_sectors);

    Made made;
    std::uint32_t cylinder = first;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const PartitionPlan& p = parts[i];
        cylinder += g.gap_cylinders;
        const std::uint64_t track_bytes = std::uint64_t{g.sectors} * sector;
        const std::uint64_t length = std::uint64_t{p.cylinders} * cylinder_sectors * sector;
        // Must come before the modulo below, which needs a nonzero block size.
        if (!check_plan(p, length, why))
            return false;
        // 11 sectors make a track of 5632 bytes, so 1024-byte blocks, 5.5 a track, are refused.
        // With no cylinders, high_cylinder would fall below low_cylinder.
        if (track_bytes % p.block_size != 0 || p.cylinders == 0) {
            why = p.drive + ": a track is not a whole number of blocks";
            return false;
        }
        PartitionBlock b{};
        b.head.id.set(id_part);
        // put_sector() seals by this count, so it must be set before.
        b.head.summed_longs.set(sizeof b / 4);
        b.head.host_id.set(7);
        b.next.set(i + 1 < parts.size() ? static_cast<std::uint32_t>(g.rdsk_block + 2 + i) : none);
        set_bstr(b.drive_name, p.drive);
        DosEnvironment& e = b.environment;
        e.table_size.set(offsetof(DosEnvironment, dos_type) / 4);
        e.size_block.set(p.block_size / 4);
        e.surfaces.set(g.heads);
        // One, since the track below is counted in whole blocks: 12 sectors of 512 bytes give 6
        // blocks of 1024.
        e.sectors_per_block.set(1);
        e.blocks_per_track.set(static_cast<std::uint32_t>(track_bytes / p.block_size));
        // Must match `reserved` in format(), on which the root's position depends.
        e.reserved.set(2);
        e.low_cylinder.set(cylinder);
        e.high_cylinder.set(cylinder + p.cylinders - 1);
        e.num_buffers.set(30);
        e.max_transfer.set(0x00FFFFFFu);
        e.mask.set(0x7FFFFFFEu);
        e.dos_type.set(p.dos_type);
        put_sector(made, g.rdsk_block + 1 + i, bytes_of(b));

        const std::uint64_t start = std::uint64_t{cylinder} * cylinder_sectors * sector;
        if (!p.contents.empty())
            made.put(start, p.contents);
        else
            format(made, start, length / p.block_size, p.block_size, p.dos_type, p.volume, when);
        cylinder += p.cylinders;
    }

    const std::uint32_t fshd_at = g.rdsk_block + 1 + static_cast<std::uint32_t>(parts.size());
    FileSystemHeaderBlock f{};
    f.head.id.set(id_fshd);
    f.head.summed_longs.set(sizeof f / 4);
    f.head.host_id.set(7);
    f.next.set(none);
    f.dos_type.set(dos_type_dos | 1);
    f.version.set(40u << 16 | 1);
    f.seg_list_blocks.set(none); // no code: the system's own file system serves
    f.global_vec.set(none);
    put_sector(made, fshd_at, bytes_of(f));

    RigidDiskBlock r{};
    r.head.id.set(id_rdsk);
    r.head.summed_longs.set(sizeof r / 4);
    r.head.host_id.set(7);
    r.block_bytes.set(sector);
    r.bad_block_list.set(none);
    // Without partitions, rdsk_block + 1 is the FSHD block, so the list must be marked empty.
    r.partition_list.set(parts.empty() ? none : g.rdsk_block + 1);
    r.file_system_list.set(fshd_at);
    r.drive_init.set(none);
    for (long_word& w : r.reserved1)
        w.set(none);
    // By now one past the last partition, so it is the number of cylinders, and high_cylinder
    // below is one less.
    r.cylinders.set(cylinder);
    r.sectors.set(g.sectors);
    r.heads.set(g.heads);
    r.interleave.set(1);
    r.park.set(cylinder);
    r.write_precomp.set(cylinder);
    r.reduced_write.set(cylinder);
    r.step_rate.set(3);
    r.rdb_blocks_low.set(0);
    r.rdb_blocks_high.set(static_cast<std::uint32_t>(first * cylinder_sectors - 1));
    r.low_cylinder.set(first);
    r.high_cylinder.set(cylinder - 1);
    r.cylinder_blocks.set(static_cast<std::uint32_t>(cylinder_sectors));
    r.high_rdsk_block.set(fshd_at);
    std::memcpy(r.disk_vendor, "KALDOC  ", 8);
    std::memcpy(r.disk_product, "TEST DISK       ", 16);
    std::memcpy(r.disk_revision, "1.0 ", 4);
    put_sector(made, g.rdsk_block, bytes_of(r));

    // Areas never put do not count towards the size, so it is set here; otherwise reads in the
    // tail would fail instead of giving zeros.
    made.resize(std::uint64_t{cylinder} * cylinder_sectors * sector);
    out = std::move(made);
    return true;
}

bool make_single(std::uint64_t blocks, const PartitionPlan& part, Made& out, std::string& why, std::uint32_t when)
{
    PartitionPlan p = part;
    p.block_size = sector;
    // Contents override `blocks`. The division drops a partial sector, which check_plan() then
    // catches: 2100 bytes give 4 blocks, 2048 bytes, and are refused.
    if (!p.contents.empty())
        blocks = p.contents.size() / sector;
    // Four blocks are the least that hold the two reserved ones, the root at 2 and its bitmap at
    // 3.
    if (blocks < 4 || !check_plan(p, blocks * sector, why)) {
        if (why.empty())
            why = "too few blocks";
        return false;
    }
    Made made;
    if (!p.contents.empty())
        made.put(0, p.contents);
    else
        format(made, 0, blocks, sector, p.dos_type, p.volume, when);
    made.resize(blocks * sector);
    out = std::move(made);
    return true;
}

} // namespace kaldoc::rdb

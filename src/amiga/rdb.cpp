/*
 * Finds the partitions in a hard-disk image through the caller's read function and picks one by
 * name. read_disk() looks for a Rigid Disk Block near the start and follows its partition list;
 * without one it takes the whole file as a single partition if block 0 starts with a file system
 * tag. name_volumes() then fills in volume names from the root blocks, and has to run before
 * choose() if partitions are to be found by volume as well as by drive name. Numbers from the
 * image are checked against the file size before they are used as positions, and failures return
 * false with a reason in `why`.
 */
#include "amiga/rdb.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace kaldoc::rdb {

namespace {

using Sector = std::array<std::byte, sector>;

std::string number(std::uint64_t n)
{
    return std::to_string(n);
}

// Copied out instead of cast, so `p` may have any alignment.
std::uint32_t long_at(const std::byte* p)
{
    long_word w{};
    std::memcpy(&w, p, sizeof w);
    return w.get();
}

// a * b, false when it does not fit.
bool times(std::uint64_t a, std::uint64_t b, std::uint64_t& out)
{
    // Dividing the maximum avoids the overflow being tested for: with a = 2^32 the largest b
    // accepted is 2^32 - 1. The test for zero guards the division.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return false;
    out = a * b;
    return true;
}

// The division rounds down, so a partial sector at the file's end counts as outside: 1300 bytes
// hold sectors 0 and 1 only.
bool inside(std::uint64_t size, std::uint64_t n)
{
    return n < size / sector;
}

bool read_sector(const Reader& read, std::uint64_t n, Sector& out, std::string& why)
{
    if (read(n * sector, out))
        return true;
    why = "block " + number(n) + " cannot be read";
    return false;
}

// The block's own count of summed long words lies between its record and
// the sector's end; the covered words sum to zero.
bool sound(const Sector& s, std::size_t record)
{
    const std::uint32_t longs = long_at(s.data() + 4);
    // The lower bound makes the checksum cover the whole record the caller will copy; the upper
    // one keeps the loop inside the sector.
    if (longs < record / 4 || longs > sector / 4)
        return false;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < longs; ++i)
        sum += long_at(s.data() + 4 * i);
    return sum == 0;
}

// Hostile bytes stay out of the messages.
std::string printable(const std::uint8_t* p, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '?';
    return s;
}

// Returns true with `found` false when there is simply no such block; false is kept for a read
// failure or a block that has the right tag but is unusable. The first tagged block decides, and
// the search does not go on past a damaged one.
bool find_rdsk(const Reader& read, std::uint64_t size, RigidDiskBlock& rdsk, std::uint32_t& at, bool& found,
               std::string& why)
{
    found = false;
    for (std::uint32_t n = 0; n < search_blocks; ++n) {
        Sector s{};
        // A file shorter than the search range ends the search without an error.
        if (!inside(size, n))
            return true;
        if (!read_sector(read, n, s, why))
            return false;
        if (long_at(s.data()) != id_rdsk)
            continue;
        if (!sound(s, sizeof rdsk)) {
            why = "Rigid Disk Block at block " + number(n) + " has a bad checksum or size";
            return false;
        }
        std::memcpy(&rdsk, s.data(), sizeof rdsk);
        // Block numbers in the partition list are multiplied by `sector` later, so another block
        // size would lead to wrong positions.
        if (rdsk.block_bytes.get() != sector) {
            why = "Rigid Disk Block: block size " + number(rdsk.block_bytes.get()) + " is not supported";
            return false;
        }
        at = n;
        found = true;
        return true;
    }
    return true;
}

bool block_size_allowed(std::uint64_t bytes)
{
    // A power of two shares no bit with the number below it: 1024 & 1023 is 0, while 1536 & 1535
    // leaves 1024.
    return bytes >= min_block_size && bytes <= max_block_size && (bytes & (bytes - 1)) == 0;
}

// The partition a PART block describes, checked against the file.
bool partition_of(const PartitionBlock& b, std::uint32_t at, std::uint64_t size, Partition& p, std::string& why)
{
    const std::string block = "partition block " + number(at);
    const std::uint8_t length = b.drive_name[0];
    // The first byte is the name's length and the characters follow, so the length must be smaller
    // than the whole field.
    if (length >= sizeof b.drive_name) {
        why = block + ": drive name too long";
        return false;
    }
    p.drive = printable(b.drive_name + 1, length);
    const std::string name = "partition " + (p.drive.empty() ? "at block " + number(at) : p.drive);
    const DosEnvironment& e = b.environment;
    // The table states its own length in longs; it has to reach as far as dos_type, or fields read
    // below would not belong to it.
    if (e.table_size.get() < offsetof(DosEnvironment, dos_type) / 4) {
        why = name + ": DOS environment too short";
        return false;
    }
    // The size is stored in long words, 128 for 512 bytes, and is widened first so that the
    // product cannot overflow.
    const std::uint64_t bytes = std::uint64_t{e.size_block.get()} * 4;
    if (!block_size_allowed(bytes)) {
        why = name + ": block size " + number(bytes) + " is not allowed";
        return false;
    }
    p.block_size = static_cast<std::uint32_t>(bytes);
    p.low_cylinder = e.low_cylinder.get();
    p.high_cylinder = e.high_cylinder.get();
    p.surfaces = e.surfaces.get();
    p.blocks_per_track = e.blocks_per_track.get();
    p.reserved = e.reserved.get();
    p.dos_type = e.dos_type.get();
    if (p.surfaces == 0 || p.blocks_per_track == 0 || p.low_cylinder > p.high_cylinder) {
        why = name + ": no cylinders, surfaces or blocks per track";
        return false;
    }
    // With 2 surfaces, 32 blocks per track and 512-byte blocks a cylinder is 32768 bytes;
    // cylinders 2 to 9 then give offset 65536, end 327680 and length 262144. The high cylinder is
    // inclusive, and its + 1 is done in 64 bits so that the largest value does not wrap to zero.
    std::uint64_t cylinder = 0;
    std::uint64_t end = 0;
    if (!times(std::uint64_t{p.surfaces} * p.blocks_per_track, bytes, cylinder) ||
        !times(cylinder, p.low_cylinder, p.offset) || !times(cylinder, std::uint64_t{p.high_cylinder} + 1, end) ||
        end > size) {
        why = name + " lies outside the file";
        return false;
    }
    // Cannot go below zero, as the low cylinder was found not to exceed the high one.
    p.length = end - p.offset;
    if (p.reserved == 0 || p.reserved >= p.blocks()) {
        why = name + ": " + number(p.reserved) + " reserved blocks do not fit";
        return false;
    }
    return true;
}

// Both ranges exclude their end, so partitions that merely touch do not overlap.
bool overlaps(const Partition& p, std::uint64_t from, std::uint64_t length)
{
    return from < p.offset + p.length && p.offset < from + length;
}

bool walk_partitions(const Reader& read, std::uint64_t size, const RigidDiskBlock& rdsk, std::uint32_t rdsk_at,
                     Disk& disk, std::string& why)
{
    std::vector<std::uint32_t> blocks{rdsk_at}; // the list's own blocks, which no partition may cover
    // The list ends at `none`, not at zero. `blocks` also serves to detect loops, since a number
    // already in it would be visited twice.
    for (std::uint32_t n = rdsk.partition_list.get(); n != none;) {
        if (std::find(blocks.begin(), blocks.end(), n) != blocks.end()) {
            why = "partition list loops";
            return false;
        }
        if (disk.partitions.size() == max_partitions) {
            why = "partition list holds more than " + number(max_partitions) + " partitions";
            return false;
        }
        Sector s{};
        if (!inside(size, n)) {
            why = "partition block " + number(n) + " is outside the file";
            return false;
        }
        if (!read_sector(read, n, s, why))
            return false;
        if (long_at(s.data()) != id_part || !sound(s, sizeof(PartitionBlock))) {
            why = "partition block " + number(n) + " is damaged";
            return false;
        }
        PartitionBlock b{};
        std::memcpy(&b, s.data(), sizeof b);
        Partition p;
        if (!partition_of(b, n, size, p, why))
            return false;
        disk.partitions.push_back(p);
        blocks.push_back(n);
        n = b.next.get();
    }
    // A second pass, because a partition may cover a list block that is only reached later in the
    // chain.
    for (std::size_t i = 0; i < disk.partitions.size(); ++i) {
        const Partition& p = disk.partitions[i];
        const std::string name = "partition " + p.drive;
        for (std::uint32_t n : blocks)
            if (overlaps(p, std::uint64_t{n} * sector, sector)) {
                why = name + " covers the Rigid Disk Block";
                return false;
            }
        // Comparing with earlier partitions only is enough to see each pair once.
        for (std::size_t j = 0; j < i; ++j)
            if (overlaps(p, disk.partitions[j].offset, disk.partitions[j].length)) {
                why = name + " overlaps partition " + disk.partitions[j].drive;
                return false;
            }
    }
    return true;
}

// Three capital letters and a small variant number, as file systems tag
// their first block.
bool looks_like_dos_type(std::uint32_t t)
{
    // For DOS\1, 0x444F5301, the shifts 24, 16 and 8 give D, O and S, and the low byte 1 is the
    // variant.
    for (int shift = 24; shift >= 8; shift -= 8) {
        const std::uint32_t c = (t >> shift) & 0xFF;
        if (c < 'A' || c > 'Z')
            return false;
    }
    return (t & 0xFF) < 0x20;
}

// Volume names are Latin-1; paths and messages are UTF-8.
std::string utf8_of(std::string_view latin1)
{
    std::string s;
    for (const char ch : latin1) {
        const auto c = static_cast<unsigned char>(ch);
        // Both control ranges of Latin-1 become a question mark, so they cannot upset a message.
        if (c < 0x20 || (c >= 0x7F && c < 0xA0))
            s += '?';
        else if (c < 0x80)
            s += static_cast<char>(c);
        else {
            // The rest, 0xA0 to 0xFF, fits in two bytes: 0xE9 becomes 0xC3 0xA9.
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return s;
}

// Only A to Z are folded; accented letters must match exactly. The sizes are compared first
// because std::equal is given no end for `b`.
bool same_ascii(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Gives text such as "partitions: DH0 System, DH1", with the volume left out where it is not
// known.
std::string listing(const Disk& disk)
{
    if (disk.partitions.empty())
        return "no partitions";
    std::string s = "partitions:";
    for (std::size_t i = 0; i < disk.partitions.size(); ++i) {
        const Partition& p = disk.partitions[i];
        s += i == 0 ? " " : ", ";
        s += p.drive;
        if (!p.volume.empty()) {
            s += ' ';
            s += utf8_of(p.volume);
        }
    }
    return s;
}

} // namespace

bool read_disk(const Reader& read, std::uint64_t size, Disk& out, std::string& why)
{
    RigidDiskBlock rdsk{};
    std::uint32_t at = 0;
    bool found = false;
    if (!find_rdsk(read, size, rdsk, at, found, why))
        return false;
    // Built on the side, so `out` is left alone when something fails.
    Disk disk;
    if (found) {
        disk.rigid = true;
        if (!walk_partitions(read, size, rdsk, at, disk, why))
            return false;
        out = std::move(disk);
        return true;
    }
    Sector first{};
    // Two blocks are set down as reserved below, so at least one more is needed for a volume.
    if (size / sector < 3) {
        why = "no Rigid Disk Block and no file system at block 0";
        return false;
    }
    if (!read_sector(read, 0, first, why))
        return false;
    if (!looks_like_dos_type(long_at(first.data()))) {
        why = "no Rigid Disk Block and no file system at block 0";
        return false;
    }
    // One partition over the whole file, in 512-byte blocks.
    Partition p;
    // One surface with one block per track makes a cylinder a single sector, so the high cylinder
    // is the last sector's number. It is capped to fit 32 bits, while the length keeps the full
    // size, rounded down to whole sectors.
    p.block_size = sector;
    p.reserved = 2;
    p.surfaces = 1;
    p.blocks_per_track = 1;
    p.dos_type = long_at(first.data());
    p.length = size / sector * sector;
    p.high_cylinder = static_cast<std::uint32_t>(std::min<std::uint64_t>(p.length / sector - 1, none));
    disk.partitions.push_back(p);
    out = std::move(disk);
    return true;
}

// Printable bytes stand as they are; others, and the backslash itself, are written as a backslash
// and a decimal number. 0x444F5303 gives DOS\3.
std::string dos_type_text(std::uint32_t dos_type)
{
    std::string s;
    for (int shift = 24; shift >= 8; shift -= 8) {
        const auto c = static_cast<std::uint8_t>(dos_type >> shift);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            s += static_cast<char>(c);
        } else {
            s += '\\';
            s += number(c);
        }
    }
    s += '\\';
    return s + number(dos_type & 0xFF);
}

bool supported(const Partition& p, std::string& why)
{
    if ((p.dos_type & 0xFFFFFF00u) == dos_type_dos && (p.dos_type & 0xFF) <= 7)
        return true;
    why = "file system " + dos_type_text(p.dos_type) + " is not supported";
    return false;
}

// The middle of the partition, by the same formula DosVolume uses: 1760 blocks with 2 reserved
// give (1759 + 2) / 2 = 880.
std::uint64_t root_block(const Partition& p)
{
    return (p.blocks() - 1 + p.reserved) / 2;
}

bool volume_name(const Reader& read, const Partition& p, std::string& name, std::string& why)
{
    if (!supported(p, why))
        return false;
    const std::uint64_t n = root_block(p);
    const std::string block = "root block " + number(n);
    std::vector<std::byte> b(p.block_size);
    if (n >= p.blocks() || !read(p.offset + n * p.block_size, b)) {
        why = block + " cannot be read";
        return false;
    }
    std::uint32_t sum = 0;
    // Reads whole longs without a bounds test, which relies on the block size being a multiple of
    // four.
    for (std::size_t i = 0; i < b.size(); i += 4)
        sum += long_at(b.data() + i);
    if (sum != 0) {
        why = block + " has a bad checksum";
        return false;
    }
    // The name and the secondary type sit at the same distance from the
    // block's end whatever its size.
    const std::size_t end = b.size();
    if (long_at(b.data()) != 2 || long_at(b.data() + end - 4) != 1) {
        why = block + " is not a root block";
        return false;
    }
    // A length byte 80 bytes before the end, offset 432 in a 512-byte block, with the characters
    // right after it.
    const auto length = static_cast<std::uint8_t>(b[end - 80]);
    if (length == 0 || length > 30) {
        why = block + ": volume name length " + number(length) + " is out of range";
        return false;
    }
    // Kept as Latin-1 bytes; listing() and choose() convert them through utf8_of().
    name.assign(reinterpret_cast<const char*>(b.data() + end - 79), length);
    return true;
}

void name_volumes(const Reader& read, Disk& disk)
{
    for (Partition& p : disk.partitions) {
        std::string why;
        // A partition whose volume cannot be read is no error here; it keeps an empty name and can
        // still be chosen by its drive name.
        if (!volume_name(read, p, p.volume, why))
            p.volume.clear();
    }
}

bool choose(const Disk& disk, std::string_view name, std::size_t& index, std::string& why)
{
    if (name.empty()) {
        why = "name a partition after the file (" + listing(disk) + ")";
        return false;
    }
    std::vector<std::size_t> hits;
    for (std::size_t i = 0; i < disk.partitions.size(); ++i) {
        const Partition& p = disk.partitions[i];
        // One condition for both names, so a partition whose drive and volume names are equal
        // counts as one hit and not as ambiguous.
        if (same_ascii(p.drive, name) || (!p.volume.empty() && same_ascii(utf8_of(p.volume), name)))
            hits.push_back(i);
    }
    if (hits.size() != 1) {
        why = hits.empty() ? "no partition " + std::string(name) + " (" + listing(disk) + ")"
                           : "partition " + std::string(name) + " is ambiguous (" + listing(disk) + ")";
        return false;
    }
    // Set before the file system is tested, so `index` also changes when the partition is found
    // but not supported.
    index = hits.front();
    return supported(disk.partitions[index], why);
}

} // namespace kaldoc::rdb

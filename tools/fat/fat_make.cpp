/*
 * Builds FAT12, FAT16 and FAT32 volumes in memory and wraps them into MBR disks or fixed VHDs.
 * Builder's constructor settles the layout. Folders and files are then added parent first:
 * clusters are taken in rising order, file contents go straight into the sparse data_, and the FAT
 * and folder entries stay as tables. image() copies data_ and lays the boot sector, both FATs and
 * the folders over it, so it can be called again with another start sector. mbr_disk() places such
 * images behind a partition table, and add_vhd_footer() comes last because it measures the
 * finished disk.
 */
#include "fat_make.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace kaldoc::fat_make {
namespace {

// FAT and the partition table are little-endian, the VHD footer big-endian;
// the builder writes them byte by byte, whatever the host.
void put_le(std::byte* at, std::uint64_t value, int bytes)
{
    // Bits above the given byte count are dropped: 0x12345 in two bytes is stored as 45 23. The
    // split cluster number in plain_entry relies on a width of two.
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
}

// Mirror of put_le: at[0] gets the highest of the `bytes` bytes, so 0x1234 in two bytes is stored
// as 12 34.
void put_be(std::byte* at, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<std::byte>((value >> (8 * (bytes - 1 - i))) & 0xFF);
}

// Fixed-width field: short text is padded with spaces, longer text is cut at width, and no
// terminating zero is written.
void put_text(std::byte* at, std::string_view text, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i)
        at[i] = static_cast<std::byte>(i < text.size() ? text[i] : ' ');
}

constexpr std::uint8_t attr_label = 0x08;
constexpr std::uint8_t attr_dir = 0x10;
constexpr std::uint8_t attr_archive = 0x20;
// Includes the attr_label bit, so a long-name entry has to be recognised by comparing the whole
// byte, as add_entries does, and not by testing single bits.
constexpr std::uint8_t attr_long = 0x0F;

constexpr std::uint32_t fat12_limit = 4085;  // clusters: fewer is FAT12
constexpr std::uint32_t fat16_limit = 65525; // fewer is FAT16, more FAT32

unsigned bits_of(Type t)
{
    return t == Type::fat12 ? 12 : t == Type::fat16 ? 16 : 32;
}

// The mark in the FAT entry of a chain's last cluster. FAT32 entries use 28 of their 32 bits, so
// the top four stay zero.
std::uint32_t end_of_chain(Type t)
{
    return t == Type::fat12 ? 0xFFF : t == Type::fat16 ? 0xFFFF : 0x0FFFFFFF;
}

// Sectors a cluster as DOS and Windows choose them by the volume's size.
unsigned default_spc(Type t, std::uint64_t sectors)
{
    // A row applies to volumes of up to up_to sectors. The rows rise, so the first match is the
    // right one: a FAT16 volume of 100000 sectors passes 32680 and takes 4 sectors a cluster from
    // the 262144 row.
    struct Step {
        std::uint64_t up_to;
        unsigned spc;
    };
    static constexpr Step fat16[] = {{32680, 2}, {262144, 4}, {524288, 8}, {1048576, 16}, {2097152, 32}};
    static constexpr Step fat32[] = {{532480, 1}, {16777216, 8}, {33554432, 16}, {67108864, 32}};
    if (t == Type::fat12) {
        unsigned spc = 1;
        // Doubles until the cluster count falls under the FAT12 limit: 20000 sectors give 20000,
        // 10000, 5000 and then 2500 clusters, so 8. Boot sector, FATs and root are not subtracted
        // here, which only makes the real count smaller.
        while (spc < 128 && sectors / spc >= fat12_limit)
            spc *= 2;
        return spc;
    }
    for (const Step& s : t == Type::fat16 ? std::span<const Step>(fat16) : std::span<const Step>(fat32))
        if (sectors <= s.up_to)
            return s.spc;
    // Volumes larger than the table's last row.
    return 64;
}

// Lower case, space and dot are refused. Bytes from 0x80 up pass unchanged, with no code page
// applied.
bool short_char(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
           std::string_view("!#$%&'()-@^_`{}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The 11 bytes of an upper-case 8.3 name, or false.
bool short_name(std::string_view name, std::array<std::byte, 11>& out, std::string& why)
{
    // Splits at the first dot. With "A.B.C" the extension becomes "B.C", whose dot short_char then
    // refuses.
    const auto dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    // A dot needs something on both sides, so "README." and ".TXT" fail, while "README" is
    // accepted with a blank extension.
    bool ok = !base.empty() && base.size() <= 8 && ext.size() <= 3 &&
              (dot == std::string_view::npos || !ext.empty());
    for (const char c : base)
        ok = ok && short_char(static_cast<unsigned char>(c));
    for (const char c : ext)
        ok = ok && short_char(static_cast<unsigned char>(c));
    if (!ok) {
        why = std::string(name) + ": not an upper-case 8.3 name";
        return false;
    }
    put_text(out.data(), base, 8);
    put_text(out.data() + 8, ext, 3);
    if (out[0] == std::byte{0xE5})
        out[0] = std::byte{0x05}; // 0xE5 marks a deleted entry
    return true;
}

// Rotates the 8-bit sum right by one and adds the next byte, so a sum of 0x01 becomes 0x80 before
// the addition. Every long-name piece carries the result, which lets a reader tell whether the
// pieces belong to the short entry after them. It must be taken over the 11 bytes as stored,
// padding included.
std::uint8_t name_checksum(const std::array<std::byte, 11>& name)
{
    unsigned sum = 0;
    for (const std::byte b : name)
        sum = (((sum & 1U) << 7) + (sum >> 1) + std::to_integer<unsigned>(b)) & 0xFFU;
    return static_cast<std::uint8_t>(sum);
}

// One 32-byte folder entry. The single stamp serves as creation, access and write time. Cluster 0
// means that no data belongs to the entry, as with the label and empty files.
std::array<std::byte, 32> plain_entry(const std::array<std::byte, 11>& name, std::uint8_t attr, DosTime when,
                                      std::uint32_t cluster, std::uint32_t size)
{
    std::array<std::byte, 32> e{};
    std::memcpy(e.data(), name.data(), name.size());
    e[11] = std::byte{attr};
    put_le(&e[14], when.time, 2);
    put_le(&e[16], when.date, 2);
    put_le(&e[18], when.date, 2);
    // The cluster number is stored in two halves, high word here and low word at 26. On FAT12 and
    // FAT16 the high word is zero, since their cluster numbers fit 16 bits.
    put_le(&e[20], cluster >> 16, 2);
    put_le(&e[22], when.time, 2);
    put_le(&e[24], when.date, 2);
    put_le(&e[26], cluster & 0xFFFF, 2);
    put_le(&e[28], size, 4);
    return e;
}

// Built directly with put_text because short_name would refuse both names for their empty base.
std::array<std::byte, 11> dot_name(bool twice)
{
    std::array<std::byte, 11> n{};
    put_text(n.data(), twice ? ".." : ".", 11);
    return n;
}

// The long-name entries of `name`, in the order they go before the short
// entry: the last piece first, flagged 0x40.
bool long_entries(std::string_view name, std::uint8_t checksum, std::vector<std::array<std::byte, 32>>& out,
                  std::string& why)
{
    // Each byte of the name is one character, so the size check is also the 255-character limit of
    // long names.
    bool ok = !name.empty() && name.size() <= 255;
    for (const char c : name)
        ok = ok && static_cast<unsigned char>(c) >= 0x20 &&
             std::string_view("\"*/:<>?\\|").find(c) == std::string_view::npos;
    if (!ok) {
        why = std::string(name) + ": not a long name";
        return false;
    }
    // Byte offsets of the 13 two-byte characters in an entry. The gaps leave room for the
    // attribute at 11, the type at 12, the checksum at 13 and the cluster word at 26.
    static constexpr std::size_t slots[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    const std::size_t pieces = (name.size() + 12) / 13;
    out.clear();
    for (std::size_t q = 0; q < pieces; ++q) {
        // Pieces count from 1 and are emitted backwards. A 20-character name needs (20 + 12) / 13
        // = 2 pieces, which come out numbered 0x42 and then 0x01.
        const std::size_t p = pieces - 1 - q;
        std::array<std::byte, 32> e{};
        e[0] = std::byte(static_cast<std::uint8_t>((p + 1) | (p + 1 == pieces ? 0x40U : 0U)));
        e[11] = std::byte{attr_long};
        e[13] = std::byte{checksum};
        for (std::size_t k = 0; k < 13; ++k) {
            // For that 20-character name the second piece holds characters 13 to 19, then the 0,
            // then five fillers. A name of exactly 13 characters fills its piece and gets no 0 at
            // all.
            const std::size_t i = p * 13 + k;
            // Latin-1 is the first 256 code points; a 0 ends the name, 0xFFFF fills.
            const unsigned unit = i < name.size() ? static_cast<unsigned char>(name[i]) : i == name.size() ? 0 : 0xFFFF;
            put_le(&e[slots[k]], unit, 2);
        }
        out.push_back(e);
    }
    return true;
}

// "A/B/C" gives "A/B". A path without a slash gives the empty string, which is the root folder's
// path.
std::string parent_of(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Builds the path form used in Dir::path and as the key of placed_: no leading slash, short names
// joined by "/".
std::string joined(std::string_view folder, std::string_view name)
{
    return folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

} // namespace

// ---- Sparse -----------------------------------------------------------------

void Sparse::put(std::uint64_t offset, std::span<const std::byte> data)
{
    // Cuts the data at sector borders: with 512-byte sectors, 20 bytes at offset 500 become 12 in
    // sector 0 and 8 in sector 1. try_emplace creates a missing sector zeroed and leaves an
    // existing one alone, so a partial write keeps the bytes around it.
    while (!data.empty()) {
        const std::uint64_t n = offset / sector_size;
        const std::size_t at = offset % sector_size;
        const std::size_t take = std::min(sector_size - at, data.size());
        Sector& s = map_.try_emplace(n).first->second;
        std::memcpy(s.data() + at, data.data(), take);
        data = data.subspan(take);
        offset += take;
        sectors_ = std::max(sectors_, n + 1);
    }
}

bool Sparse::read(std::uint64_t offset, std::span<std::byte> out) const
{
    // The offset is tested first so that size() - offset cannot wrap. A read that passes the end
    // fails as a whole and leaves out untouched.
    if (offset > size() || out.size() > size() - offset)
        return false;
    while (!out.empty()) {
        const std::uint64_t n = offset / sector_size;
        const std::size_t at = offset % sector_size;
        const std::size_t take = std::min(sector_size - at, out.size());
        const auto it = map_.find(n);
        // A sector that was never written is a hole and reads as zeros.
        if (it == map_.end())
            std::fill_n(out.begin(), take, std::byte{0});
        else
            std::memcpy(out.data(), it->second.data() + at, take);
        out = out.subspan(take);
        offset += take;
    }
    return true;
}

// Here `at` counts sectors, while put and read take byte offsets. Holes in `from` are not copied,
// so sectors already present under them stay, but its full length counts towards the new size.
void Sparse::place(std::uint64_t at, const Sparse& from)
{
    for (const auto& [n, s] : from.map_)
        map_[at + n] = s;
    sectors_ = std::max(sectors_, at + from.sectors_);
}

// The vector starts zeroed, which fills the holes. This takes the whole disk size in memory,
// unlike save.
std::vector<std::byte> Sparse::flat() const
{
    std::vector<std::byte> out(static_cast<std::size_t>(size()));
    for (const auto& [n, s] : map_)
        std::memcpy(out.data() + n * sector_size, s.data(), sector_size);
    return out;
}

bool Sparse::save(const std::string& utf8, std::string& why) const
{
    // Going through u8string makes the path UTF-8 on every platform, where a plain char string
    // would be read in the platform's own encoding.
    const std::filesystem::path path(std::u8string(utf8.begin(), utf8.end()));
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const auto& [n, s] : map_) {
            // A seek for each stored sector skips the holes, so the file system may leave them
            // unallocated.
            out.seekp(static_cast<std::streamoff>(n * sector_size));
            out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
        }
        // Closed before the test, because the last buffered bytes are flushed here and a full disk
        // may show only now. The resize below also needs the file complete.
        out.close();
        if (!out) {
            why = "cannot write the image";
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::resize_file(path, size(), ec); // the holes up to the end
    if (ec) {
        why = ec.message();
        return false;
    }
    return true;
}

// ---- The volume -------------------------------------------------------------

Format floppy_144()
{
    // 80 tracks of 2 heads and 18 sectors make the 2880 sectors; 224 root entries of 32 bytes fill
    // 14 of them.
    Format f;
    f.type = Type::fat12;
    f.sectors = 2880;
    f.sectors_per_cluster = 1;
    f.root_entries = 224;
    f.media = 0xF0;
    f.sectors_per_track = 18;
    f.heads = 2;
    return f;
}

// Takes seconds since 1970, with no time zone applied. The date packs year, month and day in 7, 4
// and 5 bits, the time hours, minutes and two-second steps in 5, 6 and 5.
DosTime dos_time(std::int64_t when)
{
    // Days to a civil date (proleptic Gregorian), for the date fields.
    const std::int64_t days = (when >= 0 ? when : when - 86399) / 86400;
    // The day number above is rounded down, so this stays within 0 to 86399 for times before 1970
    // too.
    const std::int64_t secs = when - days * 86400;
    // Days are counted from 1 March of year 0, in eras of 400 years or 146097 days. With years
    // starting in March the leap day falls at the end, and the month lengths follow one formula.
    // 2000-01-01 is day 10957: z is 730425, era 4, doe 146037, yoe 399, doy 306 and mp 10, which
    // gives day 1, month 1 and year 399 + 1600 + 1.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    DosTime t;
    // Seven bits hold the years 1980 to 2107; years outside are pulled to the nearer end. For
    // 2000-01-01 y is 20 and the date word is 0x2821.
    const std::int64_t y = std::clamp<std::int64_t>(year - 1980, 0, 127);
    t.date = static_cast<std::uint16_t>((y << 9) | (month << 5) | day);
    t.time = static_cast<std::uint16_t>(((secs / 3600) << 11) | (((secs / 60) % 60) << 5) | ((secs % 60) / 2));
    return t;
}

// The layout fields are set in order of dependence: valid() reads spc_, reserved_, root_sectors_
// and fat_sectors_, and the root's allocation needs fat_ to exist.
Builder::Builder(Format format, std::int64_t when) : format_(std::move(format)), when_(dos_time(when))
{
    const Type t = format_.type;
    spc_ = format_.sectors_per_cluster != 0 ? format_.sectors_per_cluster : default_spc(t, format_.sectors);
    reserved_ = t == Type::fat32 ? 32 : 1;
    root_sectors_ = t == Type::fat32 ? 0 : (std::size_t{format_.root_entries} * 32 + sector_size - 1) / sector_size;
    // The FAT as large as the clusters it leaves need, and no larger.
    std::uint64_t fat = 1;
    std::uint64_t count = 0;
    // A larger FAT leaves fewer clusters, so the need never grows again and the loop ends. For the
    // 1.44 MB floppy, one FAT sector leaves 2863 clusters, which need 9 sectors; with 9 the
    // metadata is 33 sectors, 2847 clusters remain, and these still need 9.
    for (;;) {
        const std::uint64_t meta = reserved_ + 2 * fat + root_sectors_;
        count = format_.sectors > meta ? (format_.sectors - meta) / spc_ : 0;
        // Two entries more than there are clusters, since entries 0 and 1 are reserved, rounded up
        // to whole sectors in bits because a FAT12 entry is a byte and a half.
        const std::uint64_t need = ((count + 2) * bits_of(t) + 8 * sector_size - 1) / (8 * sector_size);
        if (need <= fat)
            break;
        fat = need;
    }
    fat_sectors_ = static_cast<std::uint32_t>(fat);
    clusters_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0x0FFFFFF0));
    std::string ignored;
    // A refused format leaves no clusters. add() and image() test for this, so the constructor
    // needs no other way to report it.
    if (!valid(ignored))
        clusters_ = 0;
    // Indexed by cluster number: data clusters run from 2 to clusters_ + 1, and 0 marks a free
    // one.
    fat_.assign(std::size_t{clusters_} + 2, 0);
    // Entry 0 repeats the media byte in its low bits, 0xFF0 for the floppy.
    fat_[0] = (end_of_chain(t) & ~0xFFU) | format_.media;
    fat_[1] = end_of_chain(t);
    data_.resize(format_.sectors);

    Dir root;
    // A root without a fixed area lives in a cluster chain like other folders. It is allocated
    // before anything else, and boot_sector() depends on the chain having a first cluster.
    if (!fixed_root() && clusters_ > 0) {
        std::string why;
        static_cast<void>(allocate(1, root.chain, why));
    }
    if (!format_.label.empty()) {
        std::array<std::byte, 11> label{};
        put_text(label.data(), format_.label, 11);
        // The label is an ordinary root entry with its own attribute, so it uses up one of a fixed
        // root's entries.
        root.entries.push_back(plain_entry(label, attr_label, when_, 0, 0));
    }
    // The root is always dirs_[0] and its path is empty; add() and put_dirs() build on that.
    dirs_.push_back(std::move(root));
}

bool Builder::valid(std::string& why) const
{
    // Clusters must be a power of two of up to 128 sectors, and the sector count must fit the boot
    // sector's 32-bit field.
    if (spc_ == 0 || spc_ > 128 || (spc_ & (spc_ - 1)) != 0 || format_.label.size() > 11 ||
        format_.sectors > 0xFFFFFFFFU) {
        why = "not a FAT format: cluster size, label or size out of range";
        return false;
    }
    const std::uint64_t meta = std::uint64_t{reserved_} + 2 * std::uint64_t{fat_sectors_} + root_sectors_;
    const std::uint64_t count = format_.sectors > meta ? (format_.sectors - meta) / spc_ : 0;
    const Type t = format_.type;
    // Systems tell the FAT type from the cluster count and not from the text in the boot sector,
    // so a count outside the type's range would have the FAT read with the wrong entry width.
    const bool fits = t == Type::fat12   ? count >= 1 && count < fat12_limit
                      : t == Type::fat16 ? count >= fat12_limit && count < fat16_limit
                                         : count >= fat16_limit && count < 0x0FFFFFF0;
    if (!fits) {
        why = std::to_string(count) + " clusters do not make a FAT" + std::to_string(bits_of(t)) + " volume";
        return false;
    }
    return true;
}

// Skips the two reserved entries, which are never zero and stand for no cluster.
std::uint32_t Builder::free_clusters() const
{
    return static_cast<std::uint32_t>(std::count(fat_.begin() + 2, fat_.end(), 0U));
}

// Byte offset within the volume, for clusters from 2 up. Cluster 2 comes right after the FATs and
// the fixed root: sector 33, or byte 16896, on the 1.44 MB floppy.
std::uint64_t Builder::offset_of_cluster(std::uint32_t cluster) const
{
    const std::uint64_t data = std::uint64_t{reserved_} + 2 * std::uint64_t{fat_sectors_} + root_sectors_;
    return (data + std::uint64_t{cluster - 2} * spc_) * sector_size;
}

// Appends count clusters to a chain, or starts one if out is empty. Clusters are handed out in
// rising order from next_. On failure nothing changes, which the rollback in add() counts on.
bool Builder::allocate(std::size_t count, std::vector<std::uint32_t>& out, std::string& why)
{
    const std::size_t left = std::size_t{clusters_} + 2 - next_;
    if (count == 0)
        return true;
    if (count > left) {
        why = "the volume is full";
        return false;
    }
    // With a chain of {5}, count 2 and next_ at 9, out becomes {5, 9, 10}, entry 5 changes from
    // the end mark to 9, 9 points to 10, and 10 gets the end mark.
    const std::size_t first = out.size();
    out.resize(first + count);
    for (std::size_t i = first; i < out.size(); ++i)
        out[i] = next_++;
    // Linked on from the chain's old end.
    for (std::size_t i = first == 0 ? 1 : first; i < out.size(); ++i)
        fat_[out[i - 1]] = out[i];
    fat_[out.back()] = end_of_chain(format_.type);
    return true;
}

// Compares exactly, case included. The empty path finds the root at index 0; -1 means there is no
// such folder.
int Builder::find_dir(std::string_view path) const
{
    for (std::size_t i = 0; i < dirs_.size(); ++i)
        if (dirs_[i].path == path)
            return static_cast<int>(i);
    return -1;
}

// Runs the checks that can refuse the entry first, then grows the folder, and only then inserts,
// so a false return leaves the folder, its chain and the FAT unchanged.
bool Builder::add_entries(int dir, std::string_view name, std::string_view long_name, std::uint8_t attr,
                          std::uint32_t cluster, std::uint32_t size, std::string& why)
{
    std::array<std::byte, 11> short_bytes{};
    if (!short_name(name, short_bytes, why))
        return false;
    Dir& d = dirs_[static_cast<std::size_t>(dir)];
    // Long-name pieces are skipped, since their first 11 bytes are a number and characters and not
    // a short name.
    for (const auto& e : d.entries)
        if (std::memcmp(e.data(), short_bytes.data(), short_bytes.size()) == 0 &&
            std::to_integer<unsigned>(e[11]) != attr_long) {
            why = joined(d.path, name) + ": already there";
            return false;
        }
    std::vector<std::array<std::byte, 32>> entries;
    if (!long_name.empty() && !long_entries(long_name, name_checksum(short_bytes), entries, why))
        return false;
    entries.push_back(plain_entry(short_bytes, attr, when_, cluster, size));
    const std::size_t per_cluster = cluster_bytes() / 32;
    // The root of FAT12 and FAT16 has a fixed area and cannot grow. Long-name pieces count against
    // its limit as well.
    if (fixed_root() && dir == 0) {
        if (d.entries.size() + entries.size() > format_.root_entries) {
            why = joined(d.path, name) + ": the root folder is full (" + std::to_string(format_.root_entries) +
                  " entries)";
            return false;
        }
    } else {
        // Rounds up to whole clusters. With 512-byte clusters 16 entries fit in one, so the 17th
        // makes the chain grow by a second.
        const std::size_t need = (d.entries.size() + entries.size() + per_cluster - 1) / per_cluster;
        if (need > d.chain.size() && !allocate(need - d.chain.size(), d.chain, why)) {
            why = joined(d.path, name) + ": " + why;
            return false;
        }
    }
    d.entries.insert(d.entries.end(), entries.begin(), entries.end());
    // Remembers the short entry, which is the last one inserted, and not the long-name pieces
    // before it.
    placed_[joined(d.path, name)] = {dir, d.entries.size() - 1, cluster};
    return true;
}

bool Builder::add(std::string_view folder, std::string_view name, std::string_view long_name, std::uint8_t attr,
                  std::span<const std::byte> data, std::string& why)
{
    // valid() is called for its message, so the caller learns why the format was refused.
    if (clusters_ == 0 && valid(why))
        why = "no volume";
    if (clusters_ == 0)
        return false;
    const int dir = find_dir(folder);
    if (dir < 0) {
        why = std::string(folder) + ": no such folder";
        return false;
    }
    // The size field of a folder entry has 32 bits.
    if (data.size() > 0xFFFFFFFFU) {
        why = joined(folder, name) + ": larger than FAT holds";
        return false;
    }
    // Tested before allocating, although add_entries() tests again, so that a bad name is refused
    // without touching the FAT.
    std::array<std::byte, 11> check{};
    if (!short_name(name, check, why))
        return false;
    std::vector<std::uint32_t> chain;
    // A new folder gets one cluster for its dot entries. An empty file gets none and is recorded
    // with first cluster 0.
    const std::size_t count = (attr & attr_dir) != 0 ? 1 : (data.size() + cluster_bytes() - 1) / cluster_bytes();
    if (count > 0 && !allocate(count, chain, why)) {
        why = joined(folder, name) + ": " + why;
        return false;
    }
    const std::uint32_t first = chain.empty() ? 0 : chain.front();
    // Folders carry size 0; their extent is known from the chain alone.
    const auto size = (attr & attr_dir) != 0 ? 0U : static_cast<std::uint32_t>(data.size());
    if (!add_entries(dir, name, long_name, attr, first, size, why)) {
        // Given back, so that a refused entry leaves the volume as it was.
        for (const std::uint32_t c : chain)
            fat_[c] = 0;
        // Moving next_ back is right only because these clusters are still the last ones handed
        // out: growing the folder is the last step of add_entries() that can fail, and a failed
        // allocate() takes nothing.
        next_ -= static_cast<std::uint32_t>(chain.size());
        return false;
    }
    if ((attr & attr_dir) != 0) {
        Dir sub;
        sub.path = joined(folder, name);
        sub.chain = chain;
        // By FAT's convention ".." holds 0 when the parent is the root, even on FAT32, where the
        // root has a cluster of its own.
        const std::uint32_t up = dir == 0 ? 0 : dirs_[static_cast<std::size_t>(dir)].chain.front();
        sub.entries.push_back(plain_entry(dot_name(false), attr_dir, when_, first, 0));
        sub.entries.push_back(plain_entry(dot_name(true), attr_dir, when_, up, 0));
        dirs_.push_back(std::move(sub));
        return true;
    }
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const std::size_t from = i * cluster_bytes();
        // Contents are written only once the entry is accepted. The last piece may be shorter than
        // a cluster, and the remainder reads as zeros.
        data_.put(offset_of_cluster(chain[i]), data.subspan(from, std::min(cluster_bytes(), data.size() - from)));
    }
    return true;
}

bool Builder::folder(std::string_view path, std::string& why, std::string_view long_name)
{
    // "A/B" adds "B" to the folder "A", which must already exist, as missing parents are not
    // created. A leading slash stays in the name and makes short_name refuse it.
    const std::string parent = parent_of(path);
    const std::string_view name = path.substr(parent.empty() ? 0 : parent.size() + 1);
    return add(parent, name, long_name, attr_dir, {}, why);
}

bool Builder::file(std::string_view folder, std::string_view name, std::span<const std::byte> data, std::string& why,
                   std::string_view long_name)
{
    return add(folder, name, long_name, attr_archive, data, why);
}

std::uint32_t Builder::cluster_of(std::string_view path) const
{
    // 0 is the answer both for an unknown path and for an empty file.
    const auto it = placed_.find(path);
    return it == placed_.end() ? 0 : it->second.cluster;
}

std::uint64_t Builder::entry_offset(std::string_view path) const
{
    // 0 can stand for an unknown path because the volume starts with the boot sector, so no entry
    // lies there.
    const auto it = placed_.find(path);
    if (it == placed_.end())
        return 0;
    const Dir& d = dirs_[static_cast<std::size_t>(it->second.dir)];
    const std::uint64_t at = it->second.index * 32;
    // Only the fixed root has no chain; it starts right after the second FAT. Elsewhere the offset
    // picks a cluster of the chain: entry 20 with 512-byte clusters is byte 640, that is byte 128
    // of the second cluster.
    if (d.chain.empty())
        return (std::uint64_t{reserved_} + 2 * std::uint64_t{fat_sectors_}) * sector_size + at;
    return offset_of_cluster(d.chain[at / cluster_bytes()]) + at % cluster_bytes();
}

// `hidden` is the number of sectors before the volume on its disk, 0 for one that stands alone. On
// FAT32 the root must already have its chain.
Sector Builder::boot_sector(std::uint32_t hidden) const
{
    const Type t = format_.type;
    const bool fat32 = t == Type::fat32;

    Sector boot{};
    std::byte* b = boot.data();
    // A short jump over the fields to the boot code. Its distance counts from byte 2, so 0x3C
    // leads to byte 62 and 0x58 to byte 90, the ends of the two field layouts.
    b[0] = std::byte{0xEB};
    b[1] = std::byte{fat32 ? std::uint8_t{0x58} : std::uint8_t{0x3C}};
    b[2] = std::byte{0x90};
    put_text(b + 3, "KALDOC", 8);
    put_le(b + 11, sector_size, 2);
    b[13] = std::byte(static_cast<std::uint8_t>(spc_));
    put_le(b + 14, reserved_, 2);
    b[16] = std::byte{2};
    put_le(b + 17, fat32 ? 0 : format_.root_entries, 2);
    // The sector count goes into the 16-bit field if it fits and the volume is not FAT32,
    // otherwise into the 32-bit one; the unused field is zero. The floppy's 2880 goes to byte 19.
    const bool small = format_.sectors < 0x10000 && !fat32;
    put_le(b + 19, small ? format_.sectors : 0, 2);
    b[21] = std::byte{format_.media};
    put_le(b + 22, fat32 ? 0 : fat_sectors_, 2);
    put_le(b + 24, format_.sectors_per_track, 2);
    put_le(b + 26, format_.heads, 2);
    put_le(b + 28, hidden, 4);
    put_le(b + 32, small ? 0 : format_.sectors, 4);
    // The drive number and the fields after it are the same for all types, but FAT32 puts 28 more
    // bytes before them.
    std::byte* ext = b + 36;
    if (fat32) {
        put_le(b + 36, fat_sectors_, 4);
        put_le(b + 44, dirs_[0].chain.front(), 4);
        put_le(b + 48, 1, 2); // FSInfo
        put_le(b + 50, 6, 2); // the backup boot sector
        ext = b + 64;
    }
    ext[0] = std::byte{format_.media == 0xF8 ? std::uint8_t{0x80} : std::uint8_t{0x00}};
    // Tells readers that the serial number, label and type text follow.
    ext[2] = std::byte{0x29};
    put_le(ext + 3, format_.serial, 4);
    put_text(ext + 7, format_.label.empty() ? "NO NAME" : format_.label, 11);
    put_text(ext + 18, t == Type::fat12 ? "FAT12" : t == Type::fat16 ? "FAT16" : "FAT32", 8);
    // Boot code that only says it cannot boot: int 18h.
    std::byte* code = b + 2 + std::to_integer<unsigned>(b[1]);
    // Placed where the jump at the start lands, since its address is worked out from the jump's
    // own distance.
    code[0] = std::byte{0xCD};
    code[1] = std::byte{0x18};
    b[510] = std::byte{0x55};
    b[511] = std::byte{0xAA};
    return boot;
}

Sparse Builder::image(std::uint32_t hidden) const
{
    // Works on a copy, so the builder stays usable and can still take more files afterwards.
    Sparse out = data_;
    if (clusters_ == 0)
        return out;
    const Sector boot = boot_sector(hidden);
    out.put(0, boot);
    if (format_.type == Type::fat32) {
        Sector info{};
        put_le(info.data(), 0x41615252, 4);
        put_le(info.data() + 484, 0x61417272, 4);
        // Free count and next cluster are hints that spare a system scanning the whole FAT. They
        // are taken from the tables at this moment, as the FATs below are.
        put_le(info.data() + 488, free_clusters(), 4);
        put_le(info.data() + 492, next_, 4);
        put_le(info.data() + 508, 0xAA550000, 4);
        out.put(sector_size, info);
        // The copies in sectors 6 and 7 match the backup position named in the boot sector and lie
        // within FAT32's 32 reserved sectors.
        out.put(6 * sector_size, boot);
        out.put(7 * sector_size, info);
    }
    put_fats(out);
    put_dirs(out);
    out.resize(format_.sectors);
    return out;
}

// Both FAT copies; only their sectors with something in them.
void Builder::put_fats(Sparse& out) const
{
    const Type t = format_.type;
    std::vector<std::byte> table(std::size_t{fat_sectors_} * sector_size);
    for (std::size_t c = 0; c < fat_.size(); ++c) {
        if (t == Type::fat12) {
            // Two 12-bit entries share three bytes. With entry 2 as 0x123 and entry 3 as 0x456,
            // bytes 3 to 5 become 23 61 45. The masks keep the neighbour's half of the shared
            // middle byte.
            const std::size_t at = c * 3 / 2;
            const unsigned v = fat_[c] & 0xFFF;
            if (c % 2 == 0) {
                table[at] = std::byte(static_cast<std::uint8_t>(v & 0xFF));
                table[at + 1] = (table[at + 1] & std::byte{0xF0}) | std::byte(static_cast<std::uint8_t>(v >> 8));
            } else {
                table[at] = (table[at] & std::byte{0x0F}) | std::byte(static_cast<std::uint8_t>((v & 0xF) << 4));
                table[at + 1] = std::byte(static_cast<std::uint8_t>(v >> 4));
            }
        } else {
            put_le(&table[c * (bits_of(t) / 8)], fat_[c], static_cast<int>(bits_of(t) / 8));
        }
    }
    for (std::size_t s = 0; s < fat_sectors_; ++s) {
        const std::span<const std::byte> part = std::span(table).subspan(s * sector_size, sector_size);
        // Skipped sectors stay holes and read as zeros, so a large, mostly empty FAT costs little
        // memory.
        if (std::all_of(part.begin(), part.end(), [](std::byte x) { return x == std::byte{0}; }))
            continue;
        for (std::uint64_t copy = 0; copy < 2; ++copy)
            out.put((reserved_ + copy * fat_sectors_ + s) * sector_size, part);
    }
}

void Builder::put_dirs(Sparse& out) const
{
    for (const Dir& d : dirs_) {
        for (std::size_t i = 0; i < d.entries.size(); ++i) {
            const std::uint64_t at = i * 32;
            // The same placement as in entry_offset(); the two must agree, or the offsets given to
            // callers would miss the entries.
            const std::uint64_t where =
                d.chain.empty() ? (std::uint64_t{reserved_} + 2 * std::uint64_t{fat_sectors_}) * sector_size + at
                                : offset_of_cluster(d.chain[at / cluster_bytes()]) + at % cluster_bytes();
            out.put(where, d.entries[i]);
        }
        // The rest of a folder's clusters zero, and written, as a format leaves them.
        const std::vector<std::byte> zeros(cluster_bytes());
        // An entry starting with a zero byte ends a folder, so what follows the used part must be
        // zero. With three entries in a 512-byte cluster, bytes 96 to 511 are cleared. The fixed
        // root has no chain and is passed over; its unused part stays a hole.
        const std::size_t used = d.entries.size() * 32;
        for (std::size_t k = 0; k < d.chain.size(); ++k)
            if ((k + 1) * cluster_bytes() > used) {
                const std::size_t from = std::max(used, k * cluster_bytes()) - k * cluster_bytes();
                out.put(offset_of_cluster(d.chain[k]) + from, std::span(zeros).subspan(from));
            }
    }
}

// ---- Disks ------------------------------------------------------------------

namespace {

// A partition entry's CHS address by the volume's geometry, 1023/254/63 past
// its reach.
void put_chs(const Format& f, std::uint64_t lba, std::byte* to)
{
    // Heads and sectors per track both divide here, so neither may be zero. With 255 heads and 63
    // sectors, sector 2048 is cylinder 0, head 32, sector 33; sectors count from 1.
    const std::uint64_t h = f.heads;
    const std::uint64_t s = f.sectors_per_track;
    std::uint64_t cyl = lba / (h * s);
    std::uint64_t head = (lba / s) % h;
    std::uint64_t sec = lba % s + 1;
    if (cyl > 1023 || h > 255 || s > 63) {
        cyl = 1023;
        head = 254;
        sec = 63;
    }
    to[0] = std::byte(static_cast<std::uint8_t>(head));
    // The cylinder has ten bits: its top two share this byte with the sector number, the other
    // eight follow in the next.
    to[1] = std::byte(static_cast<std::uint8_t>((sec & 0x3F) | ((cyl >> 2) & 0xC0)));
    to[2] = std::byte(static_cast<std::uint8_t>(cyl & 0xFF));
}

std::uint8_t partition_type(const Format& f)
{
    if (f.type == Type::fat12)
        return 0x01;
    if (f.type == Type::fat32)
        return 0x0C; // LBA
    // FAT16 has two types, split at 65536 sectors, the same border at which the boot sector
    // changes to its 32-bit count.
    return f.sectors < 0x10000 ? 0x04 : 0x06;
}

} // namespace

// Volumes are laid out in the order given. `sectors` is the wanted disk size, or 0 for just what
// the partitions need. Start sectors are appended to `starts` if given. `out` is replaced early,
// so it is meaningful only when true is returned.
bool mbr_disk(const std::vector<Partition>& parts, std::uint64_t sectors, Sparse& out, std::string& why,
              std::vector<std::uint64_t>* starts)
{
    if (parts.empty() || parts.size() > 4) {
        why = "an MBR disk holds one to four partitions";
        return false;
    }
    // Partitions start at multiples of 2048 sectors, which is 1 MiB.
    constexpr std::uint64_t align = 2048;
    Sector mbr{};
    put_le(mbr.data() + 440, 0x4B414C44, 4); // the disk's signature
    out = Sparse();
    std::uint64_t at = align;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Builder& v = *parts[i].volume;
        const std::uint64_t n = v.format().sectors;
        // Start and length are stored as 32-bit sector numbers, and the narrowing cast of the
        // start below depends on this test.
        if (at + n > 0xFFFFFFFFU) {
            why = "the partitions pass the 2 TiB an MBR reaches";
            return false;
        }
        // The volume's boot sector has to state the same start as the partition table, so each
        // image is made for its place.
        out.place(at, v.image(static_cast<std::uint32_t>(at)));
        if (starts != nullptr)
            starts->push_back(at);
        std::byte* e = mbr.data() + 446 + 16 * i;
        // The first partition is marked active, the others not.
        e[0] = std::byte{i == 0 ? std::uint8_t{0x80} : std::uint8_t{0x00}};
        put_chs(v.format(), at, e + 1);
        e[4] = std::byte{parts[i].type != 0 ? parts[i].type : partition_type(v.format())};
        put_chs(v.format(), at + n - 1, e + 5);
        put_le(e + 8, at, 4);
        put_le(e + 12, n, 4);
        // Rounds up to the next multiple: after 2880 sectors from 2048 the end is 4928, and the
        // next partition starts at 6144.
        at = (at + n + align - 1) / align * align;
    }
    mbr[510] = std::byte{0x55};
    mbr[511] = std::byte{0xAA};
    out.put(0, mbr);
    // out.sectors() is now the end of the last partition, without the rounding for a next one.
    if (sectors != 0 && sectors < out.sectors()) {
        why = "the partitions need " + std::to_string(out.sectors()) + " sectors";
        return false;
    }
    out.resize(std::max(sectors, out.sectors()));
    return true;
}

// Appends one sector to the finished disk. To be called once and last: a second call would count
// the first footer as disk contents.
void add_vhd_footer(Sparse& disk, std::int64_t when)
{
    const std::uint64_t size = disk.size();
    // The geometry a fixed VHD states for its size.
    std::uint64_t total = std::min<std::uint64_t>(size / sector_size, 65535ULL * 16 * 255);
    // cth is cylinders times heads. A disk of 20480 sectors has 20480 / 17 = 1204, takes the
    // minimum of 4 heads, and gets 301 cylinders. Rounding down means the geometry can cover
    // slightly less than the disk, here 20468 sectors.
    std::uint64_t spt = 0;
    std::uint64_t heads = 0;
    std::uint64_t cth = 0;
    if (total >= 65535ULL * 16 * 63) {
        spt = 255;
        heads = 16;
        cth = total / spt;
    } else {
        spt = 17;
        cth = total / spt;
        heads = std::max<std::uint64_t>(4, (cth + 1023) / 1024); // so cth < heads * 1024
        if (heads > 16) {
            spt = 31;
            heads = 16;
            cth = total / spt;
        }
        if (cth >= heads * 1024) {
            spt = 63;
            heads = 16;
            cth = total / spt;
        }
    }
    Sector f{};
    std::byte* p = f.data();
    put_text(p, "conectix", 8);
    put_be(p + 8, 2, 4);
    put_be(p + 12, 0x00010000, 4);
    put_be(p + 16, 0xFFFFFFFFFFFFFFFFULL, 8);
    // VHD time counts seconds from 2000-01-01 UTC, which is 946684800 in Unix time; earlier times
    // become 0.
    put_be(p + 24, static_cast<std::uint64_t>(std::max<std::int64_t>(0, when - 946684800)) & 0xFFFFFFFFU, 4);
    put_text(p + 28, "kald", 4);
    put_be(p + 32, 0x00010000, 4);
    put_text(p + 36, "Wi2k", 4);
    put_be(p + 40, size, 8);
    put_be(p + 48, size, 8);
    put_be(p + 56, cth / heads, 2);
    p[58] = std::byte(static_cast<std::uint8_t>(heads));
    p[59] = std::byte(static_cast<std::uint8_t>(spt));
    put_be(p + 60, 2, 4); // fixed
    // The identifier is derived from the time and the size and not drawn at random, so the same
    // input gives the same bytes.
    put_be(p + 68, static_cast<std::uint64_t>(when) ^ 0x4B414C444F43ULL, 8);
    put_be(p + 76, size, 8);
    // The sum runs over the whole footer while the checksum field is still zero, and its
    // complement is stored. A field set after this point would make the checksum wrong.
    std::uint32_t sum = 0;
    for (const std::byte x : f)
        sum += std::to_integer<std::uint32_t>(x);
    put_be(p + 64, ~sum, 4);
    disk.put(size, f);
}

} // namespace kaldoc::fat_make

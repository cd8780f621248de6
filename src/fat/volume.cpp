// Where the FAT volume lies and what its boot sector says: a floppy
// image, an MBR disk's primary partitions and logical drives, a fixed VHD's
// footer, the drive letters naming them, and the geometry of the boot
// sector. The volume itself is read on demand: sectors come from the device
// when needed (a bounded cache), changed sectors live in an overlay that
// later reads see and changes() hands out. Every cluster chain the step
// uses is walked in every FAT copy and remembered, so that loops, chains
// leaving the volume and chains shared between two of them are found before
// anything is written.
#include "fat/volume.h"

#include <array>
#include <cstring>

#include "fat/layout.h"
#include "fat/volume_internal.h"

namespace kaldoc::fat {

namespace {

constexpr std::uint64_t mbr_sector = 512;
constexpr std::uint64_t vhd_footer = 512;
// More logical drives than letters cannot be named anyway.
constexpr std::size_t max_logical = 24;

// A part of another device.
class Window final : public Device {
public:
    Window(Device& base, std::uint64_t offset, std::uint64_t length) : base_(base), offset_(offset), length_(length) {}

    [[nodiscard]] std::uint64_t size() const override { return length_; }

    bool read(std::uint64_t offset, std::span<std::byte> out, std::string& why) override
    {
        if (offset > length_ || out.size() > length_ - offset) {
            why = "read past the end of the volume";
            return false;
        }
        return base_.read(offset_ + offset, out, why);
    }

private:
    Device& base_;
    std::uint64_t offset_;
    std::uint64_t length_;
};

// The sector and cluster sizes of a boot sector, or why they are none.
bool sizes_of(const BootSector& b, Geometry& g, std::string& why)
{
    if (b.jump[0] != 0xEB && b.jump[0] != 0xE9) {
        why = "its first sector is no FAT boot sector";
        return false;
    }
    g.sector = b.bytes_per_sector.get();
    if (g.sector != 512 && g.sector != 1024 && g.sector != 2048 && g.sector != 4096) {
        why = "the boot sector gives a sector size of " + std::to_string(g.sector);
        return false;
    }
    g.per_cluster = b.sectors_per_cluster;
    if (g.per_cluster == 0 || (g.per_cluster & (g.per_cluster - 1)) != 0 || g.sector * g.per_cluster > 65536) {
        why = "the boot sector gives " + std::to_string(g.per_cluster) + " sectors a cluster";
        return false;
    }
    return true;
}

// What FAT32 adds to the geometry: the root folder's chain, the FAT copies
// in use, the FSInfo sector.
bool fat32_fields(const BootSector& b, Geometry& g, std::string& why)
{
    if (g.root_entries != 0 || b.fat_sectors16.get() != 0 || b.version.get() != 0) {
        why = "its boot sector is neither FAT12/16 nor FAT32";
        return false;
    }
    g.root_cluster = b.root_cluster.get();
    if (g.root_cluster < 2 || g.root_cluster - 2 >= g.clusters) {
        why = "the boot sector's root folder cluster " + std::to_string(g.root_cluster) + " is outside the volume";
        return false;
    }
    if ((b.flags.get() & 0x80) != 0) {
        g.first_fat = b.flags.get() & 0x0FU;
        g.used_fats = 1;
        if (g.first_fat >= g.fats) {
            why = "the boot sector names FAT " + std::to_string(g.first_fat) + " of " + std::to_string(g.fats);
            return false;
        }
    }
    const std::uint32_t fsinfo = b.fsinfo_sector.get();
    g.fsinfo = fsinfo > 0 && fsinfo < g.fat_start ? fsinfo : 0;
    return true;
}

// The geometry of the boot sector in `first` (its first 512 bytes) on a
// device of `size` bytes, or the reason it describes no FAT volume.
bool geometry_of(std::span<const std::byte> first, std::uint64_t size, Geometry& g, std::string& why)
{
    BootSector b{};
    std::memcpy(&b, first.data(), sizeof b);
    if (!sizes_of(b, g, why))
        return false;
    g.cluster = g.sector * g.per_cluster;
    g.fat_start = b.reserved_sectors.get();
    g.fats = b.fats;
    if (g.fat_start == 0 || g.fats == 0) {
        why = "the boot sector gives no reserved sectors or no FAT";
        return false;
    }
    const std::uint64_t total = b.sectors16.get() != 0 ? b.sectors16.get() : b.sectors32.get();
    g.fat_sectors = b.fat_sectors16.get() != 0 ? b.fat_sectors16.get() : b.fat_sectors32.get();
    g.root_entries = b.root_entries.get();
    const std::uint64_t root_sectors = (static_cast<std::uint64_t>(g.root_entries) * 32 + g.sector - 1) / g.sector;
    g.root_start = static_cast<std::uint32_t>(g.fat_start + static_cast<std::uint64_t>(g.fats) * g.fat_sectors);
    g.data_start = g.fat_start + static_cast<std::uint64_t>(g.fats) * g.fat_sectors + root_sectors;
    if (g.fat_sectors == 0 || g.data_start >= total) {
        why = "the boot sector's FAT and folder areas do not fit its " + std::to_string(total) + " sectors";
        return false;
    }
    if (total * g.sector > size) {
        why = "the boot sector gives " + std::to_string(total * g.sector) + " bytes, more than the " +
              std::to_string(size) + " the image holds";
        return false;
    }
    const std::uint64_t clusters = (total - g.data_start) / g.per_cluster;
    g.bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    if (clusters == 0 || clusters > 0x0FFFFFF5) {
        why = "the boot sector gives " + std::to_string(clusters) + " clusters";
        return false;
    }
    g.clusters = static_cast<std::uint32_t>(clusters);
    if (static_cast<std::uint64_t>(g.fat_sectors) * g.sector * 8 / g.bits < clusters + 2) {
        why = "its FAT is too small for its " + std::to_string(clusters) + " clusters";
        return false;
    }
    g.first_fat = 0;
    g.used_fats = g.fats;
    if (g.bits == 32)
        return fat32_fields(b, g, why);
    if (g.root_entries == 0 || b.fat_sectors16.get() == 0) {
        why = "its boot sector is neither FAT12/16 nor FAT32";
        return false;
    }
    return true;
}

bool fat_type(std::uint8_t t)
{
    return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x0B || t == 0x0C || t == 0x0E;
}

bool extended_type(std::uint8_t t) { return t == 0x05 || t == 0x0F; }

struct Part {
    std::uint64_t offset = 0; // bytes
    std::uint64_t length = 0;
    std::string what; // "partition 2", "logical drive 1"
};

bool table_of(Device& disk, std::uint64_t sector, std::array<PartitionEntry, 4>& out, bool& valid, std::string& why)
{
    std::array<std::byte, mbr_sector> s{};
    if (!disk.read(sector * mbr_sector, s, why))
        return false;
    valid = s[510] == std::byte{0x55} && s[511] == std::byte{0xAA};
    std::memcpy(out.data(), s.data() + table_offset, sizeof out);
    return true;
}

// The FAT partitions of an MBR disk in the order their letters follow.
bool partitions(Device& disk, std::vector<Part>& out, std::string& why)
{
    std::array<PartitionEntry, 4> mbr{};
    bool valid = false;
    if (!table_of(disk, 0, mbr, valid, why))
        return false;
    std::uint64_t extended = 0;
    for (std::size_t i = 0; i < mbr.size(); ++i) {
        const PartitionEntry& p = mbr[i];
        if (p.type == 0xEE) {
            why = "is a GPT disk; only MBR partition tables are read";
            return false;
        }
        if (fat_type(p.type) && p.sectors.get() != 0)
            out.push_back({p.first.get() * mbr_sector, p.sectors.get() * mbr_sector,
                           "partition " + std::to_string(i + 1)});
        if (extended_type(p.type) && extended == 0)
            extended = p.first.get();
    }
    std::uint64_t ebr = extended;
    for (std::size_t n = 0; ebr != 0 && n < max_logical; ++n) {
        std::array<PartitionEntry, 4> t{};
        if (ebr * mbr_sector >= disk.size() || !table_of(disk, ebr, t, valid, why) || !valid)
            break; // a broken chain ends the logical drives; the ones before stay usable
        if (fat_type(t[0].type) && t[0].sectors.get() != 0)
            out.push_back({(ebr + t[0].first.get()) * mbr_sector, t[0].sectors.get() * mbr_sector,
                           "logical drive " + std::to_string(n + 1)});
        const std::uint64_t next = extended_type(t[1].type) ? extended + t[1].first.get() : 0;
        if (next <= ebr)
            break; // forward only, so no chain loops
        ebr = next;
    }
    return true;
}


// The size of the disk in `image`: all of it, or a fixed VHD's without its
// footer.
bool disk_size(Device& image, std::uint64_t& size, std::string& why)
{
    size = image.size();
    if (size < vhd_footer + mbr_sector)
        return true;
    std::array<std::byte, vhd_footer> footer{};
    if (!image.read(size - vhd_footer, footer, why))
        return false;
    if (std::memcmp(footer.data(), "conectix", 8) != 0)
        return true;
    long_word type{};
    std::memcpy(&type, footer.data() + 60, sizeof type);
    if (type.get() != 2) {
        why = "is a dynamic or differencing VHD; only fixed-size VHDs are read";
        return false;
    }
    size -= vhd_footer;
    return true;
}

// The drive a first component "C:", "D:", ... of `inner` names: 0 for A:,
// or -1 without one.
int drive_letter(const std::string& inner)
{
    if (inner.size() < 2 || inner[1] != ':' || (inner.size() > 2 && inner[2] != '/'))
        return -1;
    const auto c = static_cast<unsigned char>(inner[0]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return (c & 0xDF) - 'A';
    return -1;
}

// The partition of an MBR disk that `letter` names (C: without one), as a
// window on the image and its geometry.
bool choose(Device& image, Device& disk, int letter, const std::string& reason, Geometry& g, std::uint64_t& base,
            std::unique_ptr<Device>& window, std::string& why)
{
    std::vector<Part> parts;
    if (!partitions(disk, parts, why))
        return false;
    if (parts.empty()) {
        why = "holds no FAT volume: " + reason + ", nor a partition table with a FAT partition";
        return false;
    }
    constexpr int first_letter = 'C' - 'A';
    const std::size_t index = letter < 0 ? 0 : static_cast<std::size_t>(letter - first_letter);
    const auto name_of = [](std::size_t i) { return std::string(1, static_cast<char>('C' + i)) + ":"; };
    if (letter >= 0 && (letter < first_letter || index >= parts.size())) {
        why = "has no drive " + std::string(1, static_cast<char>('A' + letter)) + ": (its " +
              std::to_string(parts.size()) + " FAT partition" +
              (parts.size() == 1 ? std::string(" is C:") : "s are C: to " + name_of(parts.size() - 1)) + ")";
        return false;
    }
    const Part& p = parts[index];
    const std::string name = "drive " + name_of(index) + " (" + p.what + ")";
    if (p.offset > disk.size() || p.length > disk.size() - p.offset || p.length < mbr_sector) {
        why = name + " lies outside the image";
        return false;
    }
    window = std::make_unique<Window>(image, p.offset, p.length);
    std::array<std::byte, mbr_sector> first{};
    if (!window->read(0, first, why))
        return false;
    std::string fault;
    if (!geometry_of(first, p.length, g, fault)) {
        why = name + " holds no FAT volume: " + fault;
        return false;
    }
    base = p.offset;
    return true;
}

} // namespace

bool open(Device& image, std::string& inner, std::unique_ptr<Volume>& out, std::string& why)
{
    std::uint64_t size = 0;
    if (!disk_size(image, size, why))
        return false;
    if (size < mbr_sector) {
        why = "is too small for a FAT volume";
        return false;
    }
    auto disk = std::make_unique<Window>(image, 0, size);
    std::array<std::byte, mbr_sector> first{};
    if (!disk->read(0, first, why))
        return false;
    const int letter = drive_letter(inner);

    Geometry g;
    std::string reason;
    std::uint64_t base = 0;
    std::unique_ptr<Device> window;
    if (geometry_of(first, size, g, reason)) {
        if (letter >= 0) {
            why = "holds one FAT volume and no partition table, so no drive " + inner.substr(0, 2);
            return false;
        }
        window = std::move(disk);
    } else if (first[510] != std::byte{0x55} || first[511] != std::byte{0xAA}) {
        why = "holds no FAT volume: " + reason + ", nor a partition table with a FAT partition";
        return false;
    } else if (!choose(image, *disk, letter, reason, g, base, window, why)) {
        return false;
    }
    if (letter >= 0)
        inner.erase(0, inner.size() > 2 ? 3 : 2);
    auto volume = std::make_unique<Fat>(std::move(window), base, g);
    if (!volume->load_fsinfo(why))
        return false;
    out = std::move(volume);
    return true;
}

} // namespace kaldoc::fat

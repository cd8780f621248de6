// Builds FAT disk images of the project's own for the demo, the benchmark
// and the fuzz seeds: a FAT12 1.44 MB floppy, FAT16 and FAT32 volumes of a
// chosen size, alone, as the partitions of an MBR disk or with a fixed VHD
// footer after the disk; folders and files with 8.3 names, optionally with
// a long-name entry. The tests hold its images to fsck.fat and mtools. An
// image is held as its written sectors with zeros between, so a large
// volume costs only what is on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kaldoc::fat_make {

constexpr std::size_t sector_size = 512;
using Sector = std::array<std::byte, sector_size>;

// Sectors by number, zeros elsewhere, up to `sectors`.
class Sparse {
public:
    explicit Sparse(std::uint64_t sectors = 0) : sectors_(sectors) {}
    [[nodiscard]] std::uint64_t sectors() const { return sectors_; }
    [[nodiscard]] std::uint64_t size() const { return sectors_ * sector_size; }
    void resize(std::uint64_t sectors) { sectors_ = sectors; }
    // Writes over what is there; grows the image to hold it.
    void put(std::uint64_t offset, std::span<const std::byte> data);
    // Zeros where nothing was written; false past the end.
    [[nodiscard]] bool read(std::uint64_t offset, std::span<std::byte> out) const;
    // `from` laid in at sector `at`.
    void place(std::uint64_t at, const Sparse& from);
    [[nodiscard]] std::vector<std::byte> flat() const;
    [[nodiscard]] const std::map<std::uint64_t, Sector>& written() const { return map_; }
    // A new file at `utf8`, a path, of the image's size, holes where nothing
    // was written; false with `why` on an error.
    bool save(const std::string& utf8, std::string& why) const;

private:
    std::uint64_t sectors_;
    std::map<std::uint64_t, Sector> map_;
};

enum class Type { fat12, fat16, fat32 };

struct Format {
    Type type = Type::fat16;
    std::uint64_t sectors = 0;          // of the volume
    unsigned sectors_per_cluster = 0;   // 0: by the size, as DOS formats
    unsigned root_entries = 512;        // FAT12/16
    std::uint8_t media = 0xF8;
    std::uint16_t sectors_per_track = 32;
    std::uint16_t heads = 64;
    std::uint32_t hidden = 0;           // sectors before the volume on its disk
    std::string label = "KALDORIM";     // up to 11 characters; "" for none
    std::uint32_t serial = 0x4B414C44;
};

// The 1.44 MB floppy as DOS formats it: 80 x 2 x 18, one sector a cluster,
// 224 root entries, media F0.
Format floppy_144();

// The times a builder gives its entries: DOS's local time, taken as it
// stands from `when` (seconds since 1970) read as UTC, to 2 seconds.
struct DosTime {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
};
DosTime dos_time(std::int64_t when);

class Builder {
public:
    // An empty volume; valid() says whether the format fits its type (FAT12
    // below 4085 clusters, FAT16 below 65525, FAT32 from there).
    Builder(Format format, std::int64_t when);

    [[nodiscard]] bool valid(std::string& why) const;

    // `path` is 8.3 names joined by '/', "" the root; names are upper case,
    // as DOS writes them. `long_name`, when given, goes before the short
    // entry as its long-name entries (Latin-1 bytes, up to 255).
    bool folder(std::string_view path, std::string& why, std::string_view long_name = {});
    bool file(std::string_view folder, std::string_view name, std::span<const std::byte> data, std::string& why,
              std::string_view long_name = {});

    // The volume as it stands: both FAT copies, the folders, the FSInfo
    // sector and the backup boot sector of FAT32; `hidden` as the boot
    // sector's count of sectors before it on its disk.
    [[nodiscard]] Sparse image() const { return image(format_.hidden); }
    [[nodiscard]] Sparse image(std::uint32_t hidden) const;
    [[nodiscard]] const Format& format() const { return format_; }

    // Where things lie, for tests that look at or damage them: the first
    // cluster of a file or folder (0 when none), a cluster's byte offset in
    // the volume, the byte offset of a file's or folder's short entry.
    [[nodiscard]] std::uint32_t cluster_of(std::string_view path) const;
    [[nodiscard]] std::uint64_t offset_of_cluster(std::uint32_t cluster) const;
    [[nodiscard]] std::uint64_t entry_offset(std::string_view path) const;
    [[nodiscard]] std::uint32_t clusters() const { return clusters_; }
    [[nodiscard]] std::uint32_t free_clusters() const;

private:
    struct Dir {
        std::string path;
        std::vector<std::array<std::byte, 32>> entries;
        std::vector<std::uint32_t> chain; // empty for a FAT12/16 root
    };

    [[nodiscard]] std::size_t cluster_bytes() const { return std::size_t{spc_} * sector_size; }
    [[nodiscard]] bool fixed_root() const { return format_.type != Type::fat32; }
    [[nodiscard]] Sector boot_sector(std::uint32_t hidden) const;
    void put_fats(Sparse& out) const;
    void put_dirs(Sparse& out) const;
    bool allocate(std::size_t count, std::vector<std::uint32_t>& out, std::string& why);
    [[nodiscard]] int find_dir(std::string_view path) const;
    bool add_entries(int dir, std::string_view name, std::string_view long_name, std::uint8_t attr,
                     std::uint32_t cluster, std::uint32_t size, std::string& why);
    bool add(std::string_view folder, std::string_view name, std::string_view long_name, std::uint8_t attr,
             std::span<const std::byte> data, std::string& why);

    Format format_;
    DosTime when_;
    unsigned spc_ = 1;
    std::uint32_t reserved_ = 1;
    std::uint32_t fat_sectors_ = 0;
    std::uint32_t root_sectors_ = 0;
    std::uint32_t clusters_ = 0;
    std::uint32_t next_ = 2; // the next free cluster
    std::vector<std::uint32_t> fat_;
    std::vector<Dir> dirs_; // the root first
    struct Placed {
        int dir = 0;
        std::size_t index = 0; // of the short entry in its folder
        std::uint32_t cluster = 0;
    };
    std::map<std::string, Placed, std::less<>> placed_; // by path
    Sparse data_;           // the files' clusters
};

// A partition of an MBR disk: its volume and its type byte (0: the usual
// one for the volume's FAT type and size).
struct Partition {
    const Builder* volume = nullptr;
    std::uint8_t type = 0;
};

// An MBR disk of `sectors` (0: just large enough) with these partitions
// (up to four) one after another from sector 2048, each on a 1 MiB
// boundary. Each volume is rebuilt with its partition's start as its hidden
// sectors. False with `why` when they do not fit.
bool mbr_disk(const std::vector<Partition>& parts, std::uint64_t sectors, Sparse& out, std::string& why,
              std::vector<std::uint64_t>* starts = nullptr);

// A fixed VHD: `disk` followed by its 512-byte footer, dated `when`.
void add_vhd_footer(Sparse& disk, std::int64_t when);

} // namespace kaldoc::fat_make

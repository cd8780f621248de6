// The on-disk records of FAT volumes and PC partition tables, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "sys/byte_order.h"

namespace kaldoc::fat {

// The start of a boot sector: its BIOS parameter block, and the fields
// FAT32 adds after it. Read from the first 512 bytes of any volume.
struct BootSector {
    std::uint8_t jump[3];
    char oem[8];
    le_word bytes_per_sector;
    std::uint8_t sectors_per_cluster;
    le_word reserved_sectors;
    std::uint8_t fats;
    le_word root_entries;
    le_word sectors16;
    std::uint8_t media;
    le_word fat_sectors16;
    le_word sectors_per_track;
    le_word heads;
    le_long hidden_sectors;
    le_long sectors32;
    // FAT32 only
    le_long fat_sectors32;
    le_word flags; // bit 7: one FAT in use, the one in bits 0-3
    le_word version;
    le_long root_cluster;
    le_word fsinfo_sector;
    le_word backup_sector;
};
static_assert(sizeof(BootSector) == 52 && std::is_trivially_copyable_v<BootSector>);
static_assert(offsetof(BootSector, bytes_per_sector) == 11 && offsetof(BootSector, sectors32) == 32);
static_assert(offsetof(BootSector, root_cluster) == 44 && offsetof(BootSector, fsinfo_sector) == 48);

// FAT32's sector of free-cluster hints.
struct FsInfo {
    le_long lead; // fsinfo_lead
    std::uint8_t reserved[480];
    le_long signature; // fsinfo_signature
    le_long free_count;
    le_long next_free;
    std::uint8_t reserved2[12];
    le_long trail; // fsinfo_trail
};
static_assert(sizeof(FsInfo) == 512 && offsetof(FsInfo, free_count) == 488 && offsetof(FsInfo, trail) == 508);
inline constexpr std::uint32_t fsinfo_lead = 0x41615252;
inline constexpr std::uint32_t fsinfo_signature = 0x61417272;
inline constexpr std::uint32_t fsinfo_trail = 0xAA550000;
inline constexpr std::uint32_t unknown_count = 0xFFFFFFFF;

// A 32-byte folder entry; a long-name piece has attributes 0x0F.
struct DirEntry {
    std::uint8_t name[11]; // 8 + 3, space-padded; 0xE5 first: deleted; 0 first: the end
    std::uint8_t attributes;
    std::uint8_t case_flags;
    std::uint8_t created_tenths;
    le_word created_time;
    le_word created_date;
    le_word access_date;
    le_word cluster_high; // FAT32 only
    le_word time;
    le_word date;
    le_word cluster_low;
    le_long size;
};
static_assert(sizeof(DirEntry) == 32 && std::is_trivially_copyable_v<DirEntry>);
static_assert(offsetof(DirEntry, cluster_high) == 20 && offsetof(DirEntry, time) == 22 &&
              offsetof(DirEntry, cluster_low) == 26 && offsetof(DirEntry, size) == 28);

inline constexpr std::uint8_t attr_read_only = 0x01;
inline constexpr std::uint8_t attr_label = 0x08;
inline constexpr std::uint8_t attr_folder = 0x10;
inline constexpr std::uint8_t attr_archive = 0x20;
inline constexpr std::uint8_t attr_long_name = 0x0F;
inline constexpr std::uint8_t deleted = 0xE5;

// One of the four entries of a partition table (MBR or extended boot record).
struct PartitionEntry {
    std::uint8_t status;
    std::uint8_t chs_first[3];
    std::uint8_t type;
    std::uint8_t chs_last[3];
    le_long first; // sector, relative as the table's kind says
    le_long sectors;
};
static_assert(sizeof(PartitionEntry) == 16 && std::is_trivially_copyable_v<PartitionEntry>);
inline constexpr std::size_t table_offset = 446;

} // namespace kaldoc::fat

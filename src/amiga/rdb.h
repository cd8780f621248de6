// Amiga hard-disk files: the Rigid Disk Block and its partition list, or a
// file that is one AmigaDOS partition. Finds the partitions and where their
// bytes lie; the bytes come through a reader, no file access here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sys/byte_order.h"

namespace kaldoc::rdb {

inline constexpr std::size_t sector = 512;         // the unit of the Rigid Disk Block's block numbers
inline constexpr std::uint32_t search_blocks = 16; // where the Rigid Disk Block may lie
inline constexpr std::size_t max_partitions = 128; // more in one list is damage
inline constexpr std::uint32_t none = 0xFFFFFFFFu; // the end of a block list
inline constexpr std::uint32_t min_block_size = 512;
inline constexpr std::uint32_t max_block_size = 32768;

inline constexpr std::uint32_t id_rdsk = 0x5244534Bu; // "RDSK"
inline constexpr std::uint32_t id_part = 0x50415254u; // "PART"
inline constexpr std::uint32_t id_fshd = 0x46534844u; // "FSHD"
inline constexpr std::uint32_t id_lseg = 0x4C534547u; // "LSEG"
inline constexpr std::uint32_t dos_type_dos = 0x444F5300u; // "DOS\0"; the low byte is the variant

// Every block of the Rigid Disk Block area begins so: an identifier, how many
// long words from the start the checksum covers, and that checksum.
struct BlockHead {
    long_word id;
    long_word summed_longs;
    long_word checksum; // the covered long words sum to zero
    long_word host_id;
};

struct RigidDiskBlock {
    BlockHead head;
    long_word block_bytes; // 512
    long_word flags;
    long_word bad_block_list;
    long_word partition_list; // first PART block, or none
    long_word file_system_list; // first FSHD block, or none
    long_word drive_init;
    long_word reserved1[6];
    // The drive's geometry.
    long_word cylinders, sectors, heads, interleave, park;
    long_word reserved2[3];
    long_word write_precomp, reduced_write, step_rate;
    long_word reserved3[5];
    // The area the blocks of this list take.
    long_word rdb_blocks_low, rdb_blocks_high;
    long_word low_cylinder, high_cylinder, cylinder_blocks;
    long_word auto_park_seconds, high_rdsk_block;
    long_word reserved4;
    char disk_vendor[8], disk_product[16], disk_revision[4];
    char controller_vendor[8], controller_product[16], controller_revision[4];
    long_word reserved5[10];
};

// The DOS environment of a partition, as a mount list gives it; sizes in
// blocks of size_block long words.
struct DosEnvironment {
    long_word table_size; // long words after this one; 16 reach dos_type
    long_word size_block; // block size in long words
    long_word sec_org;
    long_word surfaces;
    long_word sectors_per_block;
    long_word blocks_per_track;
    long_word reserved; // blocks at the start, the boot blocks
    long_word pre_alloc;
    long_word interleave;
    long_word low_cylinder, high_cylinder;
    long_word num_buffers, buf_mem_type, max_transfer, mask;
    long_word boot_priority;
    long_word dos_type;
    long_word baud, control, boot_blocks;
};

struct PartitionBlock {
    BlockHead head;
    long_word next; // next PART block, or none
    long_word flags;
    long_word reserved1[2];
    long_word dev_flags;
    std::uint8_t drive_name[32]; // length byte, then the name
    long_word reserved2[15];
    DosEnvironment environment;
    long_word reserved3[12];
};

// A file system stored in the Rigid Disk Block: skipped, only the builder
// writes one.
struct FileSystemHeaderBlock {
    BlockHead head;
    long_word next;
    long_word flags;
    long_word reserved1[2];
    long_word dos_type;
    long_word version;
    long_word patch_flags;
    long_word type, task, lock, handler, stack_size, priority, startup;
    long_word seg_list_blocks; // first LSEG block, or none
    long_word global_vec;
    long_word reserved2[23];
    long_word reserved3[21];
};

static_assert(sizeof(BlockHead) == 16);
static_assert(sizeof(RigidDiskBlock) == 256);
static_assert(offsetof(RigidDiskBlock, block_bytes) == 16 && offsetof(RigidDiskBlock, partition_list) == 28);
static_assert(offsetof(RigidDiskBlock, file_system_list) == 32 && offsetof(RigidDiskBlock, cylinders) == 64);
static_assert(offsetof(RigidDiskBlock, heads) == 72 && offsetof(RigidDiskBlock, rdb_blocks_low) == 128);
static_assert(offsetof(RigidDiskBlock, low_cylinder) == 136 && offsetof(RigidDiskBlock, cylinder_blocks) == 144);
static_assert(offsetof(RigidDiskBlock, disk_vendor) == 160 && offsetof(RigidDiskBlock, reserved5) == 216);
static_assert(sizeof(DosEnvironment) == 80);
static_assert(offsetof(DosEnvironment, surfaces) == 12 && offsetof(DosEnvironment, blocks_per_track) == 20);
static_assert(offsetof(DosEnvironment, reserved) == 24 && offsetof(DosEnvironment, low_cylinder) == 36);
static_assert(offsetof(DosEnvironment, high_cylinder) == 40 && offsetof(DosEnvironment, dos_type) == 64);
static_assert(sizeof(PartitionBlock) == 256);
static_assert(offsetof(PartitionBlock, next) == 16 && offsetof(PartitionBlock, dev_flags) == 32);
static_assert(offsetof(PartitionBlock, drive_name) == 36 && offsetof(PartitionBlock, environment) == 128);
static_assert(offsetof(PartitionBlock, reserved3) == 208);
static_assert(sizeof(FileSystemHeaderBlock) == 256);
static_assert(offsetof(FileSystemHeaderBlock, dos_type) == 32 && offsetof(FileSystemHeaderBlock, version) == 36);
static_assert(offsetof(FileSystemHeaderBlock, seg_list_blocks) == 72);
static_assert(offsetof(FileSystemHeaderBlock, reserved3) == 172);
static_assert(std::is_trivially_copyable_v<RigidDiskBlock> && std::is_trivially_copyable_v<PartitionBlock> &&
              std::is_trivially_copyable_v<FileSystemHeaderBlock>);

// Fills `out` with the file's bytes at `offset`; false when they cannot be
// read (the file ends, or the read fails).
using Reader = std::function<bool(std::uint64_t offset, std::span<std::byte> out)>;

struct Partition {
    std::string drive; // "DH0"; empty for a file that is one partition
    std::uint32_t low_cylinder = 0, high_cylinder = 0;
    std::uint32_t surfaces = 0, blocks_per_track = 0;
    std::uint32_t block_size = 0; // bytes
    std::uint32_t reserved = 0;   // blocks
    std::uint32_t dos_type = 0;   // four characters, "DOS" and the variant for AmigaDOS
    std::uint64_t offset = 0;     // of the first byte in the file
    std::uint64_t length = 0;     // bytes
    std::string volume;           // Latin-1, from the root block; empty until named, or unreadable

    [[nodiscard]] std::uint64_t blocks() const { return block_size == 0 ? 0 : length / block_size; }
};

struct Disk {
    bool rigid = false; // a Rigid Disk Block lists the partitions
    std::vector<Partition> partitions;
};

// The partitions of a file of `size` bytes; false and a reason when it has
// no Rigid Disk Block and no file system at block 0, or its blocks are damaged.
bool read_disk(const Reader& read, std::uint64_t size, Disk& out, std::string& why);

// "DOS\3", "PFS\3": the first three characters as they are, the last as its number.
std::string dos_type_text(std::uint32_t dos_type);
// DOS\0..DOS\7; a reason naming any other.
bool supported(const Partition& p, std::string& why);

// The root block's number inside the partition: the middle of its blocks.
std::uint64_t root_block(const Partition& p);
// The volume name in the partition's root block.
bool volume_name(const Reader& read, const Partition& p, std::string& name, std::string& why);
// Sets the volume of every AmigaDOS partition whose root block reads.
void name_volumes(const Reader& read, Disk& disk);

// The partition the first component of a path inside the file names, by drive
// or volume name, either case (ASCII letters only); for a disk with a Rigid
// Disk Block, whose volume names were read with name_volumes(). Refuses a
// file system other than DOS\0..DOS\7.
bool choose(const Disk& disk, std::string_view name, std::size_t& index, std::string& why);

} // namespace kaldoc::rdb

// Builds Amiga hard-disk files of the project's own for the tests and the
// fuzz seeds: a Rigid Disk Block with a list of partitions of chosen DOS
// types and block sizes and a file-system header block, or one partition
// with no Rigid Disk Block. A disk is held as pieces with zeros between
// them, so that one larger than memory costs only its written blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "amiga/rdb.h"

namespace kaldoc::rdb {

// Bytes at offsets, zeros elsewhere, up to `size`.
class Made {
public:
    [[nodiscard]] std::uint64_t size() const { return size_; }
    void resize(std::uint64_t size) { size_ = size; }
    // Writes over what is there, zeros included.
    void put(std::uint64_t offset, std::span<const std::byte> data);
    // As a Reader: false past the end.
    [[nodiscard]] bool read(std::uint64_t offset, std::span<std::byte> out) const;
    [[nodiscard]] Reader reader() const;
    // The whole disk in memory, for small ones.
    [[nodiscard]] std::vector<std::byte> flat() const;
    [[nodiscard]] const std::vector<std::pair<std::uint64_t, std::vector<std::byte>>>& pieces() const
    {
        return pieces_;
    }

    // Sets the checksum of the Rigid Disk Block area's block `n` (a 512-byte
    // sector) for the long words its own count covers.
    void seal(std::uint64_t n);
    [[nodiscard]] std::uint32_t long_at(std::uint64_t offset) const;
    void set_long(std::uint64_t offset, std::uint32_t value);

private:
    std::uint64_t size_ = 0;
    std::vector<std::pair<std::uint64_t, std::vector<std::byte>>> pieces_; // by offset, apart
};

struct PartitionPlan {
    std::string drive;                   // "DH0"
    std::uint32_t dos_type = dos_type_dos; // "DOS\0"; any four characters
    std::uint32_t block_size = 512;      // bytes
    std::uint32_t cylinders = 1;
    std::string volume = "KALDORIM"; // of the formatted root, when `contents` is empty
    // A whole volume of exactly the partition's size (a floppy builder's
    // image for 80 cylinders of 2 x 11 blocks); empty for a formatted root.
    std::vector<std::byte> contents;
};

struct Geometry {
    std::uint32_t heads = 2;
    std::uint32_t sectors = 11;     // 512-byte sectors a track
    std::uint32_t rdsk_block = 0;   // where the Rigid Disk Block goes
    std::uint32_t gap_cylinders = 0; // free cylinders before each partition
};

// A disk with a Rigid Disk Block, its partitions one after the other from
// the first cylinder past the block list. The root of a formatted
// partition is dated `when` in days since 1978; its bitmap is written when
// the root's 25 bitmap pointers reach every block, else marked invalid.
bool make_rdb(const Geometry& g, const std::vector<PartitionPlan>& parts, Made& out, std::string& why,
              std::uint32_t when = 17000);

// One partition as a whole file, 512-byte blocks: `contents` as they are
// when given, else a formatted root in `blocks` blocks.
bool make_single(std::uint64_t blocks, const PartitionPlan& part, Made& out, std::string& why,
                 std::uint32_t when = 17000);

} // namespace kaldoc::rdb

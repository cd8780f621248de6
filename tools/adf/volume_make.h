// Builds an AmigaDOS volume of any block size (512 to 32768 bytes) and any
// of DOS\0..DOS\7 into a disk of the project's own (rdb::Made), at a given
// offset: for the hard-disk partitions, single-partition files and
// long-name floppies of the tests and the fuzz seeds. Only the blocks it
// uses are written, so a volume of gigabytes costs its files and bitmap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adf_make.h"
#include "rdb_make.h"

namespace kaldoc::adf {

class VolumeMaker {
public:
    // A fresh volume over `blocks` blocks from `offset` of `disk`, every
    // block dated `when`; `dos_type` is the variant digit 0..7.
    VolumeMaker(rdb::Made& disk, std::uint64_t offset, std::uint64_t blocks, std::uint32_t block_bytes,
                unsigned dos_type, Date when, std::string_view volume = "KALDORIM");

    // Names are Latin-1, 1 to 30 bytes (107 on DOS\6 and DOS\7), no '/' or
    // ':'. A folder's parent must exist; "" is the root.
    bool folder(std::string_view path, std::string& why);
    bool file(std::string_view folder, std::string_view name, std::span<const std::byte> data, std::string& why);
    // Writes the folders, the directory caches (DOS\4, DOS\5) and the bitmap,
    // with its extension blocks where the root's 25 pointers do not reach.
    bool finish(std::string& why);

    // The header block of a file or folder, 0 when there is none.
    [[nodiscard]] std::uint64_t block_of(std::string_view path) const;
    [[nodiscard]] std::uint64_t root() const { return root_; }
    // The bitmap blocks, in order.
    [[nodiscard]] const std::vector<std::uint64_t>& bitmap() const { return maps_; }

private:
    using Block = std::vector<std::byte>;
    struct Child {
        std::uint64_t dir, header;
        std::string path;
    };

    [[nodiscard]] std::size_t payload() const { return ffs_ ? bsize_ : bsize_ - 24; }
    [[nodiscard]] std::size_t hash(std::string_view name) const;
    [[nodiscard]] std::size_t name_at() const { return long_names_ ? bsize_ - 184 : bsize_ - 80; }
    [[nodiscard]] std::size_t date_at() const { return long_names_ ? bsize_ - 60 : bsize_ - 92; }
    bool allocate(std::uint64_t& n, std::string& why);
    bool place(std::string_view folder, std::string_view name, std::uint64_t& dir, std::string& path,
               std::string& why);
    void entry(Block& b, std::uint64_t n, std::uint64_t dir, std::string_view name, std::uint32_t type);
    void write_data(std::uint64_t header, const std::vector<std::uint64_t>& list, std::span<const std::byte> data);
    bool write_cache(std::uint64_t dir, std::string& why);
    void write_bitmap();

    rdb::Made& disk_;
    std::uint64_t offset_, blocks_;
    std::uint32_t bsize_, table_;
    bool ffs_, international_, long_names_, cached_;
    Date when_;
    std::uint64_t root_;
    std::uint64_t next_;       // the next block to hand out
    std::uint64_t handed_ = 0; // how many were handed out
    std::vector<std::uint64_t> maps_, map_extensions_;
    std::map<std::uint64_t, Block> meta_; // root, folders, headers: written at finish()
    std::vector<Child> children_;
    std::vector<std::uint64_t> used_;
};

} // namespace kaldoc::adf

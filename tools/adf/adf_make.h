// Builds Amiga disk images of the project's own for the tests, the fuzz
// seeds and the demo: an empty AmigaDOS floppy of either density and any of
// DOS\0..DOS\5, folders, and files of any size in them, with every checksum,
// the bitmap and the directory caches right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "amiga/adf.h"

namespace kaldoc::adf {

enum class Density { dd, hd };

class Builder {
public:
    // `dos_type` is the digit of DOS\0..DOS\5; every block is dated `when`.
    Builder(Density density, unsigned dos_type, Date when, std::string_view volume = "KALDORIM");

    // Names are Latin-1 bytes, 1 to 30 of them, no '/' or ':'; they keep
    // their case. A folder's parent folder must exist; "" is the root.
    bool folder(std::string_view path, std::string& why);
    bool file(std::string_view folder, std::string_view name, std::span<const std::byte> data, std::string& why);

    // The image as it stands, with its directory caches and bitmap written;
    // empty when the caches find no room.
    [[nodiscard]] std::vector<std::byte> image() const;

    // The header block of a file or folder, 0 when there is none.
    [[nodiscard]] std::uint32_t block_of(std::string_view path) const;

private:
    struct Child {
        std::uint32_t dir;
        std::uint32_t header;
    };

    [[nodiscard]] bool international() const { return (flags_ & (flag_intl | flag_dircache)) != 0; }
    [[nodiscard]] std::size_t payload() const { return (flags_ & flag_ffs) != 0 ? block_size : ofs_payload; }
    [[nodiscard]] std::size_t free_blocks() const;
    std::uint32_t allocate();
    void seal(std::uint32_t n);
    [[nodiscard]] std::byte* at(std::uint32_t n) { return bytes_.data() + std::size_t{n} * block_size; }
    [[nodiscard]] const std::byte* at(std::uint32_t n) const { return bytes_.data() + std::size_t{n} * block_size; }
    [[nodiscard]] std::uint32_t lookup(std::uint32_t dir, std::string_view name) const;
    [[nodiscard]] bool directory(std::string_view path, std::uint32_t& dir, std::string& why) const;
    static bool name_ok(std::string_view name, std::string& why);
    void link(std::uint32_t dir, std::uint32_t header, std::string_view name);
    void write_data(std::uint32_t header, const std::vector<std::uint32_t>& list, std::span<const std::byte> data);
    void write_tables(std::uint32_t dir, std::uint32_t header, std::string_view name,
                      const std::vector<std::uint32_t>& list, const std::vector<std::uint32_t>& extensions,
                      std::size_t size);
    [[nodiscard]] std::vector<std::vector<std::byte>> records_of(std::uint32_t dir) const;
    bool write_caches();
    void write_bitmap();

    std::vector<std::byte> bytes_;
    std::vector<bool> used_;
    std::vector<Child> children_;
    std::vector<std::uint32_t> dirs_; // every folder's block, the root first
    std::uint32_t blocks_;
    std::uint32_t root_;
    unsigned flags_;
    Date when_;
};

} // namespace kaldoc::adf

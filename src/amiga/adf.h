// Amiga floppy disk images (ADF): the blocks of the AmigaDOS file system, and
// an image held whole in memory in which files are found, read and replaced
// in place. Bytes in, bytes out: no file access here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sys/byte_order.h"

namespace kaldoc::adf {

inline constexpr std::size_t block_size = 512;
inline constexpr std::size_t table_entries = 72; // hash table and block table entries
inline constexpr std::size_t name_max = 30;
inline constexpr std::size_t ofs_payload = block_size - 24;
inline constexpr std::size_t dd_blocks = 1760;
inline constexpr std::size_t hd_blocks = 3520;
inline constexpr std::size_t dd_bytes = dd_blocks * block_size;
inline constexpr std::size_t hd_bytes = hd_blocks * block_size;

// A bitmap block: its checksum, then one bit for each block from block 2 on,
// set for a free block. The root's flag says whether the bitmap is valid.
inline constexpr std::uint32_t bitmap_bits = (block_size - 4) * 8;
inline constexpr std::uint32_t bitmap_valid = 0xFFFFFFFFu;

// Block types: primary at offset 0, secondary in the last long word.
inline constexpr std::uint32_t type_header = 2;
inline constexpr std::uint32_t type_data = 8;
inline constexpr std::uint32_t type_list = 16;
inline constexpr std::uint32_t type_dircache = 33;
inline constexpr std::uint32_t sub_root = 1;
inline constexpr std::uint32_t sub_dir = 2;
inline constexpr std::uint32_t sub_soft_link = 3;
inline constexpr std::uint32_t sub_dir_link = 4;
inline constexpr std::uint32_t sub_file = 0xFFFFFFFDu;      // -3
inline constexpr std::uint32_t sub_file_link = 0xFFFFFFFCu; // -4

// The protection bit of a file header or cache record that, set, denies
// writing (the low four bits are inverted: set means not allowed).
inline constexpr std::uint32_t protect_no_write = 4;

// The low bits of the fourth boot block byte.
inline constexpr unsigned flag_ffs = 1;
inline constexpr unsigned flag_intl = 2;
inline constexpr unsigned flag_dircache = 4;

struct Date {
    std::uint32_t days, minutes, ticks; // since 1978-01-01; since midnight; 1/50 s in the minute
};

// UTC; before 1978 gives the first moment of 1978.
Date date_of(std::int64_t unix_seconds);

struct DateStamp {
    long_word days, minutes, ticks;
};

struct BootBlock { // blocks 0 and 1
    char disk_type[4]; // "DOS" and the flags
    long_word checksum;
    long_word root_block;
    std::uint8_t code[1012];
};

struct RootBlock {
    long_word type, header_key, high_seq, table_size, first_data, checksum;
    long_word hash_table[table_entries];
    long_word bitmap_flag;
    long_word bitmap_pages[25];
    long_word bitmap_extension;
    DateStamp root_altered;
    std::uint8_t name_length;
    char name[name_max];
    std::uint8_t unused1;
    long_word unused2[2];
    DateStamp disk_altered;
    DateStamp created;
    long_word next_hash, parent;
    long_word extension; // first directory cache block
    long_word secondary_type;
};

struct FileHeader {
    long_word type, header_key;
    long_word high_seq; // block numbers in data_blocks, the first at the end
    long_word data_size;
    long_word first_data;
    long_word checksum;
    long_word data_blocks[table_entries];
    long_word unused1;
    word uid, gid;
    long_word protect;
    long_word byte_size;
    std::uint8_t comment_length;
    char comment[79];
    std::uint8_t unused2[12];
    DateStamp changed;
    std::uint8_t name_length;
    char name[name_max];
    std::uint8_t unused3;
    long_word unused4;
    long_word real_entry, next_link;
    long_word unused5[5];
    long_word hash_chain, parent;
    long_word extension; // first extension block
    long_word secondary_type;
};

struct ExtensionBlock {
    long_word type, header_key, high_seq, unused1, unused2, checksum;
    long_word data_blocks[table_entries];
    long_word info[46];
    long_word unused3;
    long_word parent; // the file header
    long_word extension;
    long_word secondary_type;
};

struct DataBlock { // OFS only: FFS data blocks are all data
    long_word type, header_key;
    long_word seq_num; // from 1
    long_word data_size;
    long_word next_data;
    long_word checksum;
    std::uint8_t data[ofs_payload];
};

struct DirectoryBlock {
    long_word type, header_key;
    long_word unused1[3];
    long_word checksum;
    long_word hash_table[table_entries];
    long_word unused2;
    word uid, gid;
    long_word protect;
    long_word unused3;
    std::uint8_t comment_length;
    char comment[79];
    std::uint8_t unused4[12];
    DateStamp changed;
    std::uint8_t name_length;
    char name[name_max];
    std::uint8_t unused5;
    long_word unused6[2];
    long_word next_link;
    long_word unused7[5];
    long_word hash_chain, parent;
    long_word extension; // first directory cache block
    long_word secondary_type;
};

struct DirCacheBlock {
    long_word type, header_key, parent;
    long_word records;
    long_word next;
    long_word checksum;
    std::uint8_t data[block_size - 24];
};

// The fixed start of a directory cache record; the name, the comment length
// and the comment follow, then a pad byte to an even length. Records lie at
// even offsets only, so they are copied out, never pointed at.
struct DirCacheRecord {
    long_word header, size, protect;
    word uid, gid;
    word days, minutes, ticks;
    std::uint8_t type; // the low byte of the secondary type
    std::uint8_t name_length;
};

static_assert(sizeof(DateStamp) == 12);
static_assert(sizeof(BootBlock) == 2 * block_size);
static_assert(offsetof(BootBlock, checksum) == 4 && offsetof(BootBlock, root_block) == 8 &&
              offsetof(BootBlock, code) == 12);
static_assert(sizeof(RootBlock) == block_size);
static_assert(offsetof(RootBlock, checksum) == 20 && offsetof(RootBlock, hash_table) == 24);
static_assert(offsetof(RootBlock, bitmap_flag) == 312 && offsetof(RootBlock, bitmap_pages) == 316);
static_assert(offsetof(RootBlock, bitmap_extension) == 416 && offsetof(RootBlock, root_altered) == 420);
static_assert(offsetof(RootBlock, name_length) == 432 && offsetof(RootBlock, name) == 433);
static_assert(offsetof(RootBlock, disk_altered) == 472 && offsetof(RootBlock, created) == 484);
static_assert(offsetof(RootBlock, extension) == 504 && offsetof(RootBlock, secondary_type) == 508);
static_assert(sizeof(FileHeader) == block_size);
static_assert(offsetof(FileHeader, high_seq) == 8 && offsetof(FileHeader, first_data) == 16);
static_assert(offsetof(FileHeader, checksum) == 20 && offsetof(FileHeader, data_blocks) == 24);
static_assert(offsetof(FileHeader, uid) == 316 && offsetof(FileHeader, protect) == 320);
static_assert(offsetof(FileHeader, byte_size) == 324 && offsetof(FileHeader, comment_length) == 328);
static_assert(offsetof(FileHeader, changed) == 420 && offsetof(FileHeader, name_length) == 432);
static_assert(offsetof(FileHeader, real_entry) == 468 && offsetof(FileHeader, next_link) == 472);
static_assert(offsetof(FileHeader, hash_chain) == 496 && offsetof(FileHeader, parent) == 500);
static_assert(offsetof(FileHeader, extension) == 504 && offsetof(FileHeader, secondary_type) == 508);
static_assert(sizeof(ExtensionBlock) == block_size);
static_assert(offsetof(ExtensionBlock, high_seq) == 8 && offsetof(ExtensionBlock, checksum) == 20);
static_assert(offsetof(ExtensionBlock, data_blocks) == 24 && offsetof(ExtensionBlock, parent) == 500);
static_assert(offsetof(ExtensionBlock, extension) == 504 && offsetof(ExtensionBlock, secondary_type) == 508);
static_assert(sizeof(DataBlock) == block_size);
static_assert(offsetof(DataBlock, seq_num) == 8 && offsetof(DataBlock, data_size) == 12);
static_assert(offsetof(DataBlock, next_data) == 16 && offsetof(DataBlock, checksum) == 20);
static_assert(offsetof(DataBlock, data) == 24);
static_assert(sizeof(DirectoryBlock) == block_size);
static_assert(offsetof(DirectoryBlock, checksum) == 20 && offsetof(DirectoryBlock, hash_table) == 24);
static_assert(offsetof(DirectoryBlock, protect) == 320 && offsetof(DirectoryBlock, comment_length) == 328);
static_assert(offsetof(DirectoryBlock, changed) == 420 && offsetof(DirectoryBlock, name_length) == 432);
static_assert(offsetof(DirectoryBlock, next_link) == 472 && offsetof(DirectoryBlock, hash_chain) == 496);
static_assert(offsetof(DirectoryBlock, parent) == 500 && offsetof(DirectoryBlock, extension) == 504);
static_assert(offsetof(DirectoryBlock, secondary_type) == 508);
static_assert(sizeof(DirCacheBlock) == block_size);
static_assert(offsetof(DirCacheBlock, records) == 12 && offsetof(DirCacheBlock, next) == 16);
static_assert(offsetof(DirCacheBlock, checksum) == 20 && offsetof(DirCacheBlock, data) == 24);
static_assert(sizeof(DirCacheRecord) == 24);
static_assert(offsetof(DirCacheRecord, uid) == 12 && offsetof(DirCacheRecord, days) == 16);
static_assert(offsetof(DirCacheRecord, ticks) == 20 && offsetof(DirCacheRecord, type) == 22);
static_assert(offsetof(DirCacheRecord, name_length) == 23);
static_assert(std::is_trivially_copyable_v<BootBlock> && std::is_trivially_copyable_v<RootBlock> &&
              std::is_trivially_copyable_v<FileHeader> && std::is_trivially_copyable_v<ExtensionBlock> &&
              std::is_trivially_copyable_v<DataBlock> && std::is_trivially_copyable_v<DirectoryBlock> &&
              std::is_trivially_copyable_v<DirCacheBlock> && std::is_trivially_copyable_v<DirCacheRecord>);

// The checksum a block's long word at `at` must hold for the whole block to
// sum to zero; `at` is 20 in most blocks, 0 in bitmap blocks.
std::uint32_t block_checksum(std::span<const std::byte, block_size> block, std::size_t at);
// The boot block's own sum: with carry, inverted, over both blocks.
std::uint32_t boot_checksum(std::span<const std::byte, 2 * block_size> boot);

// Upper case as AmigaDOS compares names: ASCII letters, and in international
// mode the Latin-1 letters too (not the division sign).
unsigned char upper(unsigned char c, bool international);
// The hash table slot of a name; names are Latin-1 bytes.
std::size_t hash_name(std::string_view name, bool international);
bool same_name(std::string_view a, std::string_view b, bool international);

// A file found in an image.
struct Entry {
    std::uint32_t header = 0; // file header block
    std::uint32_t parent = 0; // directory block (the root block for the root)
    std::uint32_t size = 0;
    std::string path; // inside the image, for messages: "DATA/PHIL_03"
};

class Image {
public:
    // Takes the whole image; refuses other sizes, file systems other than
    // DOS\0..DOS\5 and a bad root block.
    bool load(std::vector<std::byte> bytes, std::string& why);

    // `folder` is "" for the root or components separated by '/'.
    bool find(std::string_view folder, std::string_view name, Entry& out, std::string& why) const;
    // A member, as read() is: callers ask the image about its files.
    [[nodiscard]] std::uint64_t size(const Entry& e) const // NOLINT(readability-convert-member-functions-to-static)
    {
        return e.size;
    }
    bool read(const Entry& e, std::uint64_t offset, std::span<std::byte> out, std::string& why) const;
    // New content of exactly the file's length, in place; dates set to `when`.
    // A file whose protection denies writing is refused, as AmigaDOS does.
    bool rewrite(const Entry& e, std::span<const std::byte> data, Date when, std::string& why);
    // Every block reachable from the root, and the bitmap: where flagged
    // valid, it marks exactly those blocks in use.
    bool check(std::string& why) const;

    [[nodiscard]] std::span<const std::byte> bytes() const { return bytes_; }
    // The blocks that differ from what load() took, lowest first.
    [[nodiscard]] std::vector<std::uint32_t> changed() const;
    [[nodiscard]] std::uint32_t blocks() const { return blocks_; }
    [[nodiscard]] std::uint32_t root() const { return root_; }
    [[nodiscard]] unsigned flags() const { return flags_; }

private:
    template <class Block>
    Block block(std::uint32_t n) const;
    template <class Block>
    void put(std::uint32_t n, Block b);
    [[nodiscard]] bool sums(std::uint32_t n) const;
    void seal(std::uint32_t n);
    // Keeps block n as loaded, before its first change: changed() compares
    // against these alone, so no second copy of the image is needed.
    void touch(std::uint32_t n);
    [[nodiscard]] bool inside(std::uint32_t n) const { return n >= 2 && n < blocks_; }
    [[nodiscard]] std::size_t payload() const { return (flags_ & flag_ffs) != 0 ? block_size : ofs_payload; }
    [[nodiscard]] bool international() const { return (flags_ & (flag_intl | flag_dircache)) != 0; }

    // Called for each data block of a walk: its index in the file, its number.
    using Visit = std::function<bool(std::uint64_t, std::uint32_t, std::string&)>;
    bool header_block(std::uint32_t n, std::string_view path, std::string& why) const;
    bool entry_of(std::uint32_t n, std::uint32_t dir, std::string path, Entry& out, std::string& why) const;
    bool data_block(const Entry& e, std::uint64_t index, std::uint32_t n, std::string& why) const;
    bool lookup(std::uint32_t dir, std::string_view name, std::string_view path, std::uint32_t& found,
                std::string& why) const;
    bool extension_block(const Entry& e, std::uint32_t n, const std::vector<std::uint32_t>& tables,
                         std::string& why) const;
    bool walk(const Entry& e, std::uint64_t first, std::uint64_t last, const Visit& visit, std::string& why) const;
    // Called for each directory cache record: its block, its offset there and
    // the entry it names; false stops the walk.
    using Record = std::function<bool(std::uint32_t, std::size_t, std::uint32_t)>;
    bool cache_chain(std::uint32_t dir, const std::string& folder, std::vector<bool>& seen, const Record& each,
                     std::string& why) const;
    bool cache_record(const Entry& e, std::uint32_t& found, std::size_t& at, std::string& why) const;
    bool check_file(const Entry& e, std::vector<bool>& seen, std::string& why) const;
    bool check_entry(std::uint32_t dir, std::size_t slot, std::uint32_t n, const std::string& path,
                     std::vector<bool>& seen, std::vector<std::pair<std::uint32_t, std::string>>& todo,
                     std::string& why) const;
    bool check_directory(std::uint32_t dir, const std::string& path, std::vector<bool>& seen,
                         std::vector<std::pair<std::uint32_t, std::string>>& todo, std::string& why) const;
    bool check_cache(std::uint32_t dir, const std::string& path, std::vector<std::uint32_t> entries,
                     std::vector<bool>& seen, std::string& why) const;

    std::vector<std::byte> bytes_;
    std::vector<std::uint32_t> touched_; // in the order of their first change
    std::vector<std::byte> before_;      // their blocks as loaded, one after another
    std::vector<bool> kept_;             // by block: in touched_
    std::uint32_t blocks_ = 0;
    std::uint32_t root_ = 0;
    unsigned flags_ = 0;
};

} // namespace kaldoc::adf

// The hard-disk volume as its parts share it: the block layout's
// constants and readers, and the volume's class; dos_volume.cpp looks up
// and reads, dos_volume_write.cpp writes, dos_volume_check.cpp checks.
// Every layout scales with the block size: the hash table and the block
// tables hold (block longs - 56) entries from offset 24, and the fields after
// them keep their distance from the block's end. The long-name variants
// (DOS\6, DOS\7) keep name and comment together in the old comment's place
// and move the date behind them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "amiga/adf.h"
#include "amiga/adf_internal.h"
#include "amiga/dos_volume.h"
#include "amiga/volume.h"
#include "sys/byte_order.h"

namespace kaldoc::amiga::dos {

using Block = std::vector<std::byte>;

inline constexpr std::uint32_t t_header = 2;
inline constexpr std::uint32_t t_data = 8;
inline constexpr std::uint32_t t_list = 16;
inline constexpr std::uint32_t t_cache = 33;
inline constexpr std::uint32_t st_root = 1;
inline constexpr std::uint32_t st_dir = 2;
inline constexpr std::uint32_t st_file = 0xFFFFFFFDu;
inline constexpr std::uint32_t bitmap_valid = 0xFFFFFFFFu;
inline constexpr std::size_t bitmap_in_root = 25;
inline constexpr std::size_t short_name = 30;
inline constexpr std::size_t long_name = 107;
inline constexpr std::size_t cache_bytes = std::size_t{1} << 20; // the block cache's bound

inline std::uint32_t get(const Block& b, std::size_t at)
{
    long_word w{};
    std::memcpy(&w, b.data() + at, sizeof w);
    return w.get();
}

inline void set(Block& b, std::size_t at, std::uint32_t v)
{
    long_word w{};
    w.set(v);
    std::memcpy(b.data() + at, &w, sizeof w);
}

// Every block with a checksum sums to zero over its long words.
inline bool sums(const Block& b)
{
    std::uint32_t s = 0;
    for (std::size_t i = 0; i + 4 <= b.size(); i += 4)
        s += get(b, i);
    return s == 0;
}

inline void seal(Block& b, std::size_t at)
{
    set(b, at, 0);
    std::uint32_t s = 0;
    for (std::size_t i = 0; i + 4 <= b.size(); i += 4)
        s += get(b, i);
    set(b, at, 0u - s);
}

// Paths and numbers in messages, as the floppy reader writes them.
using adf::folder_of;
using adf::joined;
using adf::number;

// Brent's loop finding: constant memory however long a hostile chain is.
class Loop {
public:
    explicit Loop(std::uint64_t first) : mark_(first) {}
    // False when `n` closes a loop.
    bool next(std::uint64_t n)
    {
        if (n == mark_)
            return false;
        if (++steps_ == power_) {
            mark_ = n;
            power_ *= 2;
            steps_ = 0;
        }
        return true;
    }

private:
    std::uint64_t mark_;
    std::uint64_t power_ = 1;
    std::uint64_t steps_ = 0;
};

struct Entry {
    std::uint64_t header = 0;
    std::uint64_t parent = 0;
    std::uint32_t size = 0;
    std::string folder, name; // as typed, UTF-8
    std::string path;         // for messages
};

class DosVolume final : public Volume {
public:
    DosVolume(Device& device, const Layout& layout)
        : device_(device), layout_(layout), bsize_(layout.block_size), table_(layout.block_size / 4 - 56),
          ffs_((layout.dos_type & 1U) != 0), international_((layout.dos_type & 6U) != 0),
          long_names_((layout.dos_type & 0xFFU) >= 6), root_((layout.blocks - 1 + layout.reserved) / 2),
          slots_(std::max<std::size_t>(16, cache_bytes / layout.block_size))
    {
    }

    bool load(std::string& why);

    bool find(std::string_view folder, std::string_view name, VolumeFile& out, bool& found,
              std::string& why) override;

    bool read(const VolumeFile& file, std::uint64_t offset, std::span<std::byte> out, std::string& why) override;

    bool write(std::string_view folder, std::string_view name, std::span<const std::byte> data, std::int64_t when,
               std::string& why) override;

    bool check(std::string& why) override;

    [[nodiscard]] std::vector<Change> changes() const override
    {
        std::vector<Change> out;
        out.reserve(changed_.size());
        for (const auto& [n, bytes] : changed_)
            out.push_back({layout_.offset + n * bsize_, bytes});
        return out;
    }

private:
    // Called for each data block of a walk: its index in the file, its number.
    using Visit = std::function<bool(std::uint64_t, std::uint64_t, std::string&)>;

    struct Slot {
        std::uint64_t n = 0;
        bool used = false;
        Block bytes;
    };

    [[nodiscard]] std::size_t payload() const { return ffs_ ? bsize_ : bsize_ - 24; }
    [[nodiscard]] bool inside(std::uint64_t n) const { return n >= layout_.reserved && n < layout_.blocks; }
    [[nodiscard]] bool cache_required() const
    {
        const std::uint32_t v = layout_.dos_type & 0xFFU;
        return v == 4 || v == 5;
    }

    static void stamp(Block& b, std::size_t at, const adf::Date& d)
    {
        set(b, at, d.days);
        set(b, at + 4, d.minutes);
        set(b, at + 8, d.ticks);
    }

    // The block as the volume has it now: changed, cached or read.
    bool block(std::uint64_t n, Block& out, std::string_view path, std::string& why);

    void change(std::uint64_t n, Block b) { changed_[n] = std::move(b); }

    [[nodiscard]] std::string_view name_of(const Block& h) const;

    [[nodiscard]] std::size_t hash(std::string_view name) const;

    bool header_block(std::uint64_t n, std::string_view path, Block& h, std::string& why);

    // The entry `name` (Latin-1) in folder block `dir`.
    bool lookup(std::uint64_t dir, std::string_view name, std::string_view path, std::uint64_t& found, Block& h,
                bool& missing, std::string& why);

    bool entry(std::string_view folder, std::string_view name, Entry& out, bool& missing, std::string& why);

    static std::string disagrees(const Entry& e)
    {
        return e.path + ": file size " + number(e.size) + " disagrees with its blocks";
    }

    bool data_block(const Entry& e, std::uint64_t index, std::uint64_t n, Block& d, std::string& why);

    bool extension_block(const Entry& e, std::uint64_t n, Block& x, std::string& why);

    // The data blocks of `range` that table block `t` lists, from index `base`.
    bool visit_table(const Entry& e, const Block& t, std::uint64_t base, std::uint64_t count,
                     std::pair<std::uint64_t, std::uint64_t> range, const Visit& visit,
                     std::vector<std::uint64_t>* used, std::string& why) const;

    // The data blocks `first`..`last` of the file; `used` collects the
    // header and extension blocks on the way.
    bool walk(const Entry& e, std::uint64_t first, std::uint64_t last, const Visit& visit,
              std::vector<std::uint64_t>* used, std::string& why);

    // Where in cache block `c` the record of `header` lies, `hit` false when
    // none; false when the records run past the block.
    [[nodiscard]] bool record_in(const Block& c, std::uint64_t header, bool& hit, std::size_t& at) const;

    // The folder's cache record of the file: its block and offset; `block`
    // stays 0 when the folder keeps no cache.
    bool cache_record(const Entry& e, std::uint64_t& found, std::size_t& at, std::vector<std::uint64_t>* used,
                      std::string& why);

    // Every block a rewrite of the file touches, as it is now.
    bool verify(const Entry& e, std::vector<std::uint64_t>* used, std::uint64_t& cache, std::size_t& at,
                std::string& why);

    // The bitmap blocks' checksums, and where the bitmap is flagged valid,
    // the blocks in `used` marked in use.
    bool bitmap(const Block& root, std::vector<std::uint64_t> used, std::string& why);

    Device& device_;
    Layout layout_;
    std::uint32_t bsize_;
    std::uint32_t table_;
    bool ffs_, international_, long_names_;
    std::uint64_t root_;
    std::vector<Slot> slots_;
    std::unordered_map<std::uint64_t, std::size_t> index_;
    std::size_t hand_ = 0;
    std::map<std::uint64_t, Block> changed_;
    std::vector<Entry> entries_; // what find() gave, for read()
    std::vector<Entry> written_; // what check() looks at again
};

} // namespace kaldoc::amiga::dos

// Every layout scales with the block size: the hash table and the block
// tables hold (block longs - 56) entries from offset 24, and the fields after
// them keep their distance from the block's end. The long-name variants
// (DOS\6, DOS\7) keep name and comment together in the old comment's place
// and move the date behind them.
#include "amiga/dos_volume.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "amiga/adf.h"
#include "amiga/volume.h"
#include "sys/endian.h"

namespace kaldoc::amiga {

namespace {

using Block = std::vector<std::byte>;

constexpr std::uint32_t t_header = 2;
constexpr std::uint32_t t_data = 8;
constexpr std::uint32_t t_list = 16;
constexpr std::uint32_t t_cache = 33;
constexpr std::uint32_t st_root = 1;
constexpr std::uint32_t st_dir = 2;
constexpr std::uint32_t st_file = 0xFFFFFFFDu;
constexpr std::uint32_t bitmap_valid = 0xFFFFFFFFu;
constexpr std::size_t bitmap_in_root = 25;
constexpr std::size_t short_name = 30;
constexpr std::size_t long_name = 107;
constexpr std::size_t cache_bytes = std::size_t{1} << 20; // the block cache's bound

std::uint32_t get(const Block& b, std::size_t at)
{
    long_word w{};
    std::memcpy(&w, b.data() + at, sizeof w);
    return w.get();
}

void set(Block& b, std::size_t at, std::uint32_t v)
{
    long_word w{};
    w.set(v);
    std::memcpy(b.data() + at, &w, sizeof w);
}

// Every block with a checksum sums to zero over its long words.
bool sums(const Block& b)
{
    std::uint32_t s = 0;
    for (std::size_t i = 0; i + 4 <= b.size(); i += 4)
        s += get(b, i);
    return s == 0;
}

void seal(Block& b, std::size_t at)
{
    set(b, at, 0);
    std::uint32_t s = 0;
    for (std::size_t i = 0; i + 4 <= b.size(); i += 4)
        s += get(b, i);
    set(b, at, 0u - s);
}

std::string number(std::uint64_t n)
{
    return std::to_string(n);
}

std::string joined(std::string_view folder, std::string_view name)
{
    std::string p(folder);
    if (!p.empty())
        p += '/';
    p += name;
    return p;
}

std::string folder_of(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string("root folder") : std::string(path.substr(0, slash));
}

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

    bool load(std::string& why)
    {
        Block r;
        const std::string name = "root block " + number(root_);
        if (!block(root_, r, name, why))
            return false;
        if (!sums(r)) {
            why = name + " has a bad checksum";
            return false;
        }
        if (get(r, 0) != t_header || get(r, bsize_ - 4) != st_root || get(r, 12) != table_) {
            why = name + " is not a root block";
            return false;
        }
        return true;
    }

    bool find(std::string_view folder, std::string_view name, VolumeFile& out, bool& found,
              std::string& why) override
    {
        Entry e;
        bool missing = false;
        found = false;
        if (!entry(folder, name, e, missing, why))
            return missing;
        found = true;
        Block h;
        if (!block(e.header, h, e.path, why))
            return false;
        out.name = utf8_of(name_of(h));
        out.size = e.size;
        out.key = e.header;
        if (std::none_of(entries_.begin(), entries_.end(), [&](const Entry& k) { return k.header == e.header; }))
            entries_.push_back(e);
        return true;
    }

    bool read(const VolumeFile& file, std::uint64_t offset, std::span<std::byte> out, std::string& why) override
    {
        const auto e = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const Entry& k) { return k.header == file.key; });
        if (e == entries_.end()) {
            why = file.name + ": not found";
            return false;
        }
        if (offset > e->size || out.size() > e->size - offset) {
            why = e->path + ": " + number(out.size()) + " bytes at " + number(offset) +
                  " lie past the end of the file";
            return false;
        }
        if (out.empty())
            return true;
        const std::size_t per = payload();
        const std::size_t skip = ffs_ ? 0 : 24;
        const Visit copy = [&](std::uint64_t index, std::uint64_t n, std::string& w) {
            Block d;
            if (!data_block(*e, index, n, d, w))
                return false;
            const std::uint64_t start = index * per;
            const std::uint64_t from = std::max(start, offset);
            const std::uint64_t to = std::min(start + per, offset + out.size());
            std::memcpy(out.data() + (from - offset), d.data() + skip + (from - start), to - from);
            return true;
        };
        return walk(*e, offset / per, (offset + out.size() - 1) / per, copy, nullptr, why);
    }

    bool write(std::string_view folder, std::string_view name, std::span<const std::byte> data, std::int64_t when,
               std::string& why) override
    {
        Entry e;
        bool missing = false;
        if (!entry(folder, name, e, missing, why))
            return false;
        if (data.size() != e.size) {
            // Blocks are not allocated in an image: a file keeps its length.
            why = e.path + ": is " + number(e.size) + " bytes in the image and would have to be " +
                  number(data.size()) + "; a file inside an image keeps its length";
            return false;
        }
        std::uint64_t cache = 0;
        std::size_t at = 0;
        // Everything is checked before the first block changes.
        if (!verify(e, nullptr, cache, at, why))
            return false;
        const adf::Date date = adf::date_of(when);
        if (!data.empty()) {
            const std::size_t per = payload();
            const Visit put_data = [&](std::uint64_t index, std::uint64_t n, std::string& w) {
                Block d;
                if (!block(n, d, e.path, w))
                    return false;
                const std::size_t start = index * per;
                const std::size_t length = std::min(per, data.size() - start);
                std::memcpy(d.data() + (ffs_ ? 0 : 24), data.data() + start, length);
                if (!ffs_)
                    seal(d, 20);
                change(n, std::move(d));
                return true;
            };
            if (!walk(e, 0, (data.size() - 1) / per, put_data, nullptr, why))
                return false;
        }
        Block h;
        if (!block(e.header, h, e.path, why))
            return false;
        stamp(h, long_names_ ? bsize_ - 60 : bsize_ - 92, date);
        seal(h, 20);
        change(e.header, std::move(h));

        Block r;
        if (!block(root_, r, e.path, why))
            return false;
        stamp(r, bsize_ - 40, date);
        seal(r, 20);
        change(root_, std::move(r));

        if (cache != 0) {
            Block c;
            if (!block(cache, c, e.path, why))
                return false;
            adf::DirCacheRecord rec{};
            std::memcpy(&rec, c.data() + at, sizeof rec);
            rec.days.set(static_cast<std::uint16_t>(std::min<std::uint32_t>(date.days, 0xFFFF)));
            rec.minutes.set(static_cast<std::uint16_t>(date.minutes));
            rec.ticks.set(static_cast<std::uint16_t>(date.ticks));
            std::memcpy(c.data() + at, &rec, sizeof rec);
            seal(c, 20);
            change(cache, std::move(c));
        }
        if (std::none_of(written_.begin(), written_.end(), [&](const Entry& k) { return k.header == e.header; }))
            written_.push_back(e);
        return true;
    }

    bool check(std::string& why) override
    {
        Block r;
        const std::string root = "root block " + number(root_);
        if (!block(root_, r, root, why) || !sums(r) || get(r, 0) != t_header || get(r, bsize_ - 4) != st_root) {
            why = root + " is damaged";
            return false;
        }
        std::vector<std::uint64_t> used;
        for (const Entry& w : written_) {
            Entry e;
            bool missing = false;
            if (!entry(w.folder, w.name, e, missing, why))
                return false;
            std::uint64_t cache = 0;
            std::size_t at = 0;
            if (!verify(e, &used, cache, at, why))
                return false;
        }
        return bitmap(r, used, why);
    }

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
    bool block(std::uint64_t n, Block& out, std::string_view path, std::string& why)
    {
        if (const auto c = changed_.find(n); c != changed_.end()) {
            out = c->second;
            return true;
        }
        if (const auto s = index_.find(n); s != index_.end()) {
            out = slots_[s->second].bytes;
            return true;
        }
        Block b(bsize_);
        std::string unused;
        if (n >= layout_.blocks || !device_.read(layout_.offset + n * bsize_, b, unused)) {
            why = std::string(path) + ": block " + number(n) + " cannot be read";
            return false;
        }
        Slot& s = slots_[hand_];
        if (s.used)
            index_.erase(s.n);
        s = {n, true, b};
        index_[n] = hand_;
        hand_ = (hand_ + 1) % slots_.size();
        out = std::move(b);
        return true;
    }

    void change(std::uint64_t n, Block b) { changed_[n] = std::move(b); }

    [[nodiscard]] std::string_view name_of(const Block& h) const
    {
        const std::size_t at = long_names_ ? bsize_ - 184 : bsize_ - 80;
        const auto length = static_cast<std::uint8_t>(h[at]);
        return {reinterpret_cast<const char*>(h.data() + at + 1),
                std::min<std::size_t>(length, long_names_ ? long_name : short_name)};
    }

    [[nodiscard]] std::size_t hash(std::string_view name) const
    {
        auto h = static_cast<std::uint32_t>(name.size());
        for (const char c : name)
            h = (h * 13 + adf::upper(static_cast<unsigned char>(c), international_)) & 0x7FF;
        return h % table_;
    }

    bool header_block(std::uint64_t n, std::string_view path, Block& h, std::string& why)
    {
        if (!inside(n)) {
            why = std::string(path) + ": block number " + number(n) + " is outside the disk";
            return false;
        }
        if (!block(n, h, path, why))
            return false;
        if (!sums(h)) {
            why = std::string(path) + ": block " + number(n) + " has a bad checksum";
            return false;
        }
        if (get(h, 0) != t_header) {
            why = std::string(path) + ": block " + number(n) + " is not a header block";
            return false;
        }
        return true;
    }

    // The entry `name` (Latin-1) in folder block `dir`.
    bool lookup(std::uint64_t dir, std::string_view name, std::string_view path, std::uint64_t& found, Block& h,
                bool& missing, std::string& why)
    {
        Block d;
        if (!block(dir, d, path, why))
            return false;
        const std::uint64_t first = get(d, 24 + 4 * hash(name));
        Loop loop(first);
        for (std::uint64_t n = first; n != 0;) {
            if (!header_block(n, path, h, why))
                return false;
            if (adf::same_name(name_of(h), name, international_)) {
                found = n;
                return true;
            }
            n = get(h, bsize_ - 16);
            if (n != 0 && !loop.next(n)) {
                why = folder_of(path) + ": hash chain loops";
                return false;
            }
        }
        why = std::string(path) + ": not found";
        missing = true;
        return false;
    }

    bool entry(std::string_view folder, std::string_view name, Entry& out, bool& missing, std::string& why)
    {
        missing = false;
        std::uint64_t dir = root_;
        std::string path;
        Block h;
        for (std::string_view rest = folder; !rest.empty();) {
            const auto slash = rest.find('/');
            const std::string_view part = rest.substr(0, slash);
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            if (part.empty())
                continue;
            path = joined(path, part);
            std::uint64_t n = 0;
            bool absent = false;
            if (!lookup(dir, latin1(part), path, n, h, absent, why))
                return false;
            if (get(h, bsize_ - 4) != st_dir) {
                why = path + ": not a folder";
                return false;
            }
            dir = n;
        }
        path = joined(path, name);
        std::uint64_t n = 0;
        if (!lookup(dir, latin1(name), path, n, h, missing, why))
            return false;
        const std::uint32_t type = get(h, bsize_ - 4);
        if (type != st_file) {
            why = path + (type == st_dir ? ": is a folder" : ": is a link or of an unknown kind, not a file");
            return false;
        }
        Entry e{n, dir, get(h, bsize_ - 188), std::string(folder), std::string(name), path};
        if (get(h, bsize_ - 12) != dir) {
            why = e.path + ": block " + number(n) + " has the wrong parent";
            return false;
        }
        const std::uint64_t needed = (std::uint64_t{e.size} + payload() - 1) / payload();
        const std::uint64_t here = std::min<std::uint64_t>(needed, table_);
        if (needed > layout_.blocks || get(h, 8) != here || (needed <= table_) != (get(h, bsize_ - 8) == 0)) {
            why = disagrees(e);
            return false;
        }
        out = std::move(e);
        return true;
    }

    static std::string disagrees(const Entry& e)
    {
        return e.path + ": file size " + number(e.size) + " disagrees with its blocks";
    }

    bool data_block(const Entry& e, std::uint64_t index, std::uint64_t n, Block& d, std::string& why)
    {
        if (!block(n, d, e.path, why))
            return false;
        if (ffs_)
            return true; // nothing in an FFS data block to check
        if (!sums(d)) {
            why = e.path + ": block " + number(n) + " has a bad checksum";
            return false;
        }
        if (get(d, 0) != t_data) {
            why = e.path + ": block " + number(n) + " is not a data block";
            return false;
        }
        if (get(d, 4) != e.header || get(d, 8) != index + 1) {
            why = e.path + ": data block " + number(n) + " is out of place";
            return false;
        }
        const std::uint64_t rest = e.size - index * payload();
        if (get(d, 12) != std::min<std::uint64_t>(rest, payload())) {
            why = disagrees(e);
            return false;
        }
        return true;
    }

    bool extension_block(const Entry& e, std::uint64_t n, Block& x, std::string& why)
    {
        if (!inside(n)) {
            why = e.path + ": block number " + number(n) + " is outside the disk";
            return false;
        }
        if (!block(n, x, e.path, why))
            return false;
        if (!sums(x)) {
            why = e.path + ": block " + number(n) + " has a bad checksum";
            return false;
        }
        if (get(x, 0) != t_list || get(x, bsize_ - 4) != st_file || get(x, bsize_ - 12) != e.header) {
            why = e.path + ": block " + number(n) + " is not an extension block of this file";
            return false;
        }
        return true;
    }

    // The data blocks of `range` that table block `t` lists, from index `base`.
    bool visit_table(const Entry& e, const Block& t, std::uint64_t base, std::uint64_t count,
                     std::pair<std::uint64_t, std::uint64_t> range, const Visit& visit,
                     std::vector<std::uint64_t>* used, std::string& why) const
    {
        for (std::uint64_t i = std::max(range.first, base); i <= range.second && i < base + count; ++i) {
            const std::uint64_t n = get(t, 24 + 4 * (table_ - 1 - (i - base)));
            if (!inside(n)) {
                why = e.path + ": block number " + number(n) + " is outside the disk";
                return false;
            }
            if (used != nullptr)
                used->push_back(n);
            if (!visit(i, n, why))
                return false;
        }
        return true;
    }

    // The data blocks `first`..`last` of the file; `used` collects the
    // header and extension blocks on the way.
    bool walk(const Entry& e, std::uint64_t first, std::uint64_t last, const Visit& visit,
              std::vector<std::uint64_t>* used, std::string& why)
    {
        Block t;
        if (!header_block(e.header, e.path, t, why))
            return false;
        const std::uint64_t total = (std::uint64_t{e.size} + payload() - 1) / payload();
        if (get(t, bsize_ - 188) != e.size || total > layout_.blocks || last >= total) {
            why = disagrees(e);
            return false;
        }
        if (used != nullptr)
            used->push_back(e.header);
        Loop loop(e.header);
        for (std::uint64_t base = 0;; base += table_) {
            // Header and extension blocks keep the count and the table at the same offsets.
            const std::uint64_t count = std::min<std::uint64_t>(total - base, table_);
            const bool end = base + count == total;
            const std::uint64_t next = get(t, bsize_ - 8);
            if (get(t, 8) != count || end != (next == 0)) {
                why = disagrees(e);
                return false;
            }
            if (!visit_table(e, t, base, count, {first, last}, visit, used, why))
                return false;
            if (base + count > last)
                return true;
            if (!loop.next(next)) {
                why = e.path + ": extension chain loops";
                return false;
            }
            if (!extension_block(e, next, t, why))
                return false;
            if (used != nullptr)
                used->push_back(next);
        }
    }

    // Where in cache block `c` the record of `header` lies, `hit` false when
    // none; false when the records run past the block.
    [[nodiscard]] bool record_in(const Block& c, std::uint64_t header, bool& hit, std::size_t& at) const
    {
        const std::size_t room = bsize_ - 24;
        std::size_t pos = 0;
        for (std::uint32_t r = 0; r < get(c, 12); ++r) {
            adf::DirCacheRecord rec{};
            if (pos + sizeof rec + 1 > room)
                return false;
            std::memcpy(&rec, c.data() + 24 + pos, sizeof rec);
            std::size_t length = sizeof rec + rec.name_length; // then the comment's length byte
            if (length >= room - pos)
                return false;
            length += 1 + static_cast<std::uint8_t>(c[24 + pos + length]);
            length += length % 2;
            if (length > room - pos)
                return false;
            if (rec.header.get() == header) {
                hit = true;
                at = 24 + pos;
                return true;
            }
            pos += length;
        }
        return true;
    }

    // The folder's cache record of the file: its block and offset; `block`
    // stays 0 when the folder keeps no cache.
    bool cache_record(const Entry& e, std::uint64_t& found, std::size_t& at, std::vector<std::uint64_t>* used,
                      std::string& why)
    {
        found = 0;
        const std::string folder = folder_of(e.path);
        Block d;
        if (e.parent != root_) {
            if (!header_block(e.parent, folder, d, why))
                return false;
        } else if (!block(root_, d, folder, why)) {
            return false;
        }
        const std::uint64_t first = get(d, bsize_ - 8);
        if (first == 0 && !cache_required())
            return true;
        Loop loop(first);
        for (std::uint64_t n = first; n != 0;) {
            if (!inside(n)) {
                why = folder + ": block number " + number(n) + " is outside the disk";
                return false;
            }
            Block c;
            if (!block(n, c, folder, why))
                return false;
            if (!sums(c)) {
                why = folder + ": block " + number(n) + " has a bad checksum";
                return false;
            }
            if (get(c, 0) != t_cache || get(c, 8) != e.parent) {
                why = folder + ": block " + number(n) + " is not a directory cache block of this folder";
                return false;
            }
            if (used != nullptr)
                used->push_back(n);
            bool hit = false;
            if (!record_in(c, e.header, hit, at)) {
                why = folder + ": directory cache block " + number(n) + " is damaged";
                return false;
            }
            if (hit) {
                found = n;
                return true;
            }
            n = get(c, 16);
            if (n != 0 && !loop.next(n)) {
                why = folder + ": directory cache chain loops";
                return false;
            }
        }
        why = e.path + ": missing from its folder's directory cache";
        return false;
    }

    // Every block a rewrite of the file touches, as it is now.
    bool verify(const Entry& e, std::vector<std::uint64_t>* used, std::uint64_t& cache, std::size_t& at,
                std::string& why)
    {
        if (!cache_record(e, cache, at, used, why))
            return false;
        const Visit data = [&](std::uint64_t index, std::uint64_t n, std::string& w) {
            Block d;
            return data_block(e, index, n, d, w);
        };
        if (e.size == 0) {
            Block h;
            if (!header_block(e.header, e.path, h, why))
                return false;
            if (used != nullptr)
                used->push_back(e.header);
            return true;
        }
        return walk(e, 0, (e.size - 1) / payload(), data, used, why);
    }

    // The bitmap blocks' checksums, and where the bitmap is flagged valid,
    // the blocks in `used` marked in use.
    bool bitmap(const Block& root, std::vector<std::uint64_t> used, std::string& why)
    {
        const std::string name = "root block " + number(root_);
        const std::uint64_t bits = std::uint64_t{bsize_ / 4 - 1} * 32;
        const std::uint64_t pages = (layout_.blocks - layout_.reserved + bits - 1) / bits;
        const bool valid = get(root, bsize_ - 200) == bitmap_valid;
        std::sort(used.begin(), used.end());
        used.erase(std::unique(used.begin(), used.end()), used.end());
        std::uint64_t extension = get(root, bsize_ - 96);
        Block x;
        std::size_t slot = 0;    // in the root, then in an extension block
        bool in_root = true;
        auto u = used.begin();
        for (std::uint64_t i = 0; i < pages; ++i, ++slot) {
            if (in_root && slot == bitmap_in_root) {
                in_root = false;
                slot = bsize_ / 4 - 1; // read the first extension block below
            }
            if (!in_root && slot == bsize_ / 4 - 1) {
                if (!inside(extension) || !block(extension, x, name, why)) {
                    why = "bitmap extension block " + number(extension) + " is damaged";
                    return false;
                }
                extension = get(x, bsize_ - 4);
                slot = 0;
            }
            const std::uint64_t n = in_root ? get(root, bsize_ - 196 + 4 * slot) : get(x, 4 * slot);
            if (n == 0) {
                why = name + " names no bitmap block";
                return false;
            }
            Block b;
            if (!inside(n) || !block(n, b, name, why) || !sums(b)) {
                why = "bitmap block " + number(n) + " is damaged";
                return false;
            }
            // The used blocks this page covers.
            for (; valid && u != used.end() && (*u - layout_.reserved) / bits == i; ++u) {
                const std::uint64_t bit = (*u - layout_.reserved) % bits;
                if ((get(b, 4 + 4 * (bit / 32)) >> (bit % 32) & 1U) != 0) {
                    why = "bitmap marks block " + number(*u) + " free, but it is in use";
                    return false;
                }
            }
        }
        return true;
    }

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

} // namespace

bool open_dos(Device& device, const Layout& layout, std::unique_ptr<Volume>& out, std::string& why)
{
    const std::uint32_t b = layout.block_size;
    if (b < 512 || b > 32768 || (b & (b - 1)) != 0) {
        why = "block size " + number(b) + " is not allowed";
        return false;
    }
    if ((layout.dos_type & 0xFFFFFF00u) != 0x444F5300u || (layout.dos_type & 0xFFU) > 7) {
        why = "not an AmigaDOS volume";
        return false;
    }
    // Block numbers are 32 bits wide.
    if (layout.blocks > 0xFFFFFFFFu || layout.blocks < std::uint64_t{layout.reserved} + 2 ||
        layout.offset > device.size() || layout.blocks * b > device.size() - layout.offset) {
        why = "a volume of " + number(layout.blocks) + " blocks does not fit";
        return false;
    }
    auto v = std::make_unique<DosVolume>(device, layout);
    if (!v->load(why))
        return false;
    out = std::move(v);
    return true;
}

} // namespace kaldoc::amiga

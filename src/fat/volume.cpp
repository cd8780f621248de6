// A FAT volume read on demand: sectors come from the device when needed
// (a bounded cache), changed sectors live in an overlay that later reads
// see and changes() hands out. Every cluster chain the step uses is walked
// in every FAT copy and remembered, so that loops, chains leaving the
// volume and chains shared between two of them are found before anything
// is written.
#include "fat/volume.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "fat/layout.h"
#include "sys/os.h"

namespace kaldoc::fat {

namespace {

constexpr std::uint64_t mbr_sector = 512;
constexpr std::uint64_t vhd_footer = 512;
// More logical drives than letters cannot be named anyway.
constexpr std::size_t max_logical = 24;
// Original sectors kept for reading again: a few MB at most.
constexpr std::size_t cache_bytes = std::size_t{4} << 20;
// The most entries a folder may have.
constexpr std::uint64_t max_folder_entries = 65536;
constexpr std::uint64_t root_key = ~std::uint64_t{0};

std::string join(std::string_view folder, std::string_view name)
{
    std::string out(folder);
    if (!out.empty() && !name.empty())
        out += '/';
    out += name;
    return out;
}

std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> out;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty())
            out.push_back(part);
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// A typed name as the 11 bytes of a short entry: DOS's own 8.3 names only,
// upper-cased; false for anything DOS could not hold.
bool short_name(std::string_view name, std::array<std::uint8_t, 11>& out)
{
    constexpr std::string_view allowed = "!#$%&'()-@^_`{}~";
    const std::size_t dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string_view::npos ||
        (dot != std::string_view::npos && ext.empty()))
        return false;
    out.fill(' ');
    const auto put = [&](std::string_view part, std::size_t at) {
        for (const char ch : part) {
            const auto c = static_cast<unsigned char>(ch);
            if (c >= 'a' && c <= 'z')
                out[at++] = static_cast<std::uint8_t>(c - 'a' + 'A');
            else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || allowed.find(ch) != std::string_view::npos)
                out[at++] = c;
            else
                return false;
        }
        return true;
    };
    return put(base, 0) && put(ext, 8);
}

// A short entry's name as it is listed; a byte of the DOS code page beyond
// ASCII shows as '?'.
std::string listed_name(const DirEntry& e)
{
    std::string out;
    const auto add = [&](std::size_t from, std::size_t to) {
        std::size_t end = to;
        while (end > from && e.name[end - 1] == ' ')
            --end;
        for (std::size_t i = from; i < end; ++i) {
            std::uint8_t c = e.name[i];
            if (i == 0 && c == 0x05)
                c = deleted;
            out += c < 0x80 && c >= 0x20 ? static_cast<char>(c) : '?';
        }
    };
    add(0, 8);
    if (e.name[8] != ' ') {
        out += '.';
        add(8, 11);
    }
    return out;
}

bool same_name(const DirEntry& e, const std::array<std::uint8_t, 11>& want)
{
    for (std::size_t i = 0; i < want.size(); ++i) {
        std::uint8_t c = e.name[i];
        if (i == 0 && c == 0x05)
            c = deleted;
        if (c >= 'a' && c <= 'z')
            c = static_cast<std::uint8_t>(c - 'a' + 'A');
        if (c != want[i])
            return false;
    }
    return true;
}

// `when` as DOS dates a file: local time in two-second steps, from 1980 to
// 2107.
void dos_time(std::int64_t when, std::uint16_t& date, std::uint16_t& time)
{
    std::tm t{};
    if (!os::local_time(when, t) || t.tm_year < 80) {
        date = (1 << 5) | 1;
        time = 0;
        return;
    }
    if (t.tm_year > 207) {
        date = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
        time = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
        return;
    }
    date = static_cast<std::uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
    time = static_cast<std::uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (std::min(t.tm_sec, 59) / 2));
}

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

// The numbers of a volume, from its boot sector.
struct Geometry {
    std::uint32_t sector = 0;       // bytes
    std::uint32_t cluster = 0;      // bytes
    std::uint32_t per_cluster = 0;  // sectors
    std::uint32_t fat_start = 0;    // sector
    std::uint32_t fat_sectors = 0;  // of one copy
    std::uint32_t fats = 0;
    std::uint32_t first_fat = 0;    // the copies in use: first_fat .. first_fat + used_fats
    std::uint32_t used_fats = 0;
    std::uint32_t root_start = 0;   // sector of a FAT12/16 root folder
    std::uint32_t root_entries = 0;
    std::uint64_t data_start = 0;   // sector of cluster 2
    std::uint32_t clusters = 0;     // count
    unsigned bits = 0;              // 12, 16, 32
    std::uint32_t root_cluster = 0; // FAT32
    std::uint32_t fsinfo = 0;       // FAT32, 0 without a valid one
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

// What the step knows of one chain: a file's, a folder's or the root's.
struct Tracked {
    std::string path;
    std::uint64_t entry = 0; // where its folder entry lies, root_key for the root
    bool folder = false;
    std::uint64_t size = 0;
    std::vector<std::uint32_t> chain;
};

// A folder as the step walks it: the fixed root of FAT12/16 or a chain.
struct Folder {
    std::string path;
    std::uint64_t key = root_key;
    bool fixed = false;
    std::vector<std::uint32_t> chain;
};

// One place in a folder.
struct Slot {
    bool found = false;
    std::uint64_t at = 0; // byte offset of the entry on the volume
    DirEntry entry{};
    bool free_found = false;
    std::uint64_t free_at = 0;
};

class Fat final : public Volume {
public:
    Fat(std::unique_ptr<Device> window, std::uint64_t base, const Geometry& g)
        : window_(std::move(window)), base_(base), g_(g)
    {
    }

    bool load_fsinfo(std::string& why)
    {
        if (g_.fsinfo == 0)
            return true;
        FsInfo info{};
        if (!get(static_cast<std::uint64_t>(g_.fsinfo) * g_.sector, {reinterpret_cast<std::byte*>(&info), sizeof info}, why))
            return false;
        if (info.lead.get() != fsinfo_lead || info.signature.get() != fsinfo_signature ||
            info.trail.get() != fsinfo_trail) {
            g_.fsinfo = 0;
            return true;
        }
        free_count_ = info.free_count.get();
        const std::uint32_t next = info.next_free.get();
        if (next >= 2 && next - 2 < g_.clusters)
            hint_ = next;
        return true;
    }

    bool find(std::string_view folder, std::string_view name, VolumeFile& out, bool& found,
              std::string& why) override
    {
        const std::string path = join(folder, name);
        Folder f;
        if (!open_folder(folder, path, f, why))
            return false;
        found = false;
        std::array<std::uint8_t, 11> want{};
        if (!short_name(name, want))
            return true;
        Slot s;
        if (!look(f, want, s, path, why))
            return false;
        if (!s.found)
            return true;
        if ((s.entry.attributes & attr_folder) != 0) {
            why = path + ": is a folder";
            return false;
        }
        if (!track_file(s, join(folder, listed_name(s.entry)), why))
            return false;
        found = true;
        out.name = listed_name(s.entry);
        out.size = s.entry.size.get();
        out.key = s.at;
        return true;
    }

    bool read(const VolumeFile& file, std::uint64_t offset, std::span<std::byte> out, std::string& why) override
    {
        const auto it = tracked_.find(file.key);
        if (it == tracked_.end() || it->second.folder) {
            why = file.name + ": not found";
            return false;
        }
        const Tracked& t = it->second;
        if (offset > t.size || out.size() > t.size - offset) {
            why = t.path + ": read past its end";
            return false;
        }
        while (!out.empty()) {
            const std::uint64_t index = offset / g_.cluster;
            const std::uint64_t within = offset % g_.cluster;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(g_.cluster - within, out.size()));
            if (!get(cluster_at(t.chain[static_cast<std::size_t>(index)]) + within, out.first(n), why)) {
                return fail(t.path, why);
            }
            out = out.subspan(n);
            offset += n;
        }
        return true;
    }

    bool write(std::string_view folder, std::string_view name, std::span<const std::byte> data, std::int64_t when,
               std::string& why) override
    {
        const std::string path = join(folder, name);
        Plan p;
        if (!open_folder(folder, path, p.folder, why))
            return false;
        if (!short_name(name, p.name)) {
            why = path + ": is no DOS name (8.3, no spaces)";
            return false;
        }
        if (data.size() > 0xFFFFFFFFU) {
            why = path + ": " + std::to_string(data.size()) + " bytes are more than a FAT file holds";
            return false;
        }
        if (!look(p.folder, p.name, p.slot, path, why))
            return false;
        if (p.slot.found && (p.slot.entry.attributes & attr_folder) != 0) {
            why = path + ": is a folder";
            return false;
        }
        if (p.slot.found) {
            if (!track_file(p.slot, join(folder, listed_name(p.slot.entry)), why))
                return false;
            p.chain = tracked_[p.slot.at].chain;
        }
        p.needed = (data.size() + g_.cluster - 1) / g_.cluster;
        p.grow = !p.slot.found && !p.slot.free_found;
        if (p.grow && p.folder.fixed) {
            why = path + ": the root folder is full (" + std::to_string(g_.root_entries) +
                  " entries), so the file cannot be created";
            return false;
        }
        if (p.grow && (p.folder.chain.size() + 1) * g_.cluster / 32 > max_folder_entries) {
            why = path + ": its folder is full (" + std::to_string(max_folder_entries) + " entries)";
            return false;
        }
        const std::uint64_t more = (p.needed > p.chain.size() ? p.needed - p.chain.size() : 0) + (p.grow ? 1 : 0);
        if (!allocate(more, p.fresh, why))
            return fail(path, why);
        // Nothing has changed yet; from here on every step only writes the overlay.
        if (!apply(p, data, when, why))
            return fail(path, why);
        Tracked t{join(folder, listed_name(p.entry)), p.at, false, data.size(), p.chain};
        forget(p.at);
        if (!own(t, why))
            return false;
        tracked_[p.at] = std::move(t);
        return true;
    }

    bool check(std::string& why) override
    {
        // Every chain the step used, again from the FAT as it would be
        // written, and none sharing a cluster with another.
        std::unordered_map<std::uint32_t, std::uint64_t> owners;
        for (const auto& [key, t] : tracked_) {
            std::vector<std::uint32_t> chain;
            std::uint64_t size = t.size;
            std::uint32_t first = g_.root_cluster;
            if (key != root_key) {
                DirEntry e{};
                if (!get(key, {reinterpret_cast<std::byte*>(&e), sizeof e}, why))
                    return fail(t.path, why);
                first = first_cluster(e);
                size = e.size.get();
            }
            if (!chain_of(first, size, t.folder, chain, why))
                return fail(t.path, why);
            for (const std::uint32_t c : chain) {
                const auto [it, added] = owners.emplace(c, key);
                if (!added) {
                    why = t.path + ": its cluster " + std::to_string(c) + " is also in the chain of " +
                          tracked_.at(it->second).path;
                    return false;
                }
            }
        }
        if (g_.fsinfo != 0 && free_count_ != unknown_count && free_count_ > g_.clusters) {
            why = "FSInfo: counts " + std::to_string(free_count_) + " free clusters of " +
                  std::to_string(g_.clusters);
            return false;
        }
        return true;
    }

    [[nodiscard]] std::vector<Change> changes() const override
    {
        std::vector<Change> out;
        for (const auto& [n, s] : overlay_)
            if (s.now != s.old)
                out.push_back({base_ + n * g_.sector, s.now});
        return out;
    }

private:
    struct Changed {
        std::vector<std::byte> old;
        std::vector<std::byte> now;
    };

    // A write decided on: where its entry goes, its chain and the clusters
    // it takes.
    struct Plan {
        Folder folder;
        std::array<std::uint8_t, 11> name{};
        Slot slot;
        std::vector<std::uint32_t> chain;
        std::vector<std::uint32_t> fresh;
        std::uint64_t needed = 0;
        bool grow = false;
        std::uint64_t at = 0; // the entry's place
        DirEntry entry{};
    };

    // The planned write into the overlay: folder grown, chain resized, data
    // and entry written, FSInfo brought along.
    bool apply(Plan& p, std::span<const std::byte> data, std::int64_t when, std::string& why)
    {
        p.at = p.slot.at;
        if (p.grow) {
            const std::uint32_t c = p.fresh.back();
            p.fresh.pop_back();
            if (!grow(p.folder, c, why))
                return false;
            p.at = cluster_at(c);
        } else if (!p.slot.found) {
            p.at = p.slot.free_at;
        }
        DirEntry& e = p.entry;
        e = p.slot.found ? p.slot.entry : DirEntry{};
        if (!p.slot.found)
            std::copy(p.name.begin(), p.name.end(), std::begin(e.name));
        if (!resize(p.chain, p.needed, p.fresh, why) || !put_data(p.chain, data, why))
            return false;
        std::uint16_t date = 0;
        std::uint16_t time = 0;
        dos_time(when, date, time);
        e.date.set(date);
        e.time.set(time);
        e.attributes |= attr_archive;
        e.size.set(static_cast<std::uint32_t>(data.size()));
        const std::uint32_t first = p.chain.empty() ? 0 : p.chain.front();
        e.cluster_low.set(static_cast<std::uint16_t>(first));
        if (g_.bits == 32)
            e.cluster_high.set(static_cast<std::uint16_t>(first >> 16));
        return put(p.at, {reinterpret_cast<const std::byte*>(&e), sizeof e}, why) && note_free(why);
    }

    static bool fail(const std::string& path, std::string& why)
    {
        why = path + ": " + why;
        return false;
    }

    [[nodiscard]] std::uint64_t cluster_at(std::uint32_t c) const
    {
        return (g_.data_start + static_cast<std::uint64_t>(c - 2) * g_.per_cluster) * g_.sector;
    }

    [[nodiscard]] std::uint32_t first_cluster(const DirEntry& e) const
    {
        return e.cluster_low.get() | (g_.bits == 32 ? std::uint32_t{e.cluster_high.get()} << 16 : 0);
    }

    [[nodiscard]] bool is_end(std::uint32_t v) const
    {
        return v >= (g_.bits == 12 ? 0xFF8U : g_.bits == 16 ? 0xFFF8U : 0x0FFFFFF8U);
    }

    [[nodiscard]] std::uint32_t end_mark() const
    {
        return g_.bits == 12 ? 0xFFFU : g_.bits == 16 ? 0xFFFFU : 0x0FFFFFFFU;
    }

    // The sector as the device has it, from the cache where it is there.
    bool original(std::uint64_t n, std::vector<std::byte>& out, std::string& why)
    {
        if (const auto it = cache_.find(n); it != cache_.end()) {
            out = it->second;
            return true;
        }
        out.assign(g_.sector, std::byte{0});
        if (!window_->read(n * g_.sector, out, why))
            return false;
        if (cache_.size() * g_.sector >= cache_bytes)
            cache_.clear();
        cache_.emplace(n, out);
        return true;
    }

    // Bytes of the volume as they are now, changes included.
    bool get(std::uint64_t at, std::span<std::byte> out, std::string& why)
    {
        std::vector<std::byte> buf;
        while (!out.empty()) {
            const std::uint64_t n = at / g_.sector;
            const auto within = static_cast<std::size_t>(at % g_.sector);
            const std::size_t count = std::min<std::size_t>(g_.sector - within, out.size());
            const std::vector<std::byte>* from = nullptr;
            if (const auto it = overlay_.find(n); it != overlay_.end()) {
                from = &it->second.now;
            } else {
                if (!original(n, buf, why))
                    return false;
                from = &buf;
            }
            std::copy_n(from->begin() + static_cast<std::ptrdiff_t>(within), count, out.begin());
            out = out.subspan(count);
            at += count;
        }
        return true;
    }

    bool put(std::uint64_t at, std::span<const std::byte> in, std::string& why)
    {
        while (!in.empty()) {
            const std::uint64_t n = at / g_.sector;
            const auto within = static_cast<std::size_t>(at % g_.sector);
            const std::size_t count = std::min<std::size_t>(g_.sector - within, in.size());
            auto it = overlay_.find(n);
            if (it == overlay_.end()) {
                Changed c;
                if (!original(n, c.old, why))
                    return false;
                c.now = c.old;
                it = overlay_.emplace(n, std::move(c)).first;
            }
            std::copy_n(in.begin(), count, it->second.now.begin() + static_cast<std::ptrdiff_t>(within));
            in = in.subspan(count);
            at += count;
        }
        return true;
    }

    [[nodiscard]] std::uint64_t fat_at(std::uint32_t copy, std::uint32_t c) const
    {
        const std::uint64_t within = g_.bits == 12 ? (c + c / 2) : static_cast<std::uint64_t>(c) * (g_.bits / 8);
        return (g_.fat_start + static_cast<std::uint64_t>(copy) * g_.fat_sectors) * g_.sector + within;
    }

    bool entry_in(std::uint32_t copy, std::uint32_t c, std::uint32_t& v, std::string& why)
    {
        std::array<std::byte, 4> b{};
        if (!get(fat_at(copy, c), std::span(b).first(g_.bits == 32 ? 4 : 2), why))
            return false;
        const auto u = [&](std::size_t i) { return std::to_integer<std::uint32_t>(b[i]); };
        if (g_.bits == 12) {
            const auto w = u(0) | u(1) << 8;
            v = (c & 1) != 0 ? w >> 4 : w & 0xFFF;
        } else if (g_.bits == 16) {
            v = u(0) | u(1) << 8;
        } else {
            v = (u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24) & 0x0FFFFFFF;
        }
        return true;
    }

    // The entry of cluster `c`, the same in every FAT copy in use.
    bool entry(std::uint32_t c, std::uint32_t& v, std::string& why)
    {
        if (!entry_in(g_.first_fat, c, v, why))
            return false;
        for (std::uint32_t k = 1; k < g_.used_fats; ++k) {
            std::uint32_t other = 0;
            if (!entry_in(g_.first_fat + k, c, other, why))
                return false;
            if (other != v) {
                why = "the FAT copies disagree on cluster " + std::to_string(c) + " (" + std::to_string(v) +
                      " in the first, " + std::to_string(other) + " in copy " + std::to_string(k + 1) + ")";
                return false;
            }
        }
        return true;
    }

    bool set_entry(std::uint32_t c, std::uint32_t v, std::string& why)
    {
        for (std::uint32_t k = 0; k < g_.used_fats; ++k) {
            const std::uint64_t at = fat_at(g_.first_fat + k, c);
            std::array<std::byte, 4> b{};
            const std::size_t n = g_.bits == 32 ? 4 : 2;
            if (!get(at, std::span(b).first(n), why))
                return false;
            std::uint32_t w = 0;
            for (std::size_t i = 0; i < n; ++i)
                w |= std::to_integer<std::uint32_t>(b[i]) << (8 * i);
            if (g_.bits == 12)
                w = (c & 1) != 0 ? (w & 0x000F) | (v << 4) : (w & 0xF000) | v;
            else if (g_.bits == 16)
                w = v;
            else
                w = (w & 0xF0000000) | v;
            for (std::size_t i = 0; i < n; ++i)
                b[i] = static_cast<std::byte>(w >> (8 * i));
            if (!put(at, std::span(b).first(n), why))
                return false;
        }
        return true;
    }

    // The cluster after `c` in its chain into `c`, or `end` at its end.
    bool next_of(std::uint32_t& c, bool& end, std::string& why)
    {
        std::uint32_t next = 0;
        if (!entry(c, next, why))
            return false;
        end = is_end(next);
        if (!end && (next == 0 || next == end_mark() - 8)) {
            why = "its cluster chain runs into a " + std::string(next == 0 ? "free" : "bad") + " cluster after " +
                  std::to_string(c);
            return false;
        }
        c = next;
        return true;
    }

    // The chain from `first`: a file's holding exactly `size` bytes, a
    // folder's of any length a folder may have.
    bool chain_of(std::uint32_t first, std::uint64_t size, bool folder, std::vector<std::uint32_t>& out,
                  std::string& why)
    {
        out.clear();
        const std::uint64_t needed = (size + g_.cluster - 1) / g_.cluster;
        if (!folder && first == 0) {
            if (needed == 0)
                return true;
            why = "its size is " + std::to_string(size) + " bytes but it has no clusters";
            return false;
        }
        const std::uint64_t limit = folder ? max_folder_entries * 32 / g_.cluster + 1 : needed;
        std::unordered_set<std::uint32_t> seen;
        std::uint32_t c = first;
        for (;;) {
            if (c < 2 || c - 2 >= g_.clusters) {
                why = "its cluster chain leaves the volume (cluster " + std::to_string(c) + ")";
                return false;
            }
            if (!seen.insert(c).second) {
                why = "its cluster chain loops (back to cluster " + std::to_string(c) + ")";
                return false;
            }
            if (out.size() >= limit) {
                why = folder ? "its cluster chain is longer than any folder's"
                             : "its size is " + std::to_string(size) + " bytes but its cluster chain is longer than " +
                                   std::to_string(needed) + " clusters";
                return false;
            }
            out.push_back(c);
            bool end = false;
            if (!next_of(c, end, why))
                return false;
            if (end)
                break;
        }
        if (!folder && out.size() != needed) {
            why = "its size is " + std::to_string(size) + " bytes but its cluster chain holds only " +
                  std::to_string(out.size() * g_.cluster);
            return false;
        }
        return true;
    }

    // Drops what is known of the chain under `key`.
    void forget(std::uint64_t key)
    {
        const auto it = tracked_.find(key);
        if (it == tracked_.end())
            return;
        for (const std::uint32_t c : it->second.chain)
            if (const auto o = owners_.find(c); o != owners_.end() && o->second == key)
                owners_.erase(o);
        tracked_.erase(it);
    }

    // Claims the clusters of `t` for it, refusing one another chain holds.
    bool own(const Tracked& t, std::string& why)
    {
        for (const std::uint32_t c : t.chain)
            if (const auto o = owners_.find(c); o != owners_.end() && o->second != t.entry) {
                why = t.path + ": its cluster " + std::to_string(c) + " is also in the chain of " +
                      tracked_.at(o->second).path;
                return false;
            }
        for (const std::uint32_t c : t.chain)
            owners_[c] = t.entry;
        return true;
    }

    bool track(Tracked t, std::uint32_t first, std::string& why)
    {
        if (!chain_of(first, t.size, t.folder, t.chain, why))
            return fail(t.path, why);
        const std::uint64_t key = t.entry;
        forget(key);
        if (!own(t, why))
            return false;
        tracked_[key] = std::move(t);
        return true;
    }

    bool track_file(const Slot& s, const std::string& path, std::string& why)
    {
        return track({path, s.at, false, s.entry.size.get(), {}}, first_cluster(s.entry), why);
    }

    [[nodiscard]] std::uint64_t slots(const Folder& f) const
    {
        return f.fixed ? g_.root_entries : f.chain.size() * (g_.cluster / 32);
    }

    [[nodiscard]] std::uint64_t slot_at(const Folder& f, std::uint64_t i) const
    {
        if (f.fixed)
            return static_cast<std::uint64_t>(g_.root_start) * g_.sector + i * 32;
        const std::uint64_t per = g_.cluster / 32;
        return cluster_at(f.chain[static_cast<std::size_t>(i / per)]) + (i % per) * 32;
    }

    // Looks for the short name `want` in `f`, and for the first free place.
    bool look(const Folder& f, const std::array<std::uint8_t, 11>& want, Slot& s, const std::string& path,
              std::string& why)
    {
        const std::uint64_t n = slots(f);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t at = slot_at(f, i);
            DirEntry e{};
            if (!get(at, {reinterpret_cast<std::byte*>(&e), sizeof e}, why))
                return fail(path, why);
            if (e.name[0] == 0 || e.name[0] == deleted) {
                if (!s.free_found) {
                    s.free_found = true;
                    s.free_at = at;
                }
                if (e.name[0] == 0)
                    break;
                continue;
            }
            if (e.attributes == attr_long_name || (e.attributes & attr_label) != 0)
                continue;
            if (same_name(e, want)) {
                s.found = true;
                s.at = at;
                s.entry = e;
                return true;
            }
        }
        return true;
    }

    // The folder `folder`, every folder on the way walked and claimed.
    bool open_folder(std::string_view folder, const std::string& path, Folder& f, std::string& why)
    {
        f = Folder{};
        if (g_.bits == 32) {
            if (!track({"the root folder", root_key, true, 0, {}}, g_.root_cluster, why))
                return fail(path, why);
            f.chain = tracked_[root_key].chain;
        } else {
            f.fixed = true;
        }
        for (const std::string_view part : components(folder)) {
            const std::string here = join(f.path, part);
            std::array<std::uint8_t, 11> want{};
            Slot s;
            if (short_name(part, want) && !look(f, want, s, path, why))
                return false;
            if (!s.found) {
                why = here + ": no such folder";
                return false;
            }
            if ((s.entry.attributes & attr_folder) == 0) {
                why = here + ": is a file, not a folder";
                return false;
            }
            const std::uint32_t first = first_cluster(s.entry);
            if (!track({join(f.path, listed_name(s.entry)), s.at, true, 0, {}}, first, why))
                return false;
            f.path = tracked_[s.at].path;
            f.key = s.at;
            f.fixed = false;
            f.chain = tracked_[s.at].chain;
        }
        return true;
    }

    // Clusters that are free in every FAT copy and in no chain the step
    // holds, from the hint on.
    bool allocate(std::uint64_t count, std::vector<std::uint32_t>& out, std::string& why)
    {
        out.clear();
        std::uint32_t c = hint_;
        for (std::uint32_t seen = 0; out.size() < count && seen < g_.clusters; ++seen) {
            if (c < 2 || c - 2 >= g_.clusters)
                c = 2;
            std::uint32_t v = 0;
            if (!entry_in(g_.first_fat, c, v, why))
                return false;
            if (v == 0) {
                if (!entry(c, v, why))
                    return false;
                if (!owners_.contains(c))
                    out.push_back(c);
            }
            ++c;
        }
        if (out.size() < count) {
            why = "the volume is full (" + std::to_string(count * g_.cluster) + " more bytes needed, " +
                  std::to_string(out.size() * g_.cluster) + " free)";
            return false;
        }
        if (count > 0)
            hint_ = c;
        return true;
    }

    // Gives `chain` `needed` clusters: its tail freed, or `fresh` ones linked on.
    bool resize(std::vector<std::uint32_t>& chain, std::uint64_t needed, const std::vector<std::uint32_t>& fresh,
                std::string& why)
    {
        const bool same = chain.size() == needed;
        while (chain.size() > needed) {
            if (!set_entry(chain.back(), 0, why))
                return false;
            chain.pop_back();
            ++freed_;
        }
        std::size_t next = 0;
        while (chain.size() < needed) {
            const std::uint32_t c = fresh.at(next++);
            if (!chain.empty() && !set_entry(chain.back(), c, why))
                return false;
            chain.push_back(c);
            ++allocated_;
            last_allocated_ = c;
        }
        // A chain of the same length keeps its end mark as it is.
        return same || chain.empty() || set_entry(chain.back(), end_mark(), why);
    }

    bool put_data(const std::vector<std::uint32_t>& chain, std::span<const std::byte> data, std::string& why)
    {
        for (std::size_t i = 0; !data.empty(); ++i) {
            const std::size_t n = std::min<std::size_t>(g_.cluster, data.size());
            if (!put(cluster_at(chain[i]), data.first(n), why))
                return false;
            data = data.subspan(n);
        }
        return true;
    }

    // A full folder one cluster longer, the new cluster zeroed as DOS does.
    bool grow(Folder& f, std::uint32_t c, std::string& why)
    {
        const std::vector<std::byte> zero(g_.cluster, std::byte{0});
        if (!put(cluster_at(c), zero, why) || !set_entry(f.chain.back(), c, why) || !set_entry(c, end_mark(), why))
            return false;
        ++allocated_;
        last_allocated_ = c;
        f.chain.push_back(c);
        Tracked& t = tracked_.at(f.key);
        t.chain = f.chain;
        owners_[c] = f.key;
        return true;
    }

    // FAT32's free count and hint after the clusters taken and given back.
    bool note_free(std::string& why)
    {
        if (g_.fsinfo == 0 || (allocated_ == 0 && freed_ == 0))
            return true;
        const std::uint64_t at = static_cast<std::uint64_t>(g_.fsinfo) * g_.sector;
        FsInfo info{};
        if (!get(at, {reinterpret_cast<std::byte*>(&info), sizeof info}, why))
            return false;
        std::uint32_t count = unknown_count;
        if (free_count_ != unknown_count && free_count_ <= g_.clusters) {
            const std::int64_t now = std::int64_t{free_count_} - allocated_ + freed_;
            if (now >= 0 && now <= g_.clusters)
                count = static_cast<std::uint32_t>(now);
        }
        info.free_count.set(count);
        if (last_allocated_ != 0)
            info.next_free.set(last_allocated_);
        return put(at, {reinterpret_cast<const std::byte*>(&info), sizeof info}, why);
    }

    std::unique_ptr<Device> window_;
    std::uint64_t base_;
    Geometry g_;
    std::map<std::uint64_t, Changed> overlay_;
    std::unordered_map<std::uint64_t, std::vector<std::byte>> cache_;
    std::map<std::uint64_t, Tracked> tracked_;
    std::unordered_map<std::uint32_t, std::uint64_t> owners_;
    std::uint32_t hint_ = 2;
    std::uint32_t free_count_ = unknown_count;
    std::int64_t allocated_ = 0;
    std::int64_t freed_ = 0;
    std::uint32_t last_allocated_ = 0;
};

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

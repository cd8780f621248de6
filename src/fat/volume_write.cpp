// Writing to the FAT volume: a file created or rewritten, its clusters
// allocated, its folder grown when full, FAT32's FSInfo kept up to date;
// and the check of every chain and FAT copy before the changes go out.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "fat/layout.h"
#include "fat/volume_internal.h"
#include "sys/os.h"

namespace kaldoc::fat {

namespace {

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

} // namespace

bool Fat::load_fsinfo(std::string& why)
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

bool Fat::write(std::string_view folder, std::string_view name, std::span<const std::byte> data, std::int64_t when,
                std::string& why)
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
    // DOS opens no read-only file for writing.
    if (p.slot.found && (p.slot.entry.attributes & attr_read_only) != 0) {
        why = path + ": read-only in the image";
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

bool Fat::check(std::string& why)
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

// The planned write into the overlay: folder grown, chain resized, data
// and entry written, FSInfo brought along.
bool Fat::apply(Plan& p, std::span<const std::byte> data, std::int64_t when, std::string& why)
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

// Clusters that are free in every FAT copy and in no chain the step
// holds, from the hint on.
bool Fat::allocate(std::uint64_t count, std::vector<std::uint32_t>& out, std::string& why)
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
bool Fat::resize(std::vector<std::uint32_t>& chain, std::uint64_t needed, const std::vector<std::uint32_t>& fresh,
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

bool Fat::put_data(const std::vector<std::uint32_t>& chain, std::span<const std::byte> data, std::string& why)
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
bool Fat::grow(Folder& f, std::uint32_t c, std::string& why)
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
bool Fat::note_free(std::string& why)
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

} // namespace kaldoc::fat

// Folders of the FAT volume and the names in them: paths into
// components, typed names as 8.3 short entries, a name looked up in a
// folder, and the folders on the way walked and claimed.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "fat/layout.h"
#include "fat/volume_internal.h"

namespace kaldoc::fat {

// Turns folder paths and typed names into 8.3 short entries and locates them on the volume. A
// lookup starts at the root and goes down one component at a time: look() scans the current
// folder, and the match's cluster chain is put in tracked_, from which the next scan gets its
// clusters. The writing code takes the same route through open_folder() and look(), and entries
// are read with get(), so changes not yet on the device are seen too.
std::string join(std::string_view folder, std::string_view name)
{
    std::string out(folder);
    // The root is the empty path, so "" and "A" give "A", with no leading slash.
    if (!out.empty() && !name.empty())
        out += '/';
    out += name;
    return out;
}

namespace {

// The parts are views into `path`, so its storage must outlive them. Empty parts are dropped:
// "/A//B/" gives "A" and "B", and "" gives none, which means the root.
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

} // namespace

// A typed name as the 11 bytes of a short entry: DOS's own 8.3 names only,
// upper-cased; false for anything DOS could not hold.
bool short_name(std::string_view name, std::array<std::uint8_t, 11>& out)
{
    constexpr std::string_view allowed = "!#$%&'()-@^_`{}~";
    const std::size_t dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    // The base ends at the first dot, so "." and ".." fail on an empty base; "A." and "A.B.C" are
    // refused too. These limits also keep put() inside the 11 bytes.
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string_view::npos ||
        (dot != std::string_view::npos && ext.empty()))
        return false;
    // Short parts stay padded with spaces: "a.c" becomes 'A', seven spaces, 'C', two spaces. After
    // a refused character `out` is partly filled and must not be used.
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
            // A first byte of 0x05 stands for the value that, stored as itself, would mark the
            // entry deleted.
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

namespace {

// `want` must come from short_name(): only the entry's side is upper-cased here.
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

} // namespace

bool Fat::find(std::string_view folder, std::string_view name, VolumeFile& out, bool& found,
               std::string& why)
{
    const std::string path = join(folder, name);
    Folder f;
    if (!open_folder(folder, path, f, why))
        return false;
    found = false;
    std::array<std::uint8_t, 11> want{};
    // A name DOS could not hold cannot be in the folder, so it counts as missing, not as a fault.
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
    // The key is the entry's byte offset on the volume, the number tracked_ is keyed by.
    out.key = s.at;
    return true;
}

// Looks for the short name `want` in `f`, and for the first free place.
bool Fat::look(const Folder& f, const std::array<std::uint8_t, 11>& want, Slot& s, const std::string& path,
               std::string& why)
{
    const std::uint64_t n = slots(f);
    for (std::uint64_t i = 0; i < n; ++i) {
        // With clusters of 2048 bytes, 64 entries each, entry 70 is the seventh in the chain's
        // second cluster.
        const std::uint64_t at = slot_at(f, i);
        DirEntry e{};
        if (!get(at, {reinterpret_cast<std::byte*>(&e), sizeof e}, why))
            return fail(path, why);
        // Only the first free place is kept. A zero byte also ends the folder, so nothing after it
        // is read; a deleted entry does not.
        if (e.name[0] == 0 || e.name[0] == deleted) {
            if (!s.free_found) {
                s.free_found = true;
                s.free_at = at;
            }
            if (e.name[0] == 0)
                break;
            continue;
        }
        // Long-name parts and the volume label are neither a match nor a free place.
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
bool Fat::open_folder(std::string_view folder, const std::string& path, Folder& f, std::string& why)
{
    f = Folder{};
    if (g_.bits == 32) {
        if (!track({"the root folder", root_key, true, 0, {}}, g_.root_cluster, why))
            return fail(path, why);
        // This is a copy of the chain; grow() has to update both.
        f.chain = tracked_[root_key].chain;
    } else {
        f.fixed = true;
    }
    for (const std::string_view part : components(folder)) {
        const std::string here = join(f.path, part);
        std::array<std::uint8_t, 11> want{};
        // A fresh Slot for each part, since look() never clears `found`.
        Slot s;
        // A part that is no short name skips the scan and ends as "no such folder" below.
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
        // Only the root can be fixed; below it slots() and slot_at() must go by the chain.
        f.fixed = false;
        f.chain = tracked_[s.at].chain;
    }
    return true;
}

} // namespace kaldoc::fat

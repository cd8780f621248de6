// The part of a step inside Amiga disk images: a folder path that runs
// through an image file, the image read whole, files in it read and
// rewritten in memory, and the image staged as one new file at commit.
#include <algorithm>
#include <cerrno>
#include <ctime>

#include "store/step_state.h"

namespace kaldoc {

using namespace detail;

namespace {

// A pipe or a device is taken for an image too, to be refused as one.
bool image_kind(os::Kind k)
{
    return k == os::Kind::file || k == os::Kind::other;
}

// Where a folder path runs through a file that is no folder, that file is a disk
// image and the rest is a folder inside it: "save.adf/DATA/" gives
// "save.adf" and "DATA".
bool image_of(const std::string& dir, std::string& file, std::string& inner)
{
    if (dir.empty() || os::kind(dir) == os::Kind::directory)
        return false;
    for (std::size_t at = 0; at < dir.size();) {
        const std::size_t end = dir.find_first_of(os::separators, at);
        if (end == std::string::npos)
            return false;
        const std::string prefix = dir.substr(0, end);
        at = end + 1;
        if (prefix.empty() || prefix.back() == ':' || dir[end] == ':')
            continue; // the root, or a drive: "C" before the separator ":" of "C:"
        const os::Kind k = os::kind(prefix);
        if (k == os::Kind::directory)
            continue;
        if (!image_kind(k))
            return false;
        file = prefix;
        inner.clear();
        for (std::size_t i = at; i < dir.size(); ++i) {
            const char c = dir[i];
            const bool sep = os::separators.find(c) != std::string_view::npos;
            if (sep && (inner.empty() || inner.back() == '/'))
                continue;
            inner += sep ? '/' : c;
        }
        if (!inner.empty() && inner.back() == '/')
            inner.pop_back();
        return true;
    }
    return false;
}

// Names inside an image are Latin-1; the program's paths are UTF-8. A
// character Latin-1 has not is '\0', which no name matches.
std::string latin1(std::string_view utf8)
{
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            const auto next = static_cast<unsigned char>(utf8[++i]);
            out += static_cast<char>(((c & 0x03U) << 6) | (next & 0x3FU));
        } else {
            out += '\0';
        }
    }
    return out;
}

// The image room's messages name files by their Latin-1 names inside the
// image; a message line is UTF-8, as the paths typed.
std::string utf8_of(std::string_view latin1)
{
    std::string out;
    for (const char ch : latin1) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0U | (c >> 6U));
            out += static_cast<char>(0x80U | (c & 0x3FU));
        }
    }
    return out;
}

// The bytes of one file inside an image, whole.
bool image_bytes(const ImagePlace& place, const adf::Entry& entry, std::vector<std::byte>& out, std::string& why)
{
    out.resize(entry.size);
    return place.image.read(entry, 0, out, why);
}

} // namespace

Folder& Replacement::State::folder(const std::string& path, bool write, bool images)
{
    const bool known_before = std::any_of(folders.begin(), folders.end(),
                                          [&](const auto& f) { return f->dir == dir_prefix(path); });
    Folder& f = plain_folder(path, write);
    std::string file, inner;
    if (!known_before && images && image_of(f.dir, file, inner)) {
        f.image = std::make_unique<ImagePlace>();
        f.image->file = file;
        f.image->inner = inner;
    }
    // The image file is written in its own folder, which the step locks.
    if (f.image)
        f.image->host = &plain_folder(f.image->file, write);
    return f;
}

// The file that a write of the image would replace: links followed as the
// step follows them, not as the system does (a link of /proc may name a
// deleted file, or one under another name). Messages name the image as the
// user did.
bool Replacement::State::follow_image_links(const Folder& f, const std::string& found, std::string& real)
{
    Entry e;
    e.folder = f.image->host;
    e.shown = found;
    e.target = found;
    bool there = false;
    os::Info info;
    if (!follow(e, f.write, there, info)) {
        broken = true;
        return false;
    }
    if (!there) {
        errno = ENOENT;
        error(found, reason());
        broken = true;
        return false;
    }
    real = e.target;
    return true;
}

// Reads the image a folder lies in, once, whole.
bool Replacement::State::load_image(Folder& f)
{
    ImagePlace& place = *f.image;
    if (place.loaded)
        return true;
    // A pipe or a device is no image, and opening one may wait forever.
    if (os::kind(place.file) != os::Kind::file) {
        error(place.file, "not a regular file");
        broken = true;
        return false;
    }
    Folder* host = nullptr;
    std::string found;
    if (!locate(place.file, f.write, host, found))
        return false;
    std::string real;
    if (!follow_image_links(f, found, real))
        return false;
    Handle file = os::none;
    std::uint64_t size = 0;
    if (!open_input(real, file, size))
        return false;
    // Nothing larger is a disk image; more would only cost memory.
    constexpr std::uint64_t largest = 1802240;
    std::vector<std::byte> bytes(static_cast<std::size_t>(std::min(size, largest + 1)));
    const long long got = sys_read(file, bytes.data(), bytes.size(), real);
    std::string why = got < 0 ? reason() : std::string();
    if (!sys_close(file, real) && why.empty())
        why = reason();
    if (why.empty()) {
        bytes.resize(static_cast<std::size_t>(got));
        if (!place.image.load(std::move(bytes), why)) {
            error(found, utf8_of(why));
            broken = true;
            return false;
        }
    }
    if (!why.empty()) {
        error(found, why);
        broken = true;
        return false;
    }
    place.file = found;
    place.loaded = true;
    return true;
}

bool Replacement::State::find_in_image(Folder& f, const std::string& path, adf::Entry& entry)
{
    std::string why;
    if (f.image->image.find(latin1(f.image->inner), path.substr(name_start(path)), entry, why))
        return true;
    error(f.image->file + "/" + utf8_of(why));
    return false;
}

// A file inside an image gets new bytes of its own length: `data` whole, or
// with `patch` set, `data` over its bytes at `offset`.
bool Replacement::State::add_to_image(Folder& f, const std::string& target, std::span<const std::byte> data,
                                      std::uint64_t offset, bool patch)
{
    ImagePlace& place = *f.image;
    adf::Entry entry;
    if (!find_in_image(f, target, entry))
        return false;
    Entry e;
    e.folder = &f;
    e.member = true;
    e.shown = place.shown(target.substr(name_start(target)));
    e.target = e.shown;
    std::vector<std::byte> old;
    std::string why;
    if (!image_bytes(place, entry, old, why)) {
        error(place.file + "/" + utf8_of(why));
        return false;
    }
    std::vector<std::byte> now;
    if (patch) {
        if (offset + data.size() > old.size()) {
            error(e.shown, size_reason(old.size(), offset + data.size()));
            return false;
        }
        now = old;
        std::copy(data.begin(), data.end(), now.begin() + static_cast<std::ptrdiff_t>(offset));
    } else if (data.size() != old.size()) {
        // Blocks are not allocated in an image: a file keeps its length.
        error(e.shown, "is " + std::to_string(old.size()) + " bytes in the image and would have to be " +
                           std::to_string(data.size()) + "; a file inside an image keeps its length");
        return false;
    } else {
        now.assign(data.begin(), data.end());
    }
    if (now == old) {
        e.outcome = Outcome::unchanged;
    } else {
        e.outcome = Outcome::replaced;
        if (!place.image.rewrite(entry, now, adf::date_of(static_cast<std::int64_t>(std::time(nullptr))), why)) {
            error(place.file + "/" + utf8_of(why));
            return false;
        }
        place.dirty = true;
    }
    entries.push_back(std::move(e));
    return true;
}

// Each image with files changed is checked whole and staged as one new file.
bool Replacement::State::stage_images()
{
    // add() may declare more folders (those that links lead to), growing
    // the vector: the images are collected first.
    std::vector<ImagePlace*> changed;
    for (const auto& f : folders)
        if (f->image && f->image->dirty)
            changed.push_back(f->image.get());
    for (ImagePlace* image : changed) {
        ImagePlace& place = *image;
        place.dirty = false;
        std::string why;
        if (!place.image.check(why)) {
            error(place.file, "damaged, so not written: " + utf8_of(why));
            return false;
        }
        if (!add(place.file, place.image.bytes()))
            return false;
    }
    return true;
}

bool Replacement::State::read_image(Folder& f, const std::string& path, std::span<std::byte> out,
                                    std::uint64_t offset)
{
    adf::Entry entry;
    if (!find_in_image(f, path, entry))
        return false;
    const std::string shown = f.image->shown(path.substr(name_start(path)));
    if (entry.size < offset + out.size()) {
        error(shown, size_reason(entry.size, offset + out.size()));
        return false;
    }
    std::string why;
    if (!f.image->image.read(entry, offset, out, why)) {
        error(f.image->file + "/" + utf8_of(why));
        return false;
    }
    return true;
}

// A file missing from an image is told when it is to be written.
bool Replacement::State::read_image_prefix(Folder& f, const std::string& path, std::span<std::byte> out,
                                           std::size_t& got)
{
    adf::Entry entry;
    std::string why;
    if (!f.image->image.find(latin1(f.image->inner), path.substr(name_start(path)), entry, why))
        return true;
    got = static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, out.size()));
    if (!f.image->image.read(entry, 0, out.first(got), why)) {
        error(f.image->file + "/" + utf8_of(why));
        return false;
    }
    return true;
}

} // namespace kaldoc

// A folder inside a disk image as a place: the image's volume (amiga::open)
// finds, reads and rewrites its files in memory; at commit the volume is
// checked and its changes staged through the image file. How the image
// file's bytes reach the host is ImageFile's alone.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "amiga/volume.h"
#include "store/step_state.h"
#include "store/volume.h"

namespace kaldoc::detail {

namespace {

using State = Replacement::State;
using Outcome = State::Outcome;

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

// Bytes held in memory as a device.
class Bytes final : public Device {
public:
    [[nodiscard]] std::uint64_t size() const override { return bytes_.size(); }
    bool read(std::uint64_t offset, std::span<std::byte> out, std::string& why) override
    {
        if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
            why = size_reason(bytes_.size(), offset + out.size());
            return false;
        }
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
        return true;
    }
    std::vector<std::byte> bytes_;
};

// The image file on the host, the one seam between an image place and the
// host's files: found through its folder, its links followed as the step
// follows them, read, and written back. Read whole (a floppy is at most
// 1.76 MB) and written back whole as a new file of its folder, which the
// step's commit renames over it.
class ImageFile {
public:
    // Opens the image `file` for a step that writes into it or only reads:
    // `shown` gets the name messages give it.
    bool open(State& step, const std::string& file, bool write, std::string& shown);
    Device& device() { return bytes_; }
    // The image with `changes` over it, staged to be committed with the step.
    bool write_back(State& step, const std::vector<Change>& changes);

private:
    static bool follow_links(State& step, Folder& host, bool write, const std::string& found, std::string& real);

    std::string shown_;
    Bytes bytes_;
};

// The file that a write of the image would replace: links followed as the
// step follows them, not as the system does (a link of /proc may name a
// deleted file, or one under another name). Messages name the image as the
// user did.
bool ImageFile::follow_links(State& step, Folder& host, bool write, const std::string& found, std::string& real)
{
    State::Entry e;
    e.folder = &host;
    e.shown = found;
    e.target = found;
    bool there = false;
    os::Info info;
    if (!step.follow(e, write, there, info)) {
        step.phase = State::Phase::broken;
        return false;
    }
    if (!there) {
        errno = ENOENT;
        error(found, reason());
        step.phase = State::Phase::broken;
        return false;
    }
    real = e.target;
    return true;
}

bool ImageFile::open(State& step, const std::string& file, bool write, std::string& shown)
{
    // A pipe or a device is no image, and opening one may wait forever.
    if (os::kind(file) != os::Kind::file) {
        error(file, "not a regular file");
        step.phase = State::Phase::broken;
        return false;
    }
    Folder* host = nullptr;
    std::string found;
    if (!step.locate(file, write, host, found))
        return false;
    std::string real;
    if (!follow_links(step, *host, write, found, real))
        return false;
    Handle in = os::none;
    std::uint64_t size = 0;
    if (!open_input(real, in, size))
        return false;
    // Nothing larger is a disk image; more would only cost memory.
    constexpr std::uint64_t largest = 1802240;
    std::vector<std::byte>& bytes = bytes_.bytes_;
    bytes.resize(static_cast<std::size_t>(std::min(size, largest + 1)));
    const long long got = sys_read(in, bytes.data(), bytes.size(), real);
    std::string why = got < 0 ? reason() : std::string();
    if (!sys_close(in, real) && why.empty())
        why = reason();
    if (!why.empty()) {
        error(found, why);
        step.phase = State::Phase::broken;
        return false;
    }
    bytes.resize(static_cast<std::size_t>(got));
    shown_ = found;
    shown = found;
    return true;
}

bool ImageFile::write_back(State& step, const std::vector<Change>& changes)
{
    std::vector<std::byte> now = bytes_.bytes_;
    for (const Change& c : changes) {
        if (c.offset > now.size() || c.bytes.size() > now.size() - c.offset) {
            // A volume changes only what it was opened on.
            error(shown_, "a change reaches past the end of the image");
            return false;
        }
        std::copy(c.bytes.begin(), c.bytes.end(), now.begin() + static_cast<std::ptrdiff_t>(c.offset));
    }
    return step.add(shown_, now);
}

class ImagePlace final : public Place {
public:
    ImagePlace(std::string file, std::string inner) : file_(std::move(file)), inner_(std::move(inner)) {}

    // The image file's folder is locked for it.
    void uses(State& step, const std::string& /*path*/, bool write) override
    {
        write_ = write_ || write;
        step.plain_folder(file_, write);
    }

    bool read(State& step, const std::string& path, std::span<std::byte> out, std::uint64_t offset) override;
    bool read_prefix(State& step, const std::string& path, std::span<std::byte> out, std::size_t& got) override;
    bool add(State& step, const std::string& target, std::span<const std::byte> data) override
    {
        return change(step, target, data, 0, false);
    }
    bool add_patched(State& step, const std::string& target, std::uint64_t offset,
                     std::span<const std::byte> patch) override
    {
        return change(step, target, patch, offset, true);
    }
    bool stage(State& step) override;
    // The volume's changes live only in memory until staged.
    void discard() override { dirty_ = false; }

private:
    bool load(State& step);
    bool find(const std::string& path, VolumeFile& file);
    bool change(State& step, const std::string& target, std::span<const std::byte> data, std::uint64_t offset,
                bool patch);
    // How messages name a file inside: "save.adf/DATA/PHIL_03".
    [[nodiscard]] std::string shown(const std::string& path) const
    {
        return file_ + "/" + (inner_.empty() ? "" : inner_ + "/") + path.substr(name_start(path));
    }

    std::string file_;  // the image file, as the program names it
    std::string inner_; // the folder inside it: "" or "DATA/SUB"
    bool write_ = false;
    bool dirty_ = false;
    ImageFile image_;
    std::unique_ptr<Volume> volume_;
};

// Opens the image a folder lies in, once, after the step's folders are
// taken.
bool ImagePlace::load(State& step)
{
    if (!step.ready())
        return false;
    if (volume_ != nullptr)
        return true;
    std::string found;
    if (!image_.open(step, file_, write_, found))
        return false;
    std::string why;
    if (!amiga::open(image_.device(), inner_, volume_, why)) {
        error(found, why);
        step.phase = State::Phase::broken;
        return false;
    }
    file_ = found;
    return true;
}

bool ImagePlace::find(const std::string& path, VolumeFile& file)
{
    const std::string name = path.substr(name_start(path));
    bool found = false;
    std::string why;
    if (!volume_->find(inner_, name, file, found, why)) {
        error(file_ + "/" + why);
        return false;
    }
    if (!found) {
        error(file_ + "/" + (inner_.empty() ? "" : inner_ + "/") + name + ": not found");
        return false;
    }
    return true;
}

bool ImagePlace::read(State& step, const std::string& path, std::span<std::byte> out, std::uint64_t offset)
{
    VolumeFile file;
    if (!load(step) || !find(path, file))
        return false;
    if (file.size < offset + out.size()) {
        error(shown(path), size_reason(file.size, offset + out.size()));
        return false;
    }
    std::string why;
    if (!volume_->read(file, offset, out, why)) {
        error(file_ + "/" + why);
        return false;
    }
    return true;
}

// A file missing from an image is told when it is to be written.
bool ImagePlace::read_prefix(State& step, const std::string& path, std::span<std::byte> out, std::size_t& got)
{
    if (!load(step))
        return false;
    VolumeFile file;
    bool found = false;
    std::string why;
    if (!volume_->find(inner_, path.substr(name_start(path)), file, found, why) || !found)
        return true;
    got = static_cast<std::size_t>(std::min<std::uint64_t>(file.size, out.size()));
    if (!volume_->read(file, 0, out.first(got), why)) {
        error(file_ + "/" + why);
        return false;
    }
    return true;
}

// A file inside an image gets new bytes: `data` whole, or with `patch`
// set, `data` over its bytes at `offset`.
bool ImagePlace::change(State& step, const std::string& target, std::span<const std::byte> data,
                        std::uint64_t offset, bool patch)
{
    VolumeFile file;
    if (!load(step) || !find(target, file))
        return false;
    const std::string named = shown(target);
    std::vector<std::byte> old(static_cast<std::size_t>(file.size));
    std::string why;
    if (!volume_->read(file, 0, old, why)) {
        error(file_ + "/" + why);
        return false;
    }
    std::vector<std::byte> now;
    if (patch) {
        if (offset + data.size() > old.size()) {
            error(named, size_reason(old.size(), offset + data.size()));
            return false;
        }
        now = old;
        std::copy(data.begin(), data.end(), now.begin() + static_cast<std::ptrdiff_t>(offset));
    } else {
        now.assign(data.begin(), data.end());
    }
    if (now == old) {
        step.told(named, Outcome::unchanged);
        return true;
    }
    if (!volume_->write(inner_, target.substr(name_start(target)), now, static_cast<std::int64_t>(std::time(nullptr)),
                        why)) {
        error(file_ + "/" + why);
        return false;
    }
    dirty_ = true;
    step.told(named, Outcome::replaced);
    return true;
}

// A volume with files changed is checked and its changes staged.
bool ImagePlace::stage(State& step)
{
    if (!dirty_)
        return true;
    dirty_ = false;
    std::string why;
    if (!volume_->check(why)) {
        error(file_, "damaged, so not written: " + why);
        return false;
    }
    return image_.write_back(step, volume_->changes());
}

} // namespace

std::unique_ptr<Place> image_place(const std::string& dir, const std::string& path, bool write, State& step)
{
    std::string file, inner;
    if (!image_of(dir, file, inner))
        return nullptr;
    auto place = std::make_unique<ImagePlace>(std::move(file), std::move(inner));
    place->uses(step, path, write);
    return place;
}

} // namespace kaldoc::detail

// A folder inside a disk image as a place: the image's volume (amiga::open
// on the Amiga side, fat::open on the DOS side) finds, reads and rewrites
// its files in memory; at commit the volume is checked, and its changes go
// through the image file: written in place under its rollback journal last
// of all, or for a packed floppy the whole file packed again and staged as
// a file of its host folder.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "amiga/volume.h"
#include "fat/volume.h"
#include "store/image_file.h"
#include "store/rollback.h"
#include "store/step_state.h"
#include "fs/volume.h"

namespace kaldoc::detail {

namespace {

using State = Replacement::State;
using Outcome = State::Outcome;

// A pipe or a device is taken for an image too, to be refused as one.
bool image_kind(os::Kind k)
{
    return k == os::Kind::file || k == os::Kind::other;
}

// The path inside an image, its separators made '/', none doubled or at
// the end.
std::string inner_path(std::string_view rest)
{
    std::string inner;
    for (const char c : rest) {
        // Inside an image ':' belongs to a name ("C:", a drive of a disk
        // image), even where the host takes it for a separator.
        const bool sep = c != ':' && os::separators.find(c) != std::string_view::npos;
        if (sep && (inner.empty() || inner.back() == '/'))
            continue;
        inner += sep ? '/' : c;
    }
    if (!inner.empty() && inner.back() == '/')
        inner.pop_back();
    return inner;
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
        inner = inner_path(std::string_view(dir).substr(at));
        return true;
    }
    return false;
}

// The file a write of the image would change: links followed as the step
// follows them, not as the system does (a link of /proc may name a deleted
// file, or one under another name), into the folder it lies in. Messages
// name the image as the user did.
bool follow_links(State& step, Folder*& host, bool write, const std::string& found, std::string& real)
{
    State::Entry e;
    e.folder = host;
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
    // Refused as a file of the host would be, whoever runs the program.
    if (write && (info.read_only || !os::may_write(e.target, info))) {
        error(found, std::strerror(EACCES));
        step.phase = State::Phase::broken;
        return false;
    }
    host = e.folder;
    real = e.target;
    return true;
}

class ImagePlace final : public Place {
public:
    ImagePlace(std::string file, std::string inner, Replacement::Images images)
        : file_(std::move(file)), inner_(std::move(inner)), images_(images)
    {
    }

    // The image file's folder is locked for it, alone while the image's
    // rollback journal is there.
    void uses(State& step, const std::string& /*path*/, bool write) override
    {
        write_ = write_ || write;
        Folder& host = step.plain_folder(file_, write);
        const std::string journal = rollback_journal(file_);
        host.names.want(journal.substr(name_start(journal)));
        if (std::find(host.images.begin(), host.images.end(), file_) == host.images.end())
            host.images.push_back(file_);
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
    bool write_in_place(State& step) override;
    // The volume's changes live only in memory until written.
    void discard() override
    {
        dirty_ = false;
        changes_.clear();
    }

private:
    bool load(State& step);
    bool find(const std::string& path, VolumeFile& file);
    bool change(State& step, const std::string& target, std::span<const std::byte> data, std::uint64_t offset,
                bool patch);
    // How messages name a file inside: "save.adf/DATA/PHIL_03".
    // The image and the partition, as the user named them.
    [[nodiscard]] std::string inside() const { return file_ + part_; }
    [[nodiscard]] std::string shown(const std::string& path) const
    {
        return inside() + "/" + (inner_.empty() ? "" : inner_ + "/") + path.substr(name_start(path));
    }

    std::string file_;  // the image file, as the program names it
    std::string inner_; // the folder inside it: "" or "DATA/SUB"
    std::string part_;  // "/DH0", "/D:": the partition the path named, if any
    Replacement::Images images_;
    bool write_ = false;
    bool dirty_ = false;
    ImageFile image_;
    std::unique_ptr<Volume> volume_;
    Folder* host_ = nullptr; // the folder the image really lies in
    std::string real_;       // the image, links followed
    std::vector<Change> changes_; // checked, to be written in place
    std::string backup_;          // with -b: where the whole image is kept
};

// Opens the image a folder lies in, once, after the step's folders are
// taken: its rollback journal dealt with, then its volume.
bool ImagePlace::load(State& step)
{
    if (!step.ready())
        return false;
    if (volume_ != nullptr)
        return true;
    // A pipe or a device is no image, and opening one may wait forever.
    if (os::kind(file_) != os::Kind::file) {
        error(file_, "not a regular file");
        step.phase = State::Phase::broken;
        return false;
    }
    std::string found;
    if (!step.locate(file_, write_, host_, found))
        return false;
    if (!follow_links(step, host_, write_, found, real_))
        return false;
    const VolumeOpener opener = images_ == Replacement::Images::dos ? VolumeOpener(fat::open) : VolumeOpener(amiga::open);
    const std::string given = inner_;
    if (!image_.open(real_, found, write_, step.options.dry_run) || !image_.open_volume(opener, inner_, volume_)) {
        volume_.reset();
        step.phase = State::Phase::broken;
        return false;
    }
    // The opener took a partition's name off the path.
    if (inner_.size() < given.size()) {
        const std::size_t taken = given.size() - inner_.size() - (inner_.empty() ? 0 : 1);
        part_ = given.substr(0, taken).insert(0, 1, '/');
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
        error(inside() + "/" + why);
        return false;
    }
    if (!found) {
        error(inside() + "/" + (inner_.empty() ? "" : inner_ + "/") + name + ": not found");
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
        error(inside() + "/" + why);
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
    if (!volume_->find(inner_, path.substr(name_start(path)), file, found, why)) {
        // A read error or damage on the way is no missing file.
        error(inside() + "/" + why);
        return false;
    }
    if (!found)
        return true;
    got = static_cast<std::size_t>(std::min<std::uint64_t>(file.size, out.size()));
    if (!volume_->read(file, 0, out.first(got), why)) {
        error(inside() + "/" + why);
        return false;
    }
    return true;
}

// A file inside an image gets new bytes: `data` whole, or with `patch`
// set, `data` over its bytes at `offset`.
bool ImagePlace::change(State& step, const std::string& target, std::span<const std::byte> data,
                        std::uint64_t offset, bool patch)
{
    if (!load(step))
        return false;
    const std::string named = shown(target);
    const std::string name = target.substr(name_start(target));
    VolumeFile file;
    bool found = false;
    std::string why;
    if (!volume_->find(inner_, name, file, found, why)) {
        error(inside() + "/" + why);
        return false;
    }
    if (!found) {
        // A new file where the volume creates files (FAT); the volume
        // says why where it does not.
        if (patch || !volume_->write(inner_, name, data, static_cast<std::int64_t>(std::time(nullptr)), why)) {
            error(patch ? named + ": not found" : inside() + "/" + why);
            return false;
        }
        dirty_ = true;
        step.told(named, Outcome::created);
        return true;
    }
    std::vector<std::byte> old(static_cast<std::size_t>(file.size));
    if (!volume_->read(file, 0, old, why)) {
        error(inside() + "/" + why);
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
        error(inside() + "/" + why);
        return false;
    }
    dirty_ = true;
    step.told(named, Outcome::replaced);
    return true;
}

// A volume with files changed is checked. A packed image is packed again
// and staged as a file of its folder, to be renamed with the host's files;
// a raw one is told and written in place last (write_in_place()).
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
    std::vector<Change> changes = volume_->changes();
    if (image_.form() == ImageFile::Form::gzip) {
        if (step.options.dry_run) {
            step.told(file_, Outcome::replaced);
            return true;
        }
        std::vector<std::byte> packed;
        if (!image_.commit(changes, packed))
            return false;
        // The packed file is renamed over the image, and Windows renames no
        // file that is held open; nothing reads the image after this.
        image_.close();
        return step.add(file_, packed);
    }
    changes_ = std::move(changes);
    step.told(file_, Outcome::replaced);
    backup_ = step.image_backup(*host_, real_);
    if (!backup_.empty())
        step.outcomes.back().backup = backup_;
    return true;
}

// The image's changes in place, under its rollback journal; with -b a
// whole copy of it made first.
bool ImagePlace::write_in_place(State& step)
{
    if (changes_.empty())
        return true;
    std::vector<std::byte> none;
    if ((!backup_.empty() && !image_.backup(backup_)) || !image_.commit(changes_, none)) {
        changes_.clear();
        return false;
    }
    changes_.clear();
    if (!backup_.empty())
        step.image_backed_up(*host_, real_, backup_);
    return true;
}

} // namespace

std::unique_ptr<Place> image_place(const std::string& dir, const std::string& path, bool write,
                                   Replacement::Images images, State& step)
{
    std::string file, inner;
    if (!image_of(dir, file, inner))
        return nullptr;
    auto place = std::make_unique<ImagePlace>(std::move(file), std::move(inner), images);
    place->uses(step, path, write);
    return place;
}

} // namespace kaldoc::detail

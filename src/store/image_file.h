// A disk image file on the host, as the step's places inside images use
// it: its rollback journal dealt with first, then its bytes as a Device (a
// raw image read on demand, a gzip-packed floppy unpacked into memory), a
// volume opened on them, and the volume's changes committed: in place
// under the journal for a raw image, packed anew for a gzip one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fs/volume.h"
#include "sys/os.h"

namespace kaldoc {

// Opens the volume of an image: amiga::open, fat::open.
using VolumeOpener =
    std::function<bool(Device& image, std::string& inner, std::unique_ptr<Volume>& out, std::string& why)>;

// The most bytes a packed image may unpack to: a high-density floppy.
inline constexpr std::uint64_t largest_packed_image = 1802240;

class ImageFile final : public Device {
public:
    enum class Form { raw, gzip };

    ImageFile() = default;
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    ~ImageFile() override;

    // Opens the image at `path` (links already followed), under the
    // caller's lock; messages name it `shown`. A journal an earlier run left
    // beside it is put back first (with `dry_run` only reported). `write`
    // opens it for the in-place writes of commit(). False after one error
    // line: a DMS archive, a damaged or oversized gzip file, a read error.
    bool open(const std::string& path, const std::string& shown, bool write, bool dry_run);

    // The volume in the image through `opener`; `inner` as open() of the
    // volume takes it. False after the line "kaldoc: <shown>: <why>".
    bool open_volume(const VolumeOpener& opener, std::string& inner, std::unique_ptr<Volume>& out);

    [[nodiscard]] Form form() const { return form_; }
    [[nodiscard]] std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, std::span<std::byte> out, std::string& why) override;

    // Writes `changes` (a volume's changes(): offsets into this device).
    // A raw image: in place under the rollback journal, all or nothing; the
    // file keeps its inode, owner, permission bits and links. A gzip image:
    // `packed` gets the whole new file, the changed image packed again, for
    // the caller to stage and rename over the old one. Reads see the new
    // bytes afterwards. A dry run writes nothing and leaves `packed` empty.
    // False after an error line; the image is then as it was (or a journal
    // the next open puts back is left), and the backup() made is removed.
    bool commit(std::span<const Change> changes, std::vector<std::byte>& packed);

    // A copy of the whole image file under `to` (chosen by the caller, in a
    // folder the caller has locked), made before commit() writes in place:
    // a reflink where the file system offers one, else a copy that skips
    // holes. Written under a temporary name, synced, then renamed, so that
    // `to` is never half a copy. A dry run makes none. False after an error
    // line, with nothing left under `to`. Should the caller's own part
    // fail after commit() (the staging of a packed image), removing the
    // backup is the caller's.
    bool backup(const std::string& to);

    void close();

private:
    bool load_packed(std::string& why);
    bool write_changes(std::span<const Change> changes, std::vector<std::byte>& packed);

    std::string path_, shown_;
    os::Handle file_ = os::none;
    bool write_ = false;
    bool dry_run_ = false;
    Form form_ = Form::raw;
    std::uint64_t size_ = 0;
    std::vector<std::byte> unpacked_; // a gzip image's bytes
    std::string backup_;              // made by backup(), until commit() is done
};

} // namespace kaldoc

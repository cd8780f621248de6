/*
 * Gives block access to a disk image, either raw or packed with gzip, and writes changed blocks
 * back. open() recovers the image, tells its form by the first bytes, and then either keeps a
 * handle for a raw image or unpacks a gzip one whole into memory; read() serves both alike.
 * commit() patches a raw image in place, but for a gzip one only hands the newly packed bytes to
 * the caller. backup() has to run before commit() to hold the old contents, and a commit that
 * fails removes that backup again. A dry run passes through both without writing.
 */
#include "store/image_file.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "store/fileio.h"
#include "store/io_ops.h"
#include "store/rollback.h"
#include "store/rollback_internal.h"

namespace kaldoc {

using namespace detail;

namespace {


// A packed floppy is smaller than the floppy; one this large is no such
// thing, and is refused before it is read.
constexpr std::uint64_t largest_packed_file = 2 * largest_packed_image;

const std::string_view oversized = "unpacks to more than a floppy's 1802240 bytes: not a floppy image";

// A counted operation, as every other the file layer makes.
bool sys_clone(Handle from, Handle to, const std::string& path)
{
    return !injected("clone", path) && os::clone_file(from, to);
}

bool starts_with(std::span<const std::byte> bytes, std::string_view magic)
{
    // The length is tested first, so a file shorter than the magic is never compared past its end.
    return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

constexpr std::string_view gzip_magic = "\x1f\x8b";
constexpr std::string_view dms_magic = "DMS!";
constexpr std::string_view dms_refusal = "a DMS archive, not a disk image; unpack it with xdms first";

// zlib's inflate state, ended whatever happens.
class Inflater {
public:
    Inflater() = default;
    // Not copied, since two objects would each end the same zlib state.
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater()
    {
        if (ready_)
            inflateEnd(&z_);
    }
    bool start()
    {
        // 16 + the window: gzip framing only, its checksum checked.
        ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
        return ready_;
    }
    z_stream& z() { return z_; }

private:
    // Zeroed because inflateInit2 reads the allocator and input fields: null allocators choose
    // zlib's own, and avail_in 0 makes load_packed() start with a refill.
    z_stream z_{};
    bool ready_ = false;
};

// The packing counterpart of Inflater: deflateEnd runs on every way out, but only if start()
// succeeded.
class Deflater {
public:
    Deflater() = default;
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater()
    {
        if (ready_)
            deflateEnd(&z_);
    }
    bool start()
    {
        // 16 added to the window bits makes zlib write the gzip header and checksum itself, the
        // framing that Inflater expects.
        ready_ = deflateInit2(&z_, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        return ready_;
    }
    z_stream& z() { return z_; }

private:
    z_stream z_{};
    bool ready_ = false;
};

std::string damaged(const z_stream& z, std::string_view fallback)
{
    return "a damaged gzip file (" + std::string(z.msg != nullptr ? z.msg : fallback) + ")";
}

// The next stretch of a packed file for the inflater, once it has used the
// last; false with errno.
bool refill(Handle file, const std::string& path, std::uint64_t size, std::vector<std::byte>& in, std::uint64_t& pos,
            z_stream& z)
{
    // The last stretch is cut to what is left: 2500 bytes through a buffer of 1000 are read as
    // 1000, 1000 and 500. The caller asks only while pos is below size, so n is not 0.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), size - pos));
    errno = 0;
    if (sys_read_at(file, pos, in.data(), n, path) != static_cast<long long>(n)) {
        if (errno == 0)
            errno = EIO; // the file shrank under us
        return false;
    }
    pos += n;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(n);
    return true;
}

// more asks for another call, member_end means one gzip member is complete with its checksum
// matched, and failed comes with why filled in.
enum class Unpacked { more, member_end, failed };

// One call of inflate, into `out` after the `have` bytes there.
Unpacked inflate_some(z_stream& z, std::vector<std::byte>& out, std::size_t& have, std::string& why)
{
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = static_cast<uInt>(out.size() - have);
    const int r = inflate(&z, Z_NO_FLUSH);
    // Counts from the start of out, so the limit below holds for all members together, not for
    // each one.
    const std::size_t now = out.size() - z.avail_out;
    if (now > largest_packed_image) {
        why = oversized;
        return Unpacked::failed;
    }
    // No progress with input left: the output is full, or the data is bad.
    const bool stuck = r == Z_BUF_ERROR && now == have && z.avail_in != 0;
    have = now;
    if (r == Z_STREAM_END)
        return Unpacked::member_end;
    // Z_BUF_ERROR with the input used up only asks for the next stretch, so it is no fault.
    if (r == Z_OK || (r == Z_BUF_ERROR && !stuck))
        return Unpacked::more;
    why = r == Z_MEM_ERROR ? std::string("not enough memory to unpack it")
                           : damaged(z, stuck ? "cannot go on" : "bad data");
    return Unpacked::failed;
}

} // namespace

ImageFile::~ImageFile()
{
    close();
}

void ImageFile::close()
{
    // Only the name is forgotten: a backup made before a successful commit stays on disk.
    backup_.clear();
    if (file_ != os::none)
        os::close(file_);
    file_ = os::none;
    unpacked_.clear();
    size_ = 0;
}

bool ImageFile::open(const std::string& path, const std::string& shown, bool write, bool dry_run)
{
    // Drops the image of an earlier open(), so the object can be used again and an early failure
    // leaves nothing open.
    close();
    path_ = path;
    shown_ = shown.empty() ? path : shown;
    write_ = write;
    dry_run_ = dry_run;
    form_ = Form::raw;

    // Comes before the open, the size and the first bytes are taken, since recovery may change the
    // file they describe.
    switch (recover(path_, dry_run_, shown_)) {
    case Rollback::refused:
    case Rollback::failed:
        return false;
    default:
        break;
    }
    // For reading first: a packed image is written as a new file, and
    // needs no write permission of its own.
    if (!sys_open(path_, file_)) {
        // Keeps close() and the destructor from closing a handle that was never opened.
        file_ = os::none;
        error(shown_, reason());
        return false;
    }
    os::Info info;
    if (!os::info(file_, info)) {
        error(shown_, reason());
        close();
        return false;
    }
    if (info.kind != os::Kind::file) {
        error(shown_, "not a regular file");
        close();
        return false;
    }
    size_ = info.size;

    std::array<std::byte, 4> head{};
    const long long got = sys_read_at(file_, 0, head.data(), head.size(), path_);
    if (got < 0) {
        error(shown_, reason());
        close();
        return false;
    }
    // Covers only the bytes really read, so the zeros left in head by a file under 4 bytes are not
    // compared.
    const std::span<const std::byte> start(head.data(), static_cast<std::size_t>(got));
    std::string why;
    // load_packed() leaves why empty when reading the file failed; errno then holds the reason.
    if (starts_with(start, dms_magic))
        why = dms_refusal;
    else if (starts_with(start, gzip_magic) && !load_packed(why) && why.empty())
        why = reason();
    if (!why.empty()) {
        error(shown_, why);
        close();
        return false;
    }
    // A raw image is patched through this handle, so it must allow writing. The reading handle is
    // closed only once the new one is open. A gzip image keeps its reading handle, which backup()
    // copies from.
    if (form_ == Form::raw && write_) {
        Handle update = os::none;
        if (!sys_open_update(path_, update)) {
            error(shown_, reason());
            close();
            return false;
        }
        os::close(file_);
        file_ = update;
    }
    return true;
}

// The gzip file unpacked into memory, at most a floppy's bytes; every
// member of a file of several, as gunzip reads them.
bool ImageFile::load_packed(std::string& why)
{
    form_ = Form::gzip;
    if (size_ > largest_packed_file) {
        why = oversized;
        return false;
    }
    Inflater inflater;
    if (!inflater.start()) {
        why = "not enough memory to unpack it";
        return false;
    }
    z_stream& z = inflater.z();
    // One byte over the limit, so that an image too large shows itself by filling that byte, while
    // one of exactly the limit passes.
    std::vector<std::byte> in(chunk), out(static_cast<std::size_t>(largest_packed_image) + 1);
    std::uint64_t pos = 0;
    std::size_t have = 0; // unpacked so far, over every member
    bool ended = false;   // at the end of a member
    // Using up the input is enough to stop: out has room for everything up to the limit, so
    // inflate holds no output back for want of space.
    while (z.avail_in != 0 || pos < size_) {
        if (z.avail_in == 0 && !refill(file_, path_, size_, in, pos, z))
            return false;
        // More follows a member: another one, or no gzip data at all, which
        // inflate then calls a wrong header.
        if (ended && inflateReset(&z) != Z_OK) {
            why = damaged(z, "cannot read on");
            return false;
        }
        const Unpacked u = inflate_some(z, out, have, why);
        if (u == Unpacked::failed)
            return false;
        ended = u == Unpacked::member_end;
    }
    // The input ran out inside a member, so its end and checksum were never seen.
    if (!ended) {
        why = "a damaged gzip file (cut short)";
        return false;
    }
    out.resize(have);
    // An archive packed with gzip is recognised only now, as open() saw just the outer gzip bytes.
    if (starts_with(out, dms_magic)) {
        why = dms_refusal;
        return false;
    }
    unpacked_ = std::move(out);
    // From here size_ counts image bytes, not file bytes: a 300000-byte file holding a 901120-byte
    // floppy changes it from 300000 to 901120, which is what read() checks against.
    size_ = unpacked_.size();
    return true;
}

bool ImageFile::read(std::uint64_t offset, std::span<std::byte> out, std::string& why)
{
    // offset is tested first so that the subtraction cannot wrap. In an image of 901120 bytes, 512
    // bytes at 901000 are refused, as only 120 are left.
    if (offset > size_ || out.size() > size_ - offset) {
        why = "a block past the end of the image";
        return false;
    }
    if (form_ == Form::gzip) {
        std::copy_n(unpacked_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
        return true;
    }
    errno = 0;
    const long long got = sys_read_at(file_, offset, out.data(), out.size(), path_);
    if (got == static_cast<long long>(out.size()))
        return true;
    why = got < 0 ? reason() : std::string("the image shrank while it was read");
    return false;
}

bool ImageFile::open_volume(const VolumeOpener& opener, std::string& inner, std::unique_ptr<Volume>& out)
{
    std::string why;
    if (opener(*this, inner, out, why))
        return true;
    // The opener gives its reason in why and the line is printed here, where the image's shown
    // name is known.
    error(shown_, why);
    return false;
}

bool ImageFile::commit(std::span<const Change> changes, std::vector<std::byte>& packed)
{
    // Stays empty for a raw image and for a dry run. If it is filled, the image on disk is still
    // the old one, and storing these bytes is up to the caller.
    packed.clear();
    if (dry_run_)
        return true;
    if (write_changes(changes, packed))
        return true;
    // A step that failed leaves nothing of its own beside the image.
    if (!backup_.empty() && os::remove(backup_))
        static_cast<void>(sync_folder(backup_));
    // Forgotten whether or not the removal worked, so a later failure does not try it again.
    backup_.clear();
    return false;
}

bool ImageFile::write_changes(std::span<const Change> changes, std::vector<std::byte>& packed)
{
    if (form_ == Form::raw) {
        if (!write_) {
            error(shown_, "opened for reading only");
            return false;
        }
        std::vector<Patch> patches;
        patches.reserve(changes.size());
        for (const Change& c : changes)
            patches.push_back({c.offset, c.bytes});
        return write_in_place(path_, file_, patches);
    }

    // The changes go into a copy, so a failure further down leaves unpacked_, and what read()
    // returns, as it was.
    std::vector<std::byte> image = unpacked_;
    for (const Change& c : changes) {
        if (c.offset > image.size() || c.bytes.size() > image.size() - c.offset) {
            error(shown_, "blocks to write lie past the end of the image");
            return false;
        }
        std::copy(c.bytes.begin(), c.bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(c.offset));
    }
    Deflater deflater;
    if (!deflater.start()) {
        error(shown_, "not enough memory to pack it");
        return false;
    }
    z_stream& z = deflater.z();
    // deflateBound is asked after start(), so it counts the gzip framing too. With that much room
    // a single Z_FINISH call can pack everything, and any result but Z_STREAM_END is a failure.
    std::vector<std::byte> out(deflateBound(&z, static_cast<uLong>(image.size())));
    z.next_in = reinterpret_cast<Bytef*>(image.data());
    z.avail_in = static_cast<uInt>(image.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
        error(shown_, "cannot pack the image again");
        return false;
    }
    out.resize(z.total_out);
    packed = std::move(out);
    // Replaced only after packing succeeded: later reads see the changes and the next commit
    // builds on them. size_ still holds, as changes overwrite bytes and never add any.
    unpacked_ = std::move(image);
    return true;
}

// Copies the file as it is stored, packed or raw, to a temporary name in the same folder and
// renames it when complete, so that a half-made copy never bears the name `to`.
bool ImageFile::backup(const std::string& to)
{
    if (dry_run_)
        return true;
    os::Info info;
    if (!os::info(file_, info)) {
        error(shown_, reason());
        return false;
    }
    std::string temp;
    Handle out = os::none;
    if (!sys_create_temp(dir_prefix(to), std::string_view(to).substr(name_start(to)), info.mode & 07777, temp, out)) {
        error(to, reason());
        return false;
    }
    os::set_owner(out, info.owner, info.group);
    bool ok = sys_clone(file_, out, temp) && sys_fsync(out, temp);
    // Kept because the close may reset errno, which would leave reason() without the fault of the
    // copy or the sync.
    const int saved = errno;
    // sys_close stands first in the test so that the handle is closed after a failed copy too.
    ok = sys_close(out, temp) && ok;
    if (!ok && errno == 0)
        errno = saved;
    if (!ok || !sys_rename(temp, to)) {
        error(to, reason());
        os::remove(temp);
        return false;
    }
    if (!sync_folder(to)) {
        os::remove(to);
        return false;
    }
    // Set only once the backup is complete, as commit() removes whatever this names when it fails.
    backup_ = to;
    return true;
}

} // namespace kaldoc

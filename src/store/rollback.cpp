#include "store/rollback.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "store/fileio.h"
#include "store/io_ops.h"

namespace kaldoc::detail {

namespace {

// Journals are written and read through a buffer of this size, whatever
// they hold.
constexpr std::size_t chunk = 65536;

constexpr std::string_view journal_suffix = ".kaldoc-rollback";

// Closes a handle when it goes; a handle only read from has nothing to lose.
class Closer {
public:
    explicit Closer(Handle& file) : file_(file) {}
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer()
    {
        if (file_ != os::none)
            os::close(file_);
    }

private:
    Handle& file_;
};

bool sync_folder(const std::string& path)
{
    const std::string dir = folder_of(path);
    os::Dir folder;
    if (!sys_open_dir(dir, folder)) {
        error(dir, reason());
        return false;
    }
    const bool ok = sys_sync_dir(folder, dir);
    if (!ok)
        error(dir, reason());
    os::close_dir(folder);
    return ok;
}

// The journal as it is written: through the buffer, summed on the way.
class JournalWriter {
public:
    JournalWriter(Handle file, const std::string& path) : file_(file), path_(path) { buf_.reserve(chunk); }

    bool put(std::span<const std::byte> data, bool summed = true)
    {
        if (summed)
            sum_ = rollback_checksum(data, sum_);
        while (!data.empty()) {
            const std::size_t n = std::min(chunk - buf_.size(), data.size());
            buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
            data = data.subspan(n);
            if (buf_.size() == chunk && !flush())
                return false;
        }
        return true;
    }

    template <class Record>
    bool put_record(const Record& record)
    {
        return put(std::as_bytes(std::span{&record, 1}));
    }

    bool flush()
    {
        const bool ok = buf_.empty() || sys_write(file_, buf_.data(), buf_.size(), path_);
        buf_.clear();
        return ok;
    }

    [[nodiscard]] std::uint64_t sum() const { return sum_; }

private:
    Handle file_;
    const std::string& path_;
    std::vector<std::byte> buf_;
    std::uint64_t sum_ = rollback_seed;
};

struct Identity {
    std::uint64_t device = 0, inode = 0, size = 0;
};

bool identity_of(Handle file, const std::string& path, Identity& id)
{
    os::Info info;
    if (!os::info(file, info) || !os::file_id(file, id.device, id.inode)) {
        error(path, reason());
        return false;
    }
    if (info.kind != os::Kind::file) {
        error(path, "not a regular file");
        return false;
    }
    id.size = info.size;
    return true;
}

// The header, and each range with its old bytes read from the image.
// `failed` is the image when reading it failed.
bool put_ranges(JournalWriter& w, const std::string& image, Handle file, const Identity& id,
                const std::vector<const Patch*>& order, std::uint64_t bytes, std::string& failed)
{
    RollbackHeader h{};
    std::memcpy(h.magic, rollback_magic.data(), sizeof h.magic);
    h.device.set(id.device);
    h.inode.set(id.inode);
    h.size.set(id.size);
    h.ranges.set(order.size());
    h.bytes.set(bytes);
    if (!w.put_record(h))
        return false;
    std::vector<std::byte> buf(chunk);
    for (const Patch* p : order) {
        RollbackRange r{};
        r.offset.set(p->offset);
        r.length.set(p->bytes.size());
        if (!w.put_record(r))
            return false;
        for (std::size_t at = 0; at < p->bytes.size(); at += chunk) {
            const std::size_t n = std::min(chunk, p->bytes.size() - at);
            const long long got = sys_read_at(file, p->offset + at, buf.data(), n, image);
            if (got != static_cast<long long>(n)) {
                if (got >= 0)
                    errno = EIO; // the image shrank under us
                failed = image;
                return false;
            }
            if (!w.put({buf.data(), n}))
                return false;
        }
    }
    quad_word sum{};
    sum.set(w.sum());
    return w.put(std::as_bytes(std::span{&sum, 1}), false) && w.flush();
}

// The old bytes of every range, from the image to the journal's temporary
// file, synced, under the journal's name, the folder synced. On success
// `reader` is the journal open for reading, for an undo.
bool write_journal(const std::string& image, Handle file, const Identity& id,
                   const std::vector<const Patch*>& order, std::uint64_t bytes, const std::string& journal,
                   Handle& reader)
{
    std::string temp;
    Handle out = os::none;
    if (!sys_create_temp(dir_prefix(journal), std::string_view(journal).substr(name_start(journal) + 1), 0600, temp,
                         out)) {
        error(journal, reason());
        return false;
    }
    std::string failed; // the path the error is about, when not the journal
    bool ok = false;
    {
        JournalWriter w(out, temp);
        ok = put_ranges(w, image, file, id, order, bytes, failed) && sys_fsync(out, temp);
    }
    const int saved = errno;
    ok = sys_close(out, temp) && ok;
    if (!ok && errno == 0)
        errno = saved;
    if (!ok || !sys_rename(temp, journal)) {
        error(failed.empty() ? journal : failed, reason());
        os::remove(temp);
        return false;
    }
    // Under its name now: a journal that does not reach the disk, or that
    // stays after a failure here, only puts back what the image still holds.
    if (!sync_folder(journal)) {
        os::remove(journal);
        return false;
    }
    if (!sys_open_here(journal, reader)) {
        error(journal, reason());
        os::remove(journal);
        return false;
    }
    return true;
}

// The journal's old bytes back into the image, the image synced. The
// journal was checked, or written by this run.
bool put_back(Handle journal, const std::string& jpath, Handle image, const std::string& ipath,
              std::uint64_t ranges)
{
    std::vector<std::byte> buf(chunk);
    std::uint64_t pos = sizeof(RollbackHeader);
    for (std::uint64_t i = 0; i < ranges; ++i) {
        RollbackRange r{};
        auto* raw = reinterpret_cast<std::byte*>(&r);
        errno = 0; // a short read is the journal changed under us
        if (sys_read_at(journal, pos, raw, sizeof r, jpath) != static_cast<long long>(sizeof r)) {
            error(jpath, errno != 0 ? reason() : "cut short");
            return false;
        }
        pos += sizeof r;
        const std::uint64_t where = r.offset.get(), length = r.length.get();
        for (std::uint64_t at = 0; at < length; at += chunk) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, length - at));
            errno = 0;
            if (sys_read_at(journal, pos + at, buf.data(), n, jpath) != static_cast<long long>(n)) {
                error(jpath, errno != 0 ? reason() : "cut short");
                return false;
            }
            if (!sys_write_at(image, where + at, buf.data(), n, ipath)) {
                error(ipath, reason());
                return false;
            }
        }
        pos += length;
    }
    if (!sys_fsync(image, ipath)) {
        error(ipath, reason());
        return false;
    }
    return true;
}

// After a failure past the journal: the old bytes back, then the journal
// removed. Where that fails too, the journal stays for the next run.
void undo(Handle journal, const std::string& jpath, Handle image, const std::string& ipath, std::uint64_t ranges)
{
    if (!put_back(journal, jpath, image, ipath, ranges))
        return;
    if (!sys_remove(jpath)) {
        error(jpath, reason());
        return;
    }
    static_cast<void>(sync_folder(jpath));
}

enum class Verdict { sound, torn, foreign, error };

// Reads up to n bytes of the journal at `pos`: `got` says how many.
bool read_journal(Handle journal, const std::string& jpath, std::uint64_t pos, std::byte* out, std::size_t n,
                  std::size_t& got)
{
    const long long r = sys_read_at(journal, pos, out, n, jpath);
    if (r < 0) {
        error(jpath, reason());
        return false;
    }
    got = static_cast<std::size_t>(r);
    return true;
}

// Where a check of the ranges has got to.
struct Walk {
    std::uint64_t pos = sizeof(RollbackHeader);
    std::uint64_t end = 0;   // of the range before
    std::uint64_t total = 0; // old bytes so far
    std::uint64_t sum = rollback_seed;
};

// One range and its old bytes, summed.
Verdict check_range(Handle journal, const std::string& jpath, const Identity& image, std::uint64_t bytes, Walk& w,
                    std::vector<std::byte>& buf)
{
    RollbackRange r{};
    std::size_t got = 0;
    if (!read_journal(journal, jpath, w.pos, reinterpret_cast<std::byte*>(&r), sizeof r, got))
        return Verdict::error;
    if (got < sizeof r)
        return Verdict::torn;
    w.sum = rollback_checksum(std::as_bytes(std::span{&r, 1}), w.sum);
    w.pos += sizeof r;
    const std::uint64_t where = r.offset.get(), length = r.length.get();
    if (length == 0 || where < w.end || where > image.size || length > image.size - where || length > bytes - w.total)
        return Verdict::foreign;
    w.end = where + length;
    w.total += length;
    for (std::uint64_t at = 0; at < length; at += chunk) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, length - at));
        if (!read_journal(journal, jpath, w.pos + at, buf.data(), n, got))
            return Verdict::error;
        if (got < n)
            return Verdict::torn;
        w.sum = rollback_checksum({buf.data(), n}, w.sum);
    }
    w.pos += length;
    return Verdict::sound;
}

// One pass over the journal: its layout, its identity, every range inside
// the image, and its checksum. Memory: one buffer.
Verdict check(Handle journal, const std::string& jpath, std::uint64_t jsize, const Identity& image,
              RollbackHeader& h)
{
    std::size_t got = 0;
    if (!read_journal(journal, jpath, 0, reinterpret_cast<std::byte*>(&h), sizeof h, got))
        return Verdict::error;
    // A journal cut short still begins as one.
    if (std::memcmp(h.magic, rollback_magic.data(), std::min(got, sizeof h.magic)) != 0)
        return Verdict::foreign;
    if (got < sizeof h)
        return Verdict::torn;
    if (h.device.get() != image.device || h.inode.get() != image.inode || h.size.get() != image.size)
        return Verdict::foreign;
    const std::uint64_t ranges = h.ranges.get(), bytes = h.bytes.get();
    if (ranges == 0 || ranges > max_rollback_ranges || bytes > max_rollback_bytes)
        return Verdict::foreign;
    if (jsize > sizeof h + ranges * sizeof(RollbackRange) + bytes + sizeof(quad_word))
        return Verdict::foreign;

    Walk w;
    w.sum = rollback_checksum(std::as_bytes(std::span{&h, 1}));
    std::vector<std::byte> buf(chunk);
    for (std::uint64_t i = 0; i < ranges; ++i)
        if (const Verdict v = check_range(journal, jpath, image, bytes, w, buf); v != Verdict::sound)
            return v;
    if (w.total != bytes)
        return Verdict::foreign;
    quad_word stored{};
    if (!read_journal(journal, jpath, w.pos, reinterpret_cast<std::byte*>(&stored), sizeof stored, got))
        return Verdict::error;
    return got == sizeof stored && stored.get() == w.sum ? Verdict::sound : Verdict::torn;
}

// The journal removed, the folder synced.
bool remove_journal(const std::string& journal)
{
    if (!sys_remove(journal)) {
        error(journal, reason());
        return false;
    }
    return sync_folder(journal);
}

} // namespace

std::uint64_t rollback_checksum(std::span<const std::byte> data, std::uint64_t state)
{
    for (const std::byte b : data) {
        state ^= static_cast<std::uint64_t>(b);
        state *= 0x100000001B3u;
    }
    return state;
}

std::string rollback_journal(std::string_view image)
{
    const std::size_t at = name_start(image);
    std::string out(image.substr(0, at));
    out += '.';
    out += image.substr(at);
    out += journal_suffix;
    return out;
}

bool write_in_place(const std::string& image, Handle file, std::span<const Patch> patches)
{
    Identity id;
    if (!identity_of(file, image, id))
        return false;
    std::vector<const Patch*> order;
    for (const Patch& p : patches)
        if (!p.bytes.empty())
            order.push_back(&p);
    if (order.empty())
        return true;
    std::sort(order.begin(), order.end(), [](const Patch* a, const Patch* b) { return a->offset < b->offset; });
    std::uint64_t end = 0, bytes = 0;
    for (const Patch* p : order) {
        if (p->offset > id.size || p->bytes.size() > id.size - p->offset) {
            error(image, "blocks to write lie past the end of the image");
            return false;
        }
        if (p->offset < end) {
            error(image, "blocks to write overlap");
            return false;
        }
        end = p->offset + p->bytes.size();
        bytes += p->bytes.size();
    }
    if (order.size() > max_rollback_ranges || bytes > max_rollback_bytes) {
        error(image, "too many blocks to change at once");
        return false;
    }
    const std::string journal = rollback_journal(image);
    if (os::entry_exists(journal)) {
        error(journal, "an earlier run's rollback journal is still there");
        return false;
    }

    Handle reader = os::none;
    if (!write_journal(image, file, id, order, bytes, journal, reader))
        return false;
    const Closer closer(reader);

    // From here on the image changes: an interrupt waits until it is whole.
    const Hold hold;
    bool ok = true;
    for (const Patch* p : order)
        if (ok && !sys_write_at(file, p->offset, p->bytes.data(), p->bytes.size(), image))
            ok = false;
    if (!ok || !sys_fsync(file, image)) {
        error(image, reason());
        undo(reader, journal, file, image, order.size());
        return false;
    }
    if (!sys_remove(journal)) {
        error(journal, reason());
        undo(reader, journal, file, image, order.size());
        return false;
    }
    if (!sync_folder(journal)) {
        // The removal may not last: the old bytes back, from the journal
        // still open, so that either way the image is old.
        static_cast<void>(put_back(reader, journal, file, image, order.size()));
        return false;
    }
    return true;
}

Rollback recover(const std::string& image, bool dry_run, const std::string& shown)
{
    const std::string journal = rollback_journal(image);
    bool found = false, link = false;
    os::Info info;
    if (!os::probe(journal, found, link, info)) {
        error(journal, reason());
        return Rollback::failed;
    }
    if (!found)
        return Rollback::none;
    auto refuse = [&journal] {
        error(journal, "not a rollback journal of this image; remove it to go on");
        return Rollback::refused;
    };
    if (link || info.kind != os::Kind::file || info.size > max_rollback_file)
        return refuse();

    Handle jfile = os::none;
    if (!sys_open_here(journal, jfile)) {
        if (errno == ELOOP)
            return refuse(); // made a link since we looked
        error(journal, reason());
        return Rollback::failed;
    }
    const Closer jcloser(jfile);
    if (!os::info(jfile, info)) {
        error(journal, reason());
        return Rollback::failed;
    }
    if (info.kind != os::Kind::file || info.size > max_rollback_file)
        return refuse();

    // Read only until a put-back needs more: a journal refused beside an
    // image this user may not write is still refused as such.
    Handle ifile = os::none;
    if (!sys_open(image, ifile)) {
        error(image, reason());
        return Rollback::failed;
    }
    const Closer icloser(ifile);
    Identity id;
    if (!identity_of(ifile, image, id))
        return Rollback::failed;

    RollbackHeader h{};
    switch (check(jfile, journal, info.size, id, h)) {
    case Verdict::error:
        return Rollback::failed;
    case Verdict::foreign:
        return refuse();
    case Verdict::torn:
        // Cut short or damaged while it was written: nothing was written in
        // place yet.
        return dry_run || remove_journal(journal) ? Rollback::discarded : Rollback::failed;
    case Verdict::sound:
        break;
    }
    if (dry_run)
        return write_stdout(shown + ": blocks an earlier run left half written; a conversion would put them back\n")
                   ? Rollback::pending
                   : Rollback::failed;

    Handle wfile = os::none;
    if (!sys_open_update(image, wfile)) {
        error(image, reason());
        return Rollback::failed;
    }
    const Closer wcloser(wfile);
    Identity again;
    if (!identity_of(wfile, image, again))
        return Rollback::failed;
    if (again.device != id.device || again.inode != id.inode || again.size != id.size)
        return refuse(); // another file under the image's name since the check

    const Hold hold;
    if (!put_back(jfile, journal, wfile, image, h.ranges.get()) || !remove_journal(journal))
        return Rollback::failed;
    error(shown, "put back the blocks an earlier run left half written");
    return Rollback::put_back;
}

} // namespace kaldoc::detail

// The rollback journal's format and checksum, its check, and the recovery
// of an image from a journal left by an interrupted run.
#include "store/rollback.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "store/fileio.h"
#include "store/io_ops.h"
#include "store/rollback_internal.h"

namespace kaldoc::detail {

namespace {

constexpr std::string_view journal_suffix = ".kaldoc-rollback";

} // namespace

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

namespace {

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

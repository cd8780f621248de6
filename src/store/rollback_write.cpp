// Writing in place: the journal of old bytes first, then the new bytes, and
// the old ones put back when a write fails past the journal.
#include "store/rollback.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "store/fileio.h"
#include "store/io_ops.h"
#include "store/rollback_internal.h"

namespace kaldoc::detail {

namespace {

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

// The old bytes of every range, from the image to the journal, synced,
// the folder synced. It is written under its own name: one cut short is
// known by its checksum and thrown away, as nothing was written in place
// yet. On success `reader` is the journal open for reading, for an undo.
bool write_journal(const std::string& image, Handle file, const Identity& id,
                   const std::vector<const Patch*>& order, std::uint64_t bytes, const std::string& journal,
                   Handle& reader)
{
    Handle out = os::none;
    if (!sys_create_new(journal, 0600, out)) {
        error(journal, reason());
        return false;
    }
    std::string failed; // the path the error is about, when not the journal
    bool ok = false;
    {
        JournalWriter w(out, journal);
        ok = put_ranges(w, image, file, id, order, bytes, failed) && sys_fsync(out, journal);
    }
    const int saved = errno;
    ok = sys_close(out, journal) && ok;
    if (!ok && errno == 0)
        errno = saved;
    if (!ok) {
        error(failed.empty() ? journal : failed, reason());
        os::remove(journal);
        return false;
    }
    // A journal that does not reach the disk, or that stays after a failure
    // here, only puts back what the image still holds.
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

// Blocks that follow one another, in `order` (sorted), as one range: one
// write each, and one record in the journal (a level file's blocks mostly
// are). The spans in `runs` point into `joined` or into the patches.
void join_runs(const std::vector<const Patch*>& order, std::vector<Patch>& runs,
               std::vector<std::vector<std::byte>>& joined)
{
    joined.reserve(order.size()); // no reallocation: the spans stay valid
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i + 1;
        while (j < order.size() && order[j]->offset == order[j - 1]->offset + order[j - 1]->bytes.size())
            ++j;
        if (j == i + 1) {
            runs.push_back(*order[i]);
        } else {
            std::vector<std::byte> run;
            for (std::size_t k = i; k < j; ++k)
                run.insert(run.end(), order[k]->bytes.begin(), order[k]->bytes.end());
            joined.push_back(std::move(run));
            runs.push_back({order[i]->offset, joined.back()});
        }
        i = j;
    }
}

} // namespace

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
    std::vector<Patch> runs;
    std::vector<std::vector<std::byte>> joined;
    join_runs(order, runs, joined);
    order.clear();
    for (const Patch& p : runs)
        order.push_back(&p);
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

} // namespace kaldoc::detail

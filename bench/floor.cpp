// floor: the least durable work a step of kaldoc could do with the same
// files, as the yardstick for `make bench`. It reads what the step reads,
// writes every output to a temporary file beside its target, syncs them all,
// renames them all over their targets and syncs the folder once. It converts
// nothing: the bytes written are whatever it has at hand.
//
// Into a disk image it does what an in-place commit must at least do with
// the blocks the step changed (bench finds them and lists them in a file):
// reads the DOS files the step reads and the blocks' old contents, writes
// them to a journal beside the image, syncs it and its folder, writes the
// new blocks in place, syncs the image and removes the journal.
//
// `image-read` does the same after reading the whole floppy into memory, as
// a step that checks it whole must. `image-steps` does for dal what its two
// steps must: the players, then the levels, each reading its DOS files and
// the whole floppy and committing its own blocks under its own journal.
//
//   floor ad|da|adl|dal <Amiga_path> <DOS_path>
//   floor image da|dal <image> <DOS_path> <changes>
//   floor image-read da <image> <DOS_path> <changes>
//   floor image-steps dal <image> <DOS_path> <player_changes> <level_changes>
//
// POSIX only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/fileio.h"
#include "save/records.h"
#include "sparse_copy.h"

namespace {

using kaldoc::error;
using kaldoc::join;

std::string reason()
{
    return std::strerror(errno);
}

bool read_at(const std::string& path, std::span<std::byte> out, off_t offset = 0)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error(path, reason());
        return false;
    }
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, offset + static_cast<off_t>(got));
        if (n <= 0) {
            error(path, n == 0 ? "file too short" : reason());
            ::close(fd);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

// One output: its temporary file is open until the sync.
struct Output {
    std::string target;
    std::string temp;
    int fd = -1;
};

class Outputs {
public:
    Outputs() = default;
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;
    ~Outputs()
    {
        for (const Output& o : list_) {
            if (o.fd >= 0)
                ::close(o.fd);
            if (!o.temp.empty())
                ::unlink(o.temp.c_str());
        }
    }

    // A new temporary file beside `target`; -1 after an error line.
    int open(const std::string& dir, const std::string& name)
    {
        Output o{join(dir, name), join(dir, "." + name + ".floor"), -1};
        ::unlink(o.temp.c_str()); // left by a killed run
        o.fd = ::open(o.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (o.fd < 0) {
            error(o.temp, reason());
            return -1;
        }
        list_.push_back(o);
        return o.fd;
    }

    bool add(const std::string& dir, const std::string& name, std::span<const std::byte> data)
    {
        const int fd = open(dir, name);
        if (fd < 0)
            return false;
        if (!bench::write_all(fd, data.data(), data.size(), 0)) {
            error(list_.back().temp, reason());
            return false;
        }
        return true;
    }

    // Sync all, rename all, sync the folder once.
    bool commit(const std::string& dir)
    {
        for (Output& o : list_) {
            const int fd = o.fd;
            o.fd = -1;
            if (::fsync(fd) != 0 || ::close(fd) != 0) {
                error(o.temp, reason());
                return false;
            }
        }
        for (Output& o : list_) {
            if (std::rename(o.temp.c_str(), o.target.c_str()) != 0) {
                error(o.target, reason());
                return false;
            }
            o.temp.clear();
        }
        const int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::fsync(fd) == 0;
        if (!ok)
            error(dir, reason());
        if (fd >= 0)
            ::close(fd);
        return ok;
    }

private:
    std::vector<Output> list_;
};

std::string level_name(std::size_t index)
{
    return kaldoc::level_file_name(index);
}

// PHIL_02 as it is, into the open temporary file `to`.
bool copy_from(const std::string& from, int to)
{
    const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && bench::sparse_copy(fd, to);
    if (!ok)
        error(from, reason());
    if (fd >= 0)
        ::close(fd);
    return ok;
}

using namespace kaldoc;

// ad and adl: PHIL_03 (and the levels) in, the DOS files out.
bool to_dos(bool levels, const std::string& amiga, const std::string& dos)
{
    Outputs out;
    player_info info{};
    if (!read_at(join(amiga, "PHIL_03"), std::as_writable_bytes(std::span{&info, 1})))
        return false;
    std::vector<std::byte> players(sizeof(PlayerList));
    std::memcpy(players.data(), &info, sizeof info);
    if (!out.add(dos, "PLAYER.LST", players) ||
        !out.add(dos, "HALLFAME.LST", std::span{players}.first(sizeof(HallFame))))
        return false;
    if (levels) {
        std::vector<std::byte> list(sizeof(LevelList));
        if (!read_at(join(amiga, "PHIL_02"), list, offset))
            return false;
        std::vector<dos_level> all(level_count);
        for (std::size_t i = 0; i < level_count; ++i)
            if (!read_at(join(amiga, level_name(i)), std::as_writable_bytes(std::span{&all[i], 1})))
                return false;
        if (!out.add(dos, "LEVEL.LST", list) || !out.add(dos, "LEVELS.DAT", std::as_bytes(std::span{all})))
            return false;
    }
    return out.commit(dos);
}

// dal's level part: the 111 level files, and PHIL_02 copied with the new list.
bool levels_to_amiga(Outputs& out, const std::string& amiga, const std::string& dos)
{
    LevelList list{};
    std::vector<dos_level> all(level_count);
    if (!read_at(join(dos, "LEVEL.LST"), std::as_writable_bytes(std::span{&list, 1})) ||
        !read_at(join(dos, "LEVELS.DAT"), std::as_writable_bytes(std::span{all})))
        return false;
    amiga_level level{};
    for (std::size_t i = 0; i < level_count; ++i) {
        level.actual_level = all[i];
        if (!out.add(amiga, level_name(i), std::as_bytes(std::span{&level, 1})))
            return false;
    }
    const int fd = out.open(amiga, "PHIL_02");
    if (fd < 0 || !copy_from(join(amiga, "PHIL_02"), fd))
        return false;
    if (!bench::write_all(fd, reinterpret_cast<const std::byte*>(&list), sizeof list, offset)) {
        error(join(amiga, "PHIL_02"), reason());
        return false;
    }
    return true;
}

// da and dal: the DOS files in, PHIL_03 (and the levels) out.
bool to_amiga(bool levels, const std::string& amiga, const std::string& dos)
{
    Outputs out;
    std::vector<std::byte> players(sizeof(PlayerList) + sizeof(HallFame));
    if (!read_at(join(dos, "PLAYER.LST"), std::span{players}.first(sizeof(PlayerList))) ||
        !read_at(join(dos, "HALLFAME.LST"), std::span{players}.subspan(sizeof(PlayerList))))
        return false;
    if (!out.add(amiga, "PHIL_03", std::span{players}.first(sizeof(player_info))))
        return false;
    if (levels && !levels_to_amiga(out, amiga, dos))
        return false;
    return out.commit(amiga);
}

std::string folder_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool sync_fd(int fd, const std::string& path)
{
    if (::fsync(fd) == 0)
        return true;
    error(path, reason());
    return false;
}

// What the player step reads on the DOS side.
bool read_players(const std::string& dos)
{
    std::vector<std::byte> inputs(sizeof(PlayerList) + sizeof(HallFame));
    return read_at(join(dos, "PLAYER.LST"), std::span{inputs}.first(sizeof(PlayerList))) &&
           read_at(join(dos, "HALLFAME.LST"), std::span{inputs}.subspan(sizeof(PlayerList)));
}

// And the level step.
bool read_levels(const std::string& dos)
{
    std::vector<std::byte> list(sizeof(LevelList));
    std::vector<std::byte> all(sizeof(dos_level) * level_count);
    return read_at(join(dos, "LEVEL.LST"), list) && read_at(join(dos, "LEVELS.DAT"), all);
}

// What da and dal read on the DOS side.
bool read_dos(bool levels, const std::string& dos)
{
    return read_players(dos) && (!levels || read_levels(dos));
}

// The whole image into one buffer of its size; only a floppy is taken, so
// that the buffer stays small whatever the file.
bool read_whole(int fd, const std::string& image)
{
    constexpr off_t most = off_t{2} << 20;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error(image, reason());
        return false;
    }
    if (st.st_size > most) {
        error(image, "larger than 2 MB: not a floppy");
        return false;
    }
    std::vector<std::byte> whole(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < whole.size()) {
        const ssize_t n = ::pread(fd, whole.data() + got, whole.size() - got, static_cast<off_t>(got));
        if (n <= 0) {
            error(image, n == 0 ? "file too short" : reason());
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The journal beside the image, synced with its folder.
bool write_journal(const std::string& path, const std::vector<std::byte>& journal, const std::string& dir)
{
    const int jfd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = jfd >= 0 && bench::write_all(jfd, journal.data(), journal.size(), 0);
    if (!ok)
        error(path, reason());
    ok = ok && sync_fd(jfd, path);
    if (jfd >= 0)
        ::close(jfd);
    const int dfd = ok ? ::open(dir.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    ok = ok && dfd >= 0 && sync_fd(dfd, dir);
    if (dfd >= 0)
        ::close(dfd);
    return ok;
}

// One commit of the blocks in `changes`: 8 bytes of offset (little-endian),
// then the new 512-byte block. `whole`: the image is read whole first.
bool commit_blocks(const std::string& image, const std::string& changes, bool whole)
{
    struct stat st {};
    constexpr std::size_t entry = 8 + 512;
    if (::stat(changes.c_str(), &st) != 0 || st.st_size % entry != 0) {
        error(changes, "not a list of changes");
        return false;
    }
    std::vector<std::byte> list(static_cast<std::size_t>(st.st_size));
    if (!read_at(changes, list))
        return false;
    const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error(image, reason());
        return false;
    }
    if (whole && !read_whole(fd, image)) {
        ::close(fd);
        return false;
    }
    // Blocks that follow one another are one run (the list is in order):
    // one read of the old bytes and one write of the new, as kaldoc does.
    struct Run {
        std::uint64_t at;
        std::vector<std::byte> bytes;
    };
    std::vector<Run> runs;
    for (std::size_t i = 0; i < list.size(); i += entry) {
        std::uint64_t at = 0;
        for (int k = 0; k < 8; ++k)
            at |= std::uint64_t{std::to_integer<unsigned>(list[i + k])} << (8 * k);
        if (runs.empty() || runs.back().at + runs.back().bytes.size() != at)
            runs.push_back({at, {}});
        runs.back().bytes.insert(runs.back().bytes.end(), list.begin() + static_cast<std::ptrdiff_t>(i + 8),
                                 list.begin() + static_cast<std::ptrdiff_t>(i + entry));
    }
    // The journal: each run's offset and old contents.
    std::vector<std::byte> journal;
    bool ok = true;
    for (std::size_t r = 0; ok && r < runs.size(); ++r) {
        std::byte head[8];
        for (int k = 0; k < 8; ++k)
            head[k] = static_cast<std::byte>((runs[r].at >> (8 * k)) & 0xFF);
        journal.insert(journal.end(), head, head + 8);
        const std::size_t from = journal.size(), n = runs[r].bytes.size();
        journal.resize(from + n);
        ok = ::pread(fd, journal.data() + from, n, static_cast<off_t>(runs[r].at)) == static_cast<ssize_t>(n);
    }
    if (!ok)
        error(image, reason());
    const std::string journal_path = image + ".floor-journal";
    ok = ok && write_journal(journal_path, journal, folder_of(image));
    for (std::size_t r = 0; ok && r < runs.size(); ++r) {
        ok = bench::write_all(fd, runs[r].bytes.data(), runs[r].bytes.size(), static_cast<off_t>(runs[r].at));
        if (!ok)
            error(image, reason());
    }
    ok = ok && sync_fd(fd, image);
    ::close(fd);
    if (ok && ::unlink(journal_path.c_str()) != 0) {
        error(journal_path, reason());
        ok = false;
    }
    return ok;
}

// da or dal in one commit; with `whole`, after reading the image whole.
bool in_place(bool levels, const std::string& image, const std::string& dos, const std::string& changes, bool whole)
{
    return read_dos(levels, dos) && commit_blocks(image, changes, whole);
}

// dal as its two steps, each committed on its own.
bool in_place_steps(const std::string& image, const std::string& dos, const std::string& player_changes,
                    const std::string& level_changes)
{
    return read_players(dos) && commit_blocks(image, player_changes, true) && read_levels(dos) &&
           commit_blocks(image, level_changes, true);
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 6 && args[1] == "image" && (args[2] == "da" || args[2] == "dal"))
        return in_place(args[2].size() == 3, args[3], args[4], args[5], false) ? 0 : 1;
    if (args.size() == 6 && args[1] == "image-read" && args[2] == "da")
        return in_place(false, args[3], args[4], args[5], true) ? 0 : 1;
    if (args.size() == 7 && args[1] == "image-steps" && args[2] == "dal")
        return in_place_steps(args[3], args[4], args[5], args[6]) ? 0 : 1;
    if (args.size() != 4 || (args[1] != "ad" && args[1] != "da" && args[1] != "adl" && args[1] != "dal")) {
        static_cast<void>(std::fputs("usage: floor ad|da|adl|dal <Amiga_path> <DOS_path>\n"
                                     "       floor image da|dal <image> <DOS_path> <changes>\n"
                                     "       floor image-read da <image> <DOS_path> <changes>\n"
                                     "       floor image-steps dal <image> <DOS_path> <player_changes> <level_changes>\n",
                                     stderr));
        return 2;
    }
    const bool levels = args[1].size() == 3;
    const bool ok = args[1][0] == 'a' ? to_dos(levels, args[2], args[3]) : to_amiga(levels, args[2], args[3]);
    return ok ? 0 : 1;
}

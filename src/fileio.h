// The program's only contact with the file system and standard streams:
// exact reads, atomic replacement, name lookup and error lines. Everything
// that differs between platforms stays behind this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kaldoc {

#ifdef _WIN32
inline constexpr char separator = '\\';
#else
inline constexpr char separator = '/';
#endif

// dir, the separator, name: the directory exactly as typed.
std::string join(std::string_view dir, std::string_view name);

// Prints "kaldoc: <what>: <reason>" on standard error.
void error(std::string_view what, std::string_view why);

// Writes text to standard output and flushes it; an error line on failure.
bool write_stdout(std::string_view text);

// The name under which `path` is to be opened. The exact name wins; failing
// that, the one entry of its directory that matches it ignoring ASCII case.
// No match gives the exact name back (a new file gets it); several matches
// and no exact one are an error. On Windows the file system matches names
// ignoring case by itself, and the name is given back as it is.
bool lookup(const std::string& path, std::string& found);

// Fills `out` from byte `offset` of the file at `path` (after lookup). A file
// that ends before offset + out.size() is an error naming both sizes.
bool read_exact(const std::string& path, std::span<std::byte> out, std::uint64_t offset = 0);

// Reads the whole file at `path` (after lookup). A file shorter than
// `min_size` is an error naming both sizes.
bool read_all(const std::string& path, std::vector<std::byte>& out, std::uint64_t min_size = 0);

template <class Record>
bool read_record(const std::string& path, Record& record, std::uint64_t offset = 0)
{
    return read_exact(path, std::as_writable_bytes(std::span{&record, 1}), offset);
}

// Files replaced together, all or none. add() writes each one completely to
// a new temporary file beside its target; commit() renames them over their
// targets and, if a rename fails, puts back the targets already replaced.
// For that, commit() first reads every existing target but the last added,
// which never needs putting back: add a large file last.
// Whatever is not committed is removed when the object goes.
class Replacement {
public:
    Replacement() = default;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement();

    bool add(const std::string& target, std::span<const std::byte> data);

    template <class Record>
    bool add_record(const std::string& target, const Record& record)
    {
        return add(target, std::as_bytes(std::span{&record, 1}));
    }

    bool commit();

private:
    struct Entry {
        std::string target; // after lookup
        std::string temp;
        bool existed = false;
        std::vector<std::byte> original; // to put back if a later rename fails
        unsigned mode = 0;
    };
    void discard();

    std::vector<Entry> entries_;
};

// Test hook: the n-th file operation from now on fails with an I/O error
// (0 turns it off). Opens, reads, writes, syncs, closes, renames, removes and
// directory listings all count.
void fail_operation(unsigned n);

// Test hook: the n-th file operation from now on raises signal `sig` in
// this process instead of running (0 turns it off), to stand for a kill or
// an interrupt at exactly that point.
void signal_at_operation(unsigned n, int sig);

// File operations done since the program started, for the same tests.
unsigned long operations_done();

} // namespace kaldoc

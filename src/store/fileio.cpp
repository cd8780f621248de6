/*
 * Puts paths together, prints one-line messages, finds files by name whatever their case, and
 * reads them whole or in part. A path to read goes through lookup() first, which settles the
 * spelling; the open and the read then use the name it found. A failure is printed where it is met
 * and comes back as false, so a caller adds no message of its own. The program's name and the mark
 * that an interrupt was told are shared state, kept for the whole run.
 */
#include "store/fileio.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <utility>

#include "store/io_ops.h"
#include "store/listing.h"
#include "sys/os.h"

namespace kaldoc {

using namespace detail;

std::string join(std::string_view dir, std::string_view name)
{
    std::string path(dir);
    path += separator;
    path += name;
    return path;
}

namespace {

// Control bytes shown as escapes, so that a message is always one line and
// never steers the terminal.
std::string escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Plain char may be signed: without the cast, bytes from 0x80 up could count as below
        // 0x20, and UTF-8 names would come out as escapes.
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (b < 0x20 || b == 0x7F) {
            constexpr std::string_view hex = "0123456789abcdef";
            out += "\\x";
            // High half first, then low: byte 0x1B gives 1 and 11, so "\x1b".
            out += hex[b >> 4];
            out += hex[b & 0xF];
        } else
            out += c;
    }
    return out;
}

} // namespace

namespace {

std::string& program_name()
{
    // Made on first use, so an error line can be printed even while other static objects are still
    // being set up.
    static std::string name = "kaldoc";
    return name;
}

} // namespace

void set_program_name(std::string_view name)
{
    program_name() = name;
}

void error(std::string_view what, std::string_view why)
{
    // An interrupt is told once, by the run, with what it left: not as the
    // fault of whatever file it met.
    if (why.starts_with("interrupted"))
        return;
    std::string line = program_name() + ": ";
    line += escaped(what);
    line += ": ";
    line += escaped(why);
    line += '\n';
    // Standard error is the last place to report to: a failure here is lost.
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
}

void error(std::string_view message)
{
    std::string line = program_name() + ": ";
    line += escaped(message);
    line += '\n';
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
}

bool write_stdout(std::string_view text)
{
    // Cleared so that an old errno is not given as the reason; a failure that sets none falls back
    // to "write failed".
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        error("standard output", errno != 0 ? os::reason() : "write failed");
        std::clearerr(stdout);
        return false;
    }
    return true;
}

void catch_interrupts()
{
    os::catch_interrupts();
}

int interrupted()
{
    return os::interrupt();
}

void report_interrupt(std::string_view what)
{
    // The mark is set before printing, so however many callers meet the interrupt, one line
    // appears.
    if (hook().interrupt_reported)
        return;
    hook().interrupt_reported = true;
    const int sig = os::interrupt();
    std::string name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "signal " + std::to_string(sig);
    // SIGHUP is compared by number because Windows' <csignal> does not define it.
    if (sig == 1)
        name = "SIGHUP";
    std::string line = program_name() + ": interrupted by " + name;
    if (!what.empty())
        line += ": " + std::string(what);
    line += '\n';
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
}

bool lookup(const std::string& path, std::string& found)
{
    found = path;
    if (os::names_ignore_case || exists(path))
        return true; // the exact name, or a fault that opening it will report
    const std::string dir = dir_prefix(path);
    std::vector<std::string> names;
    if (injected("list", dir)) {
        error(folder_of(path), reason());
        return false;
    }
    if (!os::list(dir.empty() ? "." : dir, names))
        return true; // a missing folder: opening the file will say so
    // With "save/DISK.1" asked for and only "disk.1" in the folder, match is "disk.1" and found
    // becomes "save/disk.1". The folder part stays as typed.
    Listing listing;
    listing.assign(std::move(names));
    std::string match, why;
    if (!listing.find(path.substr(name_start(path)), match, why)) {
        error(path, why);
        return false;
    }
    found = dir + match;
    return true;
}

bool present_file(const std::string& path)
{
    if (exists(path))
        return true;
    // Here exists() has already ignored case, so its no is final.
    if (os::names_ignore_case)
        return false;
    const std::string dir = dir_prefix(path);
    std::vector<std::string> names;
    if (!os::list(dir.empty() ? "." : dir, names))
        return false;
    Listing listing;
    listing.assign(std::move(names));
    const std::string name = path.substr(name_start(path));
    std::string match, why;
    // With no match, find() gives the name itself back. Since exists() found no such file, match
    // equal to name means absent.
    return !listing.find(name, match, why) || match != name; // several spellings, or another one
}

bool read_exact(const std::string& path, std::span<std::byte> out, std::uint64_t offset)
{
    std::string found;
    return lookup(path, found) && read_found(found, out, offset);
}

bool read_all(const std::string& path, std::vector<std::byte>& out, std::uint64_t min_size)
{
    std::string found;
    if (!lookup(path, found))
        return false;
    Handle file = os::none;
    std::uint64_t size = 0;
    if (!open_input(found, file, size))
        return false;

    // One byte more than the size, so that a file that grew is read whole.
    out.resize(size + 1);
    std::size_t have = 0;
    bool ok = true;
    for (;;) {
        const long long got = sys_read(file, out.data() + have, out.size() - have, found);
        if (got < 0) {
            error(found, reason());
            ok = false;
            break;
        }
        have += static_cast<std::size_t>(got);
        // Room left over is taken as the end of the file. With a size of 10 the buffer is 11: 10
        // bytes read end the loop, while a file grown to 15 fills 11, doubles the buffer to 22 and
        // ends at 15.
        if (have < out.size())
            break;
        out.resize(out.size() * 2);
    }
    out.resize(have);
    // The close runs even after a failed read, but its own failure is told only if the read went
    // well, so one fault gives one line.
    if (!sys_close(file, found) && ok) {
        error(found, reason());
        ok = false;
    }
    if (ok && have < min_size) {
        error(found, size_reason(have, min_size));
        ok = false;
    }
    return ok;
}

} // namespace kaldoc

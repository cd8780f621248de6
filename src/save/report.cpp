#include "save/report.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "store/fileio.h"

namespace kaldoc {

namespace {

bool is_control(char c)
{
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

// A line assembled from raw field bytes ends at its first zero byte. A line
// end among those bytes would split the line and shift every line after it,
// and any other control byte would drive the terminal: each shows as '?'.
// Bytes from 0x80 up are the Amiga's own letters and stay.
void add_line(std::string& out, std::string_view line)
{
    for (const char c : line.substr(0, line.find('\0')))
        out += is_control(c) ? '?' : c;
    out += '\n';
}

std::string_view field(const char* bytes, std::size_t size)
{
    return {bytes, size};
}

// What snprintf wrote into `buf`: nothing after an encoding error, and never
// more than the buffer holds (the buffers are sized so that it all fits).
std::string_view formatted(const char* buf, std::size_t size, int n)
{
    return {buf, n < 0 ? 0 : std::min(static_cast<std::size_t>(n), size - 1)};
}

int signed_word(word w)
{
    return static_cast<std::int16_t>(w.get());
}

// Field text for the table: up to the first zero byte, one column per byte,
// nothing a terminal could take for a command.
std::string printable(std::string_view text)
{
    std::string out(text.substr(0, text.find('\0')));
    for (char& c : out)
        if (c < ' ' || c > '~')
            c = '?';
    return out;
}

std::string player_position(std::uint16_t p)
{
    if (p == 0)
        return "not started";
    if (p == position_finished)
        return "finished";
    if (p == position_past_end)
        return "past the end";
    if (p < position_past_end)
        return "level " + std::to_string(p);
    return "position " + std::to_string(p);
}

std::string player_state(std::uint8_t status)
{
    if (status == 0)
        return "playing";
    if (status == status_past_end)
        return "past the end";
    if (status == status_finished)
        return "finished";
    char text[16];
    const int n = std::snprintf(text, sizeof text, "other (0x%02x)", static_cast<unsigned>(status));
    return std::string(formatted(text, sizeof text, n));
}

std::string skipped_levels(const player_status& s)
{
    std::string out;
    for (const word& w : s.skipped) {
        if (w.get() == 0)
            continue;
        if (!out.empty())
            out += ", ";
        out += std::to_string(w.get());
    }
    return out.empty() ? "-" : out;
}

// A ranking entry "<position> <name> <time>" or a hall-of-fame entry
// "<name> <time>": the name runs up to the last space. An entry of another
// shape is all name.
struct Entry {
    std::string name;
    std::string time;
};

Entry split_entry(std::string_view text, bool has_position)
{
    const std::size_t last = text.rfind(' ');
    const std::size_t first = has_position ? text.find(' ') : std::string_view::npos;
    if (last == std::string_view::npos || (has_position && first == last))
        return {printable(text), ""};
    const std::size_t from = has_position ? first + 1 : 0;
    return {printable(text.substr(from, last - from)), printable(text.substr(last + 1))};
}

template <class Record>
std::string_view text_of(const Record& record)
{
    const std::string_view all(reinterpret_cast<const char*>(&record), sizeof record);
    return all.substr(0, all.find('\0'));
}

// One column: text, then spaces up to the width and the gap after it.
void cell(std::string& line, std::string_view text, std::size_t width)
{
    line += text;
    line.append((text.size() < width ? width - text.size() : 0) + 2, ' ');
}

// A number right-aligned in three columns, then the gap.
void number_cell(std::string& line, std::size_t n)
{
    const std::string text = std::to_string(n);
    line.append(text.size() < 3 ? 3 - text.size() : 0, ' ');
    cell(line, text, 0);
}

} // namespace

std::string report(const player_info& info)
{
    std::string out;
    out += "KALDORIM Amiga - DOS converter 1.0\n";
    out += "Player info:\n\n";
    out += "Player ranking:\n";
    for (std::size_t i = 0; i < 10; ++i) {
        const auto& left = info.player_ranking[i];
        const auto& right = info.player_ranking[i + 10];
        std::string line(field(reinterpret_cast<const char*>(&left), sizeof left));
        line += "    ";
        line += field(reinterpret_cast<const char*>(&right), sizeof right);
        add_line(out, line);
    }

    out += "\nPlayer list:\n";
    for (std::size_t i = 0; i < 5; ++i) {
        std::string line;
        for (std::size_t column = 0; column < 4; ++column) {
            if (column > 0)
                line += "   ";
            line += field(info.player_list[i + 5 * column].name, name_size);
        }
        add_line(out, line);
    }

    out += "\nPlayer status:\n";
    for (const auto& s : info.player_status) {
        // Wide enough for the longest fields: six-character negative words,
        // three-digit minutes and seconds.
        char head[64];
        char tail[48];
        const int h = std::snprintf(head, sizeof head, "stat:%02hx:%02hx skipped:%03d,%03d,%03d name:",
                                    static_cast<unsigned short>(s.reserved), static_cast<unsigned short>(s.status),
                                    signed_word(s.skipped[0]), signed_word(s.skipped[1]), signed_word(s.skipped[2]));
        const int t = std::snprintf(tail, sizeof tail, " time:%03d:%02d:%02d pos:%03d", signed_word(s.hours),
                                    static_cast<int>(s.minutes), static_cast<int>(s.seconds),
                                    signed_word(s.position));
        std::string line(formatted(head, sizeof head, h));
        line += field(s.name, name_size);
        line += formatted(tail, sizeof tail, t);
        add_line(out, line);
    }

    out += "\nHall of fame:\n";
    for (const auto& h : info.hall_of_fame)
        add_line(out, field(reinterpret_cast<const char*>(&h), sizeof h));
    return out;
}

std::string table(const player_info& info)
{
    // The widest value of each column: an 8-byte name, "position 65535",
    // three five-digit level numbers, "other (0xff)".
    constexpr std::size_t widths[] = {name_size, 14, 19, 12};
    const auto row = [&](std::string& out, std::size_t number, const std::string_view (&cells)[4],
                         std::string_view time) {
        number_cell(out, number);
        for (std::size_t c = 0; c < 4; ++c)
            cell(out, cells[c], widths[c]);
        out += time;
        out += '\n';
    };

    std::string out = "Players:\n  #  ";
    const std::string_view heading[4] = {"Name", "Position", "Skipped", "Status"};
    for (std::size_t c = 0; c < 4; ++c)
        cell(out, heading[c], widths[c]);
    out += "Time\n";
    for (std::size_t i = 0; i < player_count; ++i) {
        const player_status& s = info.player_status[i];
        char time[24];
        const int n = std::snprintf(time, sizeof time, "%03u:%02u:%02u", static_cast<unsigned>(s.hours.get()),
                                    static_cast<unsigned>(s.minutes), static_cast<unsigned>(s.seconds));
        const std::string name = printable(field(info.player_list[i].name, name_size));
        const std::string position = player_position(s.position.get());
        const std::string skipped = skipped_levels(s);
        const std::string state = player_state(s.status);
        const std::string_view cells[4] = {name, position, skipped, state};
        row(out, i + 1, cells, formatted(time, sizeof time, n));
    }

    out += "\nRanking:\n";
    std::size_t place = 0;
    for (const auto& r : info.player_ranking) {
        if (text_of(r).empty())
            continue;
        number_cell(out, ++place);
        out += split_entry(text_of(r), true).name;
        out += '\n';
    }
    if (place == 0)
        out += "  (empty)\n";

    out += "\nHall of fame:\n";
    place = 0;
    for (const auto& h : info.hall_of_fame) {
        if (text_of(h).empty())
            continue;
        const Entry e = split_entry(text_of(h), false);
        number_cell(out, ++place);
        if (e.time.empty()) {
            out += e.name;
        } else {
            cell(out, e.name, name_size);
            out += e.time;
        }
        out += '\n';
    }
    if (place == 0)
        out += "  (empty)\n";
    return out;
}

bool show(const player_info& info, const Options& options)
{
    return write_stdout(options.table ? table(info) : report(info));
}

namespace {

// How many files of each folder, in the order the folders come.
void count_in(std::vector<std::pair<std::string, std::size_t>>& counts, const std::string& folder)
{
    const auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == folder; });
    if (it == counts.end())
        counts.emplace_back(folder, 1);
    else
        ++it->second;
}

} // namespace

void tell(const std::vector<StepFile>& listing, const Options& options)
{
    if (!options.dry_run && options.verbose == 0)
        return;
    auto say = [&options](const std::string& what, const std::string& how) {
        if (options.dry_run)
            write_stdout(what + ": " + how + "\n");
        else
            error(what, how);
    };
    using Outcome = StepFile::Outcome;
    std::vector<std::pair<std::string, std::size_t>> unchanged;
    for (const StepFile& e : listing) {
        if (e.outcome == Outcome::unchanged && options.verbose < 2) {
            count_in(unchanged, e.folder);
            continue;
        }
        std::string what = e.outcome == Outcome::created    ? "created"
                           : e.outcome == Outcome::replaced ? "replaced"
                                                            : "unchanged";
        if (options.dry_run && e.outcome != Outcome::unchanged)
            what.insert(0, "would be ");
        if (!e.backup.empty())
            what += ", old kept as " + e.backup;
        say(e.shown, what);
    }
    for (const auto& [where, count] : unchanged) {
        std::string how = std::to_string(count);
        how += count == 1 ? " file unchanged" : " files unchanged";
        say(where, how);
    }
}

bool commit_told(Replacement& step, const Options& options)
{
    std::vector<StepFile> listing;
    if (!step.commit(listing))
        return false;
    tell(listing, options);
    return true;
}

} // namespace kaldoc

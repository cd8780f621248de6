#include "report.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "fileio.h"

namespace kaldoc {

namespace {

// A line assembled from raw field bytes ends at its first zero byte. A line
// end among those bytes would split the line and shift every line after
// it, so it shows as '?'.
void add_line(std::string& out, std::string_view line)
{
    for (const char c : line.substr(0, line.find('\0')))
        out += c == '\n' || c == '\r' ? '?' : c;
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

bool showplayers(const player_info& info)
{
    return write_stdout(report(info));
}

} // namespace kaldoc

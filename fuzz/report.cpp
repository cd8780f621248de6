// Any 2048 bytes as an Amiga player block: the report keeps its shape, line
// for line, whatever the block holds, and neither it nor the table prints a
// byte that a terminal would take for a command.
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "save/records.h"
#include "save/report.h"

using namespace kaldoc;
using kaldoc::fuzz::require;

namespace {

// Each line of the report, in order. A fixed line is its text; a line built
// from the block's fields starts with `text` and is at most `longest` long.
struct Line {
    std::string_view text;
    std::size_t longest; // 0 for a fixed line
};

std::vector<Line> shape()
{
    std::vector<Line> lines{{"KALDORIM Amiga - DOS converter 1.0", 0}, {"Player info:", 0}, {"", 0},
                            {"Player ranking:", 0}};
    lines.insert(lines.end(), 10, {"", 22 + 4 + 22});
    lines.push_back({"", 0});
    lines.push_back({"Player list:", 0});
    lines.insert(lines.end(), 5, {"", 4 * name_size + 9}); // four names, three gaps of 3
    lines.push_back({"", 0});
    lines.push_back({"Player status:", 0});
    // Formatted up to the name, so no zero byte can cut it shorter.
    lines.insert(lines.end(), player_count, {"stat:", 84});
    lines.push_back({"", 0});
    lines.push_back({"Hall of fame:", 0});
    lines.insert(lines.end(), 3, {"", sizeof(hall_of_fame)});
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::vector<Line> expected = shape();
    const auto info = fuzz::load<player_info>(data, size);
    const std::string text = report(info);

    require(text == report(info), "report a pure function of the block");
    require(!text.empty() && text.back() == '\n', "report ends with a line end");
    require(text.find('\0') == std::string::npos, "no zero byte printed");
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        require(c == '\n' || (c >= 0x20 && c != 0x7F), "no control byte printed but the line ends", i);
    }

    std::size_t n = 0;
    for (std::size_t start = 0; start < text.size(); ++n) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line(text.data() + start, end - start);
        require(n < expected.size(), "no more lines than expected", n);
        require(line.size() <= 84, "no line longer than 84", n);
        const Line& want = expected[n];
        if (want.longest == 0) {
            require(line == want.text, "fixed line", n);
        } else {
            require(line.size() <= want.longest, "line within its fields", n);
            require(line.starts_with(want.text), "line starts as formatted", n);
            if (want.text == "stat:")
                require(line.find(" name:") != std::string_view::npos, "status line up to the name", n);
        }
        start = end + 1;
    }
    require(n == expected.size(), "exactly the expected number of lines", n);

    // The table shows names as plain ASCII, whatever the bytes.
    const std::string people = table(info);
    require(people == table(info), "table a pure function of the block");
    require(people.starts_with("Players:\n") && people.ends_with("\n"), "table starts and ends in place");
    for (std::size_t i = 0; i < people.size(); ++i) {
        const char c = people[i];
        require(c == '\n' || (c >= ' ' && c <= '~'), "table holds only printable ASCII and line ends", i);
    }
    return 0;
}

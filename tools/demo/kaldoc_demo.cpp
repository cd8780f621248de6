// kaldoc_demo: a made-up Amiga save set for trying kaldoc, and the check
// that a trip to the DOS files and back kept it.
//
//   kaldoc_demo write DIR   writes PHIL_02, PHIL_03 and PHIL_10..PHIL_7E
//   kaldoc_demo blank DIR   clears what `kaldoc dal` is to write back
//   kaldoc_demo check A B   compares the set in A with the one rebuilt in B
//   kaldoc_demo fat IMAGE   writes an empty DOS hard disk: one FAT16 partition
//                           with a folder GAME, for the DOS files
//
// Every name, time and byte here is invented for the demo.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "amiga/adf.h"
#include "adf_make.h"
#include "fat_make.h"
#include "store/fileio.h"
#include "save/records.h"

namespace {

using namespace kaldoc;

struct Sample {
    const char* name;
    std::uint16_t position; // 1 to 111 playing, 112 past the end with skips, 999 finished
    std::array<std::uint16_t, 3> skipped; // ascending, below the position, 0 for none
    std::uint16_t hours;
    std::uint8_t minutes;
    std::uint8_t seconds;
};

// Positions and skips are what the DOS level states can say back: a level
// below the position is solved or skipped, the one at it is open.
constexpr std::array<Sample, player_count> samples{{
    {"ASTRID", 999, {}, 41, 7, 33},
    {"BO", 57, {12, 30, 0}, 10, 2, 3},
    {"CORMAC", 1, {}, 0, 0, 0},
    {"DELPHINE", 112, {5, 9, 0}, 88, 12, 45},
    {"EZRA", 23, {}, 3, 45, 10},
    {"FENWICK", 999, {}, 39, 59, 59},
    {"GUNNHILD", 87, {44, 0, 0}, 301, 15, 42}, // more than the DOS byte holds; alone at 87, so
                                               // its shorter DOS time cannot move it in the ranking
    {"HALVARD", 112, {17, 64, 101}, 120, 0, 1},
    {"ISOLDE", 57, {}, 9, 30, 0},
    {"JORUN", 57, {}, 9, 30, 0}, // ties ISOLDE: keeps player order
    {"K", 2, {1, 0, 0}, 0, 5, 0},
    {"LIV", 111, {110, 0, 0}, 77, 7, 7},
    {"MAGNUS", 999, {}, 41, 7, 33}, // ties ASTRID
    {"NIAMH", 64, {3, 4, 5}, 15, 0, 0},
    {"OSWIN", 10, {}, 1, 10, 10},
    {"PERPETUA", 45, {}, 255, 0, 0}, // the most hours that survive
    {"QUILLON", 33, {32, 0, 0}, 6, 6, 6},
    {"ROWAN", 5, {}, 0, 48, 9},
    {"SAOIRSE", 78, {}, 23, 59, 59},
    {"TOVE", 100, {2, 50, 99}, 64, 32, 16},
}};

// True when the DOS level states rebuilt from this player give back the same
// position, skips and status.
constexpr bool comes_back(const Sample& s)
{
    const bool finished = s.position == position_finished;
    const bool past_end = s.position == position_past_end;
    if (!finished && !past_end && (s.position < 1 || s.position > level_count))
        return false;
    const std::uint16_t end = finished ? position_past_end : s.position;
    std::size_t n = 0; // skips, which fill the slots from the first
    std::uint16_t last = 0;
    for (std::size_t k = 0; k < 3; ++k) {
        const std::uint16_t level = s.skipped[k];
        if (level == 0)
            continue;
        if (n != k || level <= last || level >= end)
            return false;
        last = level;
        ++n;
    }
    // Past the end is 112 with a skip and 999 without one.
    const std::size_t name_length = std::string_view(s.name).size();
    return (finished ? n == 0 : !past_end || n > 0) && name_length >= 1 && name_length <= name_size &&
           s.minutes < 60 && s.seconds < 60;
}
static_assert(std::all_of(samples.begin(), samples.end(), comes_back));

// adc reads the hall of fame by fixed columns, so only 8-character names
// come back as they went.
struct Fame {
    const char* name;
    int hours, minutes, seconds;
};
constexpr std::array<Fame, 3> fame{{
    {"FENWICKS", 39, 59, 59},
    {"ASTRIDUR", 41, 7, 33},
    {"MAGNUSEN", 41, 7, 34},
}};

constexpr std::size_t phil_02_size = 212992; // the level list is not at its end

// What snprintf wrote into a buffer of `size` bytes: nothing after an
// encoding error, never more than the buffer holds.
std::size_t written(int n, std::size_t size)
{
    return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), size - 1);
}

std::string level_file(const std::string& dir, std::size_t index)
{
    return join(dir, level_file_name(index));
}

// Formats into a text record: the text's first bytes, the rest zero.
template <class Record>
void put_text(Record& record, const char* format, auto... values)
{
    char text[64];
    const int n = std::snprintf(text, sizeof text, format, values...);
    char* bytes = reinterpret_cast<char*>(&record);
    std::memset(bytes, 0, sizeof record);
    std::memcpy(bytes, text, std::min(sizeof record, written(n, sizeof text)));
}

void set_name(char (&field)[name_size], const char* name)
{
    std::memset(field, 0, name_size);
    std::memcpy(field, name, std::min(name_size, std::strlen(name)));
}

std::uint8_t status_of(std::uint16_t position)
{
    return position == position_finished ? status_finished : position == position_past_end ? status_past_end : 0;
}

// Further in the game first, then the shorter time; ties keep player order.
bool ranks_before(const Sample& x, const Sample& y)
{
    if (x.position != y.position)
        return x.position > y.position;
    return std::tie(x.hours, x.minutes, x.seconds) < std::tie(y.hours, y.minutes, y.seconds);
}

player_info sample_block()
{
    player_info info{};
    for (std::size_t i = 0; i < player_count; ++i) {
        const Sample& s = samples[i];
        player_list& l = info.player_list[i];
        l.number.set(static_cast<std::uint16_t>(i));
        set_name(l.name, s.name);

        player_status& st = info.player_status[i];
        st.reserved = 1;
        st.status = status_of(s.position);
        for (std::size_t k = 0; k < 3; ++k)
            st.skipped[k].set(s.skipped[k]);
        set_name(st.name, s.name);
        st.hours.set(s.hours);
        st.minutes = s.minutes;
        st.seconds = s.seconds;
        st.position.set(s.position);
    }

    std::array<const Sample*, player_count> order{};
    for (std::size_t i = 0; i < player_count; ++i)
        order[i] = &samples[i];
    std::stable_sort(order.begin(), order.end(), [](const Sample* x, const Sample* y) { return ranks_before(*x, *y); });
    for (std::size_t r = 0; r < player_count; ++r) {
        const Sample& s = *order[r];
        put_text(info.player_ranking[r], "%03d %s %03d:%02d:%02d", s.position, s.name, s.hours, s.minutes, s.seconds);
    }

    for (std::size_t d = 0; d < fame.size(); ++d)
        put_text(info.hall_of_fame[d], "%s %03d:%02d:%02d", fame[d].name, fame[d].hours, fame[d].minutes,
                 fame[d].seconds);
    return info;
}

LevelList sample_list()
{
    static constexpr const char* adjectives[] = {"Amber", "Brittle", "Crooked", "Drowsy", "Echoing", "Frozen",
                                                 "Gilded", "Hollow", "Ivory", "Jagged", "Kindled", "Lunar"};
    static constexpr const char* places[] = {"Cellar", "Causeway", "Orchard", "Belfry", "Quarry",
                                             "Lagoon", "Foundry", "Meadow", "Archive", "Harbour"};
    LevelList list{};
    for (std::size_t i = 0; i < level_count; ++i) {
        LevelList_Entry& e = list.LevelList_Entry[i];
        char line[64];
        const int n = std::snprintf(line, sizeof line, "%03u %-23s\n", static_cast<unsigned>(i + 1),
                                    (std::string(adjectives[i % 12]) + " " + places[i / 12]).c_str());
        std::memcpy(&e, line, std::min(sizeof e, written(n, sizeof line)));
    }
    return list;
}

// A header that names the level, then bytes that differ from level to level.
amiga_level sample_level(std::size_t index)
{
    amiga_level level{};
    auto& content = level.actual_level.content;
    for (std::size_t k = 0; k < sizeof content; ++k)
        content[k] = static_cast<std::uint8_t>((index + 1) * 7 + k * 13);
    char head[32]{};
    // "DEMO LEVEL nnn" fits with room to spare; the zeros after it go too.
    (void)std::snprintf(head, sizeof head, "DEMO LEVEL %03u", static_cast<unsigned>(index + 1));
    std::memcpy(content, head, 16);
    std::memset(level.unused, 0xEE, sizeof level.unused);
    return level;
}

int write_set(const std::string& dir)
{
    std::vector<std::byte> phil_02(phil_02_size);
    for (std::size_t k = 0; k < phil_02.size(); ++k)
        phil_02[k] = static_cast<std::byte>(k % 251);
    const LevelList list = sample_list();
    std::memcpy(phil_02.data() + offset, &list, sizeof list);

    Replacement out;
    bool ok = out.add(join(dir, "PHIL_02"), phil_02) && out.add_record(join(dir, "PHIL_03"), sample_block());
    for (std::size_t i = 0; ok && i < level_count; ++i)
        ok = out.add_record(level_file(dir, i), sample_level(i));
    return ok && out.commit() ? 0 : 1;
}

// Leaves PHIL_02 as it is but for its level list, so that a check after
// `kaldoc dal` sees what dal wrote and not what the folder held already.
int blank_set(const std::string& dir)
{
    std::vector<std::byte> phil_02;
    if (!read_all(join(dir, "PHIL_02"), phil_02))
        return 1;
    if (phil_02.size() >= offset + sizeof(LevelList))
        std::fill_n(phil_02.begin() + offset, sizeof(LevelList), std::byte{0});

    Replacement out;
    bool ok = out.add(join(dir, "PHIL_02"), phil_02) && out.add_record(join(dir, "PHIL_03"), player_info{});
    for (std::size_t i = 0; ok && i < level_count; ++i)
        ok = out.add_record(level_file(dir, i), amiga_level{});
    return ok && out.commit() ? 0 : 1;
}

// ---- check ------------------------------------------------------------------

struct Differences {
    int count = 0;
    std::string text;

    void add(const std::string& line)
    {
        ++count;
        text += line + "\n";
    }
    void add(const std::string& what, const std::string& expected, const std::string& got)
    {
        add(what + ": expected " + expected + ", got " + got);
    }
};

std::string quoted(std::string_view s)
{
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict)
    // about "\"" + std::string.
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    out += s;
    out += '"';
    return out;
}

// A field's text as the report shows it: up to the first zero byte.
template <std::size_t N>
std::string_view field_text(const char (&field)[N])
{
    return {field, static_cast<std::size_t>(std::find(field, field + N, '\0') - field)};
}

template <class Record>
std::string_view field_text(const Record& record)
{
    const char* bytes = reinterpret_cast<const char*>(&record);
    return {bytes, static_cast<std::size_t>(std::find(bytes, bytes + sizeof record, '\0') - bytes)};
}

struct Time {
    unsigned hours, minutes, seconds;
    bool operator==(const Time&) const = default;
    [[nodiscard]] std::string str() const
    {
        char text[32];
        const int n = std::snprintf(text, sizeof text, "%03u:%02u:%02u", hours, minutes, seconds);
        return {text, written(n, sizeof text)};
    }
};

// The DOS player record keeps the hours in one byte; a longer time is
// written there as 255:59:59.
Time dos_can_hold(Time t)
{
    return t.hours > 255 ? Time{255, 59, 59} : t;
}

// The ranking line the DOS files can give back for a line of `before`.
std::string ranking_after(std::string_view line)
{
    std::string s(line);
    // "hhh:mm:ss" at the end: each number from its own digits only.
    auto number = [&s](std::size_t from, std::size_t size, unsigned& value) {
        const char* first = s.data() + s.size() - 9 + from;
        const auto [end, ec] = std::from_chars(first, first + size, value);
        return ec == std::errc{} && end == first + size;
    };
    unsigned h = 0, m = 0, sec = 0;
    if (s.size() >= 9 && number(0, 3, h) && s[s.size() - 6] == ':' && number(4, 2, m) && s[s.size() - 3] == ':' &&
        number(7, 2, sec))
        s.replace(s.size() - 9, 9, dos_can_hold({h, m, sec}).str());
    return s;
}

void compare_players(const player_info& a, const player_info& b, Differences& diff, int& clamped)
{
    for (std::size_t i = 0; i < player_count; ++i) {
        const player_status& x = a.player_status[i];
        const player_status& y = b.player_status[i];
        const std::string who = "player " + std::to_string(i) + " " + quoted(field_text(a.player_list[i].name));

        if (std::memcmp(a.player_list[i].name, b.player_list[i].name, name_size) != 0 ||
            std::memcmp(x.name, y.name, name_size) != 0)
            diff.add(who + " name", quoted(field_text(x.name)), quoted(field_text(y.name)));
        if (x.position.get() != y.position.get())
            diff.add(who + " position", std::to_string(x.position.get()), std::to_string(y.position.get()));
        for (std::size_t k = 0; k < 3; ++k)
            if (x.skipped[k].get() != y.skipped[k].get())
                diff.add(who + " skipped level " + std::to_string(k + 1), std::to_string(x.skipped[k].get()),
                         std::to_string(y.skipped[k].get()));
        if (x.status != y.status)
            diff.add(who + " status", std::to_string(x.status), std::to_string(y.status));

        const Time before{x.hours.get(), x.minutes, x.seconds};
        const Time expected = dos_can_hold(before);
        const Time after{y.hours.get(), y.minutes, y.seconds};
        if (!(expected == before))
            ++clamped;
        if (!(after == expected))
            diff.add(who + " time", expected.str(), after.str());
    }

    for (std::size_t r = 0; r < player_count; ++r) {
        const std::string expected = ranking_after(field_text(a.player_ranking[r]));
        const std::string_view after = field_text(b.player_ranking[r]);
        if (after != expected)
            diff.add("rank " + std::to_string(r + 1), quoted(expected), quoted(after));
    }
    for (std::size_t d = 0; d < 3; ++d)
        if (field_text(a.hall_of_fame[d]) != field_text(b.hall_of_fame[d]))
            diff.add("hall of fame place " + std::to_string(d + 1), quoted(field_text(a.hall_of_fame[d])),
                     quoted(field_text(b.hall_of_fame[d])));
}

bool compare_levels(const std::string& a, const std::string& b, Differences& diff)
{
    // The whole of PHIL_02: the list must come back and the rest stay as it was.
    std::vector<std::byte> x, y;
    if (!read_all(join(a, "PHIL_02"), x) || !read_all(join(b, "PHIL_02"), y))
        return false;
    if (x.size() != y.size())
        diff.add("PHIL_02 size", std::to_string(x.size()), std::to_string(y.size()));
    else if (x != y) {
        const auto at = std::mismatch(x.begin(), x.end(), y.begin()).first - x.begin();
        const bool in_list = at >= offset && at < offset + static_cast<std::ptrdiff_t>(sizeof(LevelList));
        diff.add("PHIL_02 differs from byte " + std::to_string(at) +
                 (in_list ? " (in the level list)" : " (outside the level list)"));
    }

    // What the DOS levels file carries of each level: its first 1536 bytes.
    for (std::size_t i = 0; i < level_count; ++i) {
        dos_level p{}, q{};
        if (!read_record(level_file(a, i), p) || !read_record(level_file(b, i), q))
            return false;
        if (std::memcmp(&p, &q, sizeof p) != 0)
            diff.add("level " + std::to_string(i + 1) + " (" + level_file(b, i) + "): its first 1536 bytes differ");
    }
    return true;
}

int check(const std::string& a, const std::string& b)
{
    player_info x{};
    player_info y{};
    if (!read_record(join(a, "PHIL_03"), x) || !read_record(join(b, "PHIL_03"), y))
        return 1;
    Differences diff;
    int clamped = 0;
    compare_players(x, y, diff, clamped);
    if (!compare_levels(a, b, diff))
        return 1;

    std::string text = diff.text;
    if (diff.count == 0) {
        text += "Round trip matched: 20 players (position, skipped levels, status, time, name), the ranking, "
                "the hall of fame, the level list and the 111 levels.\n";
        if (clamped > 0)
            text += "  " + std::to_string(clamped) + (clamped == 1 ? " player has" : " players have") +
                    " more than 255 hours: compared as 255:59:59, the longest time the DOS player file holds.\n";
    } else {
        text += "Round trip differs: " + std::to_string(diff.count) + " difference(s).\n";
    }
    if (!write_stdout(text))
        return 1;
    return diff.count == 0 ? 0 : 1;
}

// The names of an Amiga save set, as they go into an image.
std::vector<std::string> amiga_names()
{
    std::vector<std::string> names{"PHIL_02", "PHIL_03"};
    for (std::size_t i = 0; i < level_count; ++i)
        names.push_back(level_file("", i).substr(1));
    return names;
}

// An Amiga save set as a disk image: a DD floppy in the fast file system,
// the files in its root, as an emulator user would have it.
int pack(const std::string& dir, const std::string& image)
{
    adf::Builder disk(adf::Density::dd, 1, adf::Date{17532, 720, 0});
    for (const std::string& name : amiga_names()) {
        std::vector<std::byte> bytes;
        std::string why;
        if (!read_all(join(dir, name), bytes))
            return 1;
        if (!disk.file("", name, bytes, why)) {
            error(image, why);
            return 1;
        }
    }
    Replacement out;
    const std::vector<std::byte> bytes = disk.image();
    if (bytes.empty()) {
        error(image, "the save set does not fit on a floppy");
        return 1;
    }
    return out.add(image, bytes) && out.commit() ? 0 : 1;
}

// The files of a save set taken out of an image into a folder, so that
// check can compare them.
int unpack(const std::string& image, const std::string& dir)
{
    std::vector<std::byte> bytes;
    if (!read_all(image, bytes))
        return 1;
    adf::Image disk;
    std::string why;
    if (!disk.load(std::move(bytes), why)) {
        error(image, why);
        return 1;
    }
    Replacement out;
    for (const std::string& name : amiga_names()) {
        adf::Entry entry;
        std::vector<std::byte> data;
        if (!disk.find("", name, entry, why) || (data.resize(entry.size), !disk.read(entry, 0, data, why))) {
            // why begins with the path inside the image.
            error(std::string(image).append("/").append(why));
            return 1;
        }
        if (!out.add(join(dir, name), data))
            return 1;
    }
    return out.commit() ? 0 : 1;
}

// A hard-disk image as a DOS emulator mounts it as C:: an MBR with one
// 32 MiB FAT16 partition, the game's folder GAME in it, empty.
int fat_disk(const std::string& image)
{
    fat_make::Format format;
    format.type = fat_make::Type::fat16;
    format.sectors = 65536;
    fat_make::Builder volume(format, 1766448000);
    fat_make::Sparse disk;
    std::string why;
    if (!volume.folder("GAME", why) || !fat_make::mbr_disk({{&volume, 0}}, 0, disk, why) ||
        !disk.save(image, why)) {
        error(image, why);
        return 1;
    }
    return 0;
}

constexpr std::string_view usage_text =
    "usage: kaldoc_demo write DIR | blank DIR | check AMIGA_DIR ROUND_TRIP_DIR | pack DIR IMAGE | unpack IMAGE DIR\n"
    "                   | fat IMAGE\n";

} // namespace

int main(int argc, char** argv)
{
    set_program_name("kaldoc_demo");
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h"))
        return write_stdout(usage_text) ? 0 : 1;
    if (args.size() == 3 && args[1] == "write")
        return write_set(args[2]);
    if (args.size() == 3 && args[1] == "blank")
        return blank_set(args[2]);
    if (args.size() == 4 && args[1] == "check")
        return check(args[2], args[3]);
    if (args.size() == 4 && args[1] == "pack")
        return pack(args[2], args[3]);
    if (args.size() == 4 && args[1] == "unpack")
        return unpack(args[2], args[3]);
    if (args.size() == 3 && args[1] == "fat")
        return fat_disk(args[2]);
    // The status says it too when standard error is gone.
    (void)std::fwrite(usage_text.data(), 1, usage_text.size(), stderr);
    return 2;
}

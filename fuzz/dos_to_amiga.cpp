// Any 2560 + 36 bytes as the DOS player and hall-of-fame files: the Amiga
// block built from them must be well formed whatever they hold.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "check.h"
#include "save/players.h"
#include "save/records.h"

using namespace kaldoc;
using kaldoc::fuzz::require;

namespace {

// "player x goes before player y" by the ranking's keys: higher position,
// then strictly shorter time (hours as stored words).
bool beats(const player_status& x, const player_status& y)
{
    const std::uint16_t px = x.position.get(), py = y.position.get();
    if (px != py)
        return px > py;
    // Only a result of 1 counts, so two players with equal keys do not beat each other in either
    // direction. The stable sort below needs that strict order to keep ties in player order.
    return shorter(x.hours.stored, x.minutes, x.seconds, y.hours.stored, y.minutes, y.seconds) == 1;
}

// A text as it must stand in a field: cut at the field's end, zeros after it.
template <std::size_t N>
std::array<char, N> field_text(std::string_view text)
{
    std::array<char, N> f{};
    // Copies at most N characters and adds no terminator, so a text of N or more fills the field
    // to its last byte. With N = 4, "ABCDEF" becomes "ABCD" and "AB" becomes "AB" and two zeros.
    text.copy(f.data(), N);
    return f;
}

void check_status(const Player& p, const player_info& info, std::size_t i)
{
    const player_list& entry = info.player_list[i];
    const player_status& s = info.player_status[i];
    require(entry.number.get() == i, "player number", i);
    // Compares all name_size bytes, so bytes after a zero in the DOS name must arrive unchanged
    // too.
    require(std::memcmp(entry.name, p.Name, name_size) == 0, "player list name", i);
    require(std::memcmp(s.name, p.Name, name_size) == 0, "status name", i);
    require(s.reserved == 1, "reserved", i);
    require(s.hours.get() == p.Hours && s.minutes == p.Minutes && s.seconds == p.Seconds, "time copied", i);

    const std::uint16_t position = s.position.get();
    require(position <= position_past_end || position == position_finished, "position 0..112 or 999", i);
    // The expected status follows from the position alone. Every position other than the two
    // special ones, 0 included, must give 0.
    const std::uint8_t status = position == position_past_end  ? status_past_end
                                : position == position_finished ? status_finished
                                                                : 0;
    require(s.status == status, "status 0, 1 or 15 from the position", i);

    // Recorded skips come first, ascending, each a skipped level; empty
    // slots after them.
    std::size_t recorded = 0;
    // The count is tested first, which keeps the index inside the three slots.
    while (recorded < 3 && s.skipped[recorded].get() != 0)
        ++recorded;
    // Slots 5, 0, 9 give recorded = 1, and the 9 in the last slot then fails here.
    for (std::size_t k = recorded; k < 3; ++k)
        require(s.skipped[k].get() == 0, "empty skipped slots last", i);
    for (std::size_t k = 0; k < recorded; ++k) {
        const std::uint16_t x = s.skipped[k].get();
        // Must come before the lookup in Levels below: a larger x would index past the array.
        require(x >= 1 && x <= level_count, "skipped level in 1..111", i);
        // Equal neighbours fail as well, so no level is recorded twice.
        require(k == 0 || x > s.skipped[k - 1].get(), "skipped levels ascending", i);
        // Levels count from 1 and the array from 0: skipped level 5 is Levels[4].
        require(p.Levels[x - 1] == state_skipped, "skipped level has state 2", i);
        require(x < position, "skipped below the position", i);
    }
    require(position != position_finished || recorded == 0, "999 only without skips", i);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Short input still gives two complete records, padded with zeros, and bytes beyond the second
    // record are ignored.
    const auto players = fuzz::load<PlayerList>(data, size);
    const auto fame = fuzz::load<HallFame>(data, size, sizeof(PlayerList));

    player_info info{};
    player_info again{};
    // 0xA5 and 0x5A differ in every bit, so a byte that the conversion leaves unset differs
    // between the two blocks and fails the comparison.
    fuzz::poison(info, 0xA5);
    fuzz::poison(again, 0x5A);
    dos_to_amiga(players, fame, info);
    dos_to_amiga(players, fame, again);
    require(fuzz::same(info, again), "block a pure function of the DOS files, every byte set");

    // Ties positions and times to the DOS records first, because the expected ranking below is
    // built from these status entries.
    for (std::size_t i = 0; i < player_count; ++i)
        check_status(players.Player[i], info, i);

    // The ranking: every player once, ordered by the keys, ties in player
    // order (a stable sort gives exactly that order).
    std::array<std::size_t, player_count> order{};
    for (std::size_t i = 0; i < player_count; ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&info](std::size_t x, std::size_t y) {
        return beats(info.player_status[x], info.player_status[y]);
    });
    for (std::size_t k = 0; k < player_count; ++k) {
        const std::size_t i = order[k];
        const player_status& s = info.player_status[i];
        if (k > 0)
            require(!beats(s, info.player_status[order[k - 1]]), "ranking ordered by its keys", k);
        const std::string_view name = name_text(players.Player[i].Name);
        char text[80];
        // The widths are minimums, so minutes of 200 print in full. Position 112, name "Zoltan12"
        // and time 2, 14, 26 give "112 Zoltan12 002:14:26". The precision bounds the name, which
        // is passed as a pointer and a length.
        const int n = std::snprintf(text, sizeof text, "%03d %.*s %03d:%02d:%02d", s.position.get(),
                                    static_cast<int>(name.size()), name.data(), s.hours.get(), s.minutes, s.seconds);
        // snprintf returns the length it needed, or a negative number on error. Both cases must be
        // ruled out before n is used as the text's length.
        require(n > 0 && static_cast<std::size_t>(n) < sizeof text, "expected ranking text formatted", k);
        const auto want = field_text<sizeof(player_ranking)>({text, static_cast<std::size_t>(n)});
        require(std::memcmp(&info.player_ranking[k], want.data(), want.size()) == 0, "ranking line", k);
        require(fuzz::zero_filled(&info.player_ranking[k], sizeof(player_ranking)), "ranking zero-filled", k);
    }

    for (std::size_t d = 0; d < 3; ++d) {
        // Holders keep their file order, with no sorting: entry d of the DOS file must become
        // entry d of the block.
        const ShortPlayer& holder = fame.ShortPlayer[d];
        const std::string_view name = name_text(holder.Name);
        char text[80];
        const int n = std::snprintf(text, sizeof text, "%.*s %03d:%02d:%02d", static_cast<int>(name.size()),
                                    name.data(), holder.Hours, holder.Minutes, holder.Seconds);
        require(n > 0 && static_cast<std::size_t>(n) < sizeof text, "expected hall of fame text formatted", d);
        const auto want = field_text<sizeof(hall_of_fame)>({text, static_cast<std::size_t>(n)});
        require(std::memcmp(&info.hall_of_fame[d], want.data(), want.size()) == 0, "hall of fame text", d);
        require(fuzz::zero_filled(&info.hall_of_fame[d], sizeof(hall_of_fame)), "hall of fame zero-filled", d);
    }

    // The block was filled with 0xA5 beforehand, so these zeros must have been written by the
    // conversion.
    for (std::size_t b = 0; b < sizeof info.unused_zero; ++b)
        require(info.unused_zero[b] == 0, "unused_zero", b);
    return 0;
}

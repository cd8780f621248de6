// DOS -> Amiga -> DOS -> Amiga gives the first Amiga block again, for DOS
// files where nothing is lost on the way: player names of 8 non-zero
// characters, hall-of-fame names of 0 to 8 characters (zeros after the first
// zero), minutes and seconds below 100, and no player whose states give
// position 0. The fuzz input is bent into such files.
#include <cstring>

#include "check.h"
#include "save/players.h"
#include "save/records.h"

using namespace kaldoc;
using kaldoc::fuzz::require;

namespace {

void full_name(char (&name)[name_size])
{
    for (char& c : name)
        if (c == '\0')
            c = 'a';
}

// A hall-of-fame name is text: whatever follows its first zero is not kept.
void text_name(char (&name)[name_size])
{
    bool ended = false;
    for (char& c : name) {
        ended = ended || c == '\0';
        if (ended)
            c = '\0';
    }
}

void plain_time(std::uint8_t& minutes, std::uint8_t& seconds)
{
    minutes %= 100;
    seconds %= 100;
}

// Position 0 comes only from a player with no state 0, 1 or 2 among the
// 111 levels; give such a player one.
void some_known_state(Player& p)
{
    for (std::size_t b = 0; b < level_count; ++b)
        if (p.Levels[b] <= state_skipped)
            return;
    p.Levels[0] %= 3;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto players = fuzz::load<PlayerList>(data, size);
    auto fame = fuzz::load<HallFame>(data, size, sizeof(PlayerList));
    for (Player& p : players.Player) {
        full_name(p.Name);
        plain_time(p.Minutes, p.Seconds);
        some_known_state(p);
    }
    for (ShortPlayer& h : fame.ShortPlayer) {
        text_name(h.Name);
        plain_time(h.Minutes, h.Seconds);
    }

    player_info first{}, second{};
    PlayerList back{};
    HallFame fame_back{};
    dos_to_amiga(players, fame, first);
    amiga_to_dos(first, back, fame_back);
    dos_to_amiga(back, fame_back, second);
    require(fuzz::same(first, second), "DOS -> Amiga -> DOS -> Amiga is a fixed point");

    // What the DOS files say about names and times survives the way back.
    for (std::size_t i = 0; i < player_count; ++i) {
        const Player& p = players.Player[i];
        const Player& q = back.Player[i];
        require(std::memcmp(p.Name, q.Name, name_size) == 0 && p.Hours == q.Hours && p.Minutes == q.Minutes &&
                    p.Seconds == q.Seconds,
                "player name and time back", i);
    }
    for (std::size_t d = 0; d < 3; ++d) {
        const ShortPlayer& h = fame.ShortPlayer[d];
        const ShortPlayer& g = fame_back.ShortPlayer[d];
        require(std::memcmp(h.Name, g.Name, name_size) == 0 && h.Hours == g.Hours && h.Minutes == g.Minutes &&
                    h.Seconds == g.Seconds,
                "hall of fame back", d);
    }
    return 0;
}

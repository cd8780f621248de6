// Player data between the Amiga block and the DOS player and hall-of-fame
// files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/options.h"
#include "save/records.h"

namespace kaldoc {

class KeepLocks;

// What a conversion changed because the other edition cannot hold it, one
// line each, beginning with the player: "player BOB: time ...".
using Notes = std::vector<std::string>;

// Rebuilds the DOS records from an Amiga block. Every byte of both outputs
// is set.
Notes amiga_to_dos(const player_info& info, PlayerList& players, HallFame& fame);

// Builds a whole Amiga block, ranking sorted, from the DOS records. Every
// byte of the block is set.
Notes dos_to_amiga(const PlayerList& players, const HallFame& fame, player_info& info);

// 1 when the first time is strictly shorter than the second, else 0. The
// hours come as they lie in a player_status word (stored byte order).
int shorter(std::uint16_t hours1, std::uint8_t minutes1, std::uint8_t seconds1,
            std::uint16_t hours2, std::uint8_t minutes2, std::uint8_t seconds2);

// Amiga block file -> DOS player and hall-of-fame files. The block read,
// for the report; nothing after printing an error line.
std::optional<player_info> adc(const std::string& aname, const std::string& dnamep, const std::string& dnameh,
                               const Options& options = {});
// The same as a step of the run `run`.
std::optional<player_info> adc(const KeepLocks& run, const std::string& aname, const std::string& dnamep,
                               const std::string& dnameh, const Options& options);

// DOS player and hall-of-fame files -> Amiga block file. The block written,
// for the report; nothing after printing an error line.
std::optional<player_info> dac(const std::string& aname, const std::string& dnamep, const std::string& dnameh,
                               const Options& options = {});
std::optional<player_info> dac(const KeepLocks& run, const std::string& aname, const std::string& dnamep,
                               const std::string& dnameh, const Options& options);

// The block of one side, nothing written: the Amiga block file as it is, or
// the block the DOS files make.
std::optional<player_info> look_amiga(const std::string& aname, const Options& options);
std::optional<player_info> look_dos(const std::string& dnamep, const std::string& dnameh, const Options& options);

} // namespace kaldoc

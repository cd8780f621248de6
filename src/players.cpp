#include "players.h"

namespace kaldoc {
// Placeholder until the conversions land.
void amiga_to_dos(const player_info&, PlayerList&, HallFame&) {}
void dos_to_amiga(const PlayerList&, const HallFame&, player_info&) {}
int shorter(std::uint16_t, std::uint8_t, std::uint8_t, std::uint16_t, std::uint8_t, std::uint8_t) { return 0; }
bool adc(const std::string&, const std::string&, const std::string&) { return false; }
bool dac(const std::string&, const std::string&, const std::string&) { return false; }
} // namespace kaldoc

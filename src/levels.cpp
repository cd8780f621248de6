#include "levels.h"

namespace kaldoc {
// Placeholder until the transfer lands.
bool adl(const std::string&, const std::string&, const std::string&, const std::string&, std::int32_t) { return false; }
bool dal(const std::string&, const std::string&, const std::string&, const std::string&, std::int32_t) { return false; }
} // namespace kaldoc

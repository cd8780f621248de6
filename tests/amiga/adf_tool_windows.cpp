// unadf is a POSIX program; the Windows build skips the tests that need it.
#include "amiga/adf_tool.h"

namespace kaldoc::test {

std::string find_tool(const std::string& name, std::string& why_not)
{
    why_not = name + " is run on POSIX systems only";
    return {};
}

ToolRun run_tool(const std::string& /*program*/, const std::vector<std::string>& /*args*/)
{
    return {};
}

} // namespace kaldoc::test

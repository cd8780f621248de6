// Runs an outside program for the image tests: unadf, the independent reader
// the tests compare kaldoc's images with.
#pragma once

#include <string>
#include <vector>

namespace kaldoc::test {

struct ToolRun {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string out; // byte for byte
    std::string err;
};

// The program's full path when it is on PATH or in a system folder (sbin
// included) and can run here; otherwise "" and the reason in `why_not`.
std::string find_tool(const std::string& name, std::string& why_not);

ToolRun run_tool(const std::string& program, const std::vector<std::string>& args);

} // namespace kaldoc::test

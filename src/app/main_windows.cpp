#include <string>
#include <vector>

#include "app/cli.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// Windows hands the arguments over as UTF-16; taking them narrow would lose
// every character outside the ANSI code page. The program works in UTF-8.
namespace {

std::vector<std::string> arguments(int argc, wchar_t** argv)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
        if (size > 0)
            WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), size, nullptr, nullptr);
        arg.pop_back(); // the terminating zero
        args.push_back(std::move(arg));
    }
    return args;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    return kaldoc::run_main([&] { return arguments(argc, argv); });
}

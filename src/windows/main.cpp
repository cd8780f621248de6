#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "../cli.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

// Memory held back from the start and given up when an allocation first
// fails, so that the exception and the cleanup on its way out have room.
// malloc, because even a nothrow new throws inside to fail, and where there
// is no room to throw that is an abort.
void* reserve = nullptr; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void give_back_reserve()
{
    if (reserve == nullptr)
        throw std::bad_alloc();
    std::free(reserve); // NOLINT(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
    reserve = nullptr;
}

} // namespace

// Windows hands the arguments over as UTF-16; taking them narrow would lose
// every character outside the ANSI code page. The program works in UTF-8.
namespace {

int run_wide(int argc, wchar_t** argv)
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
    return kaldoc::run(args);
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    // Not touched, so that it costs address space only.
    reserve = std::malloc(std::size_t{256} * 1024); // NOLINT(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
    if (reserve == nullptr) {
        static_cast<void>(std::fputs("kaldoc: out of memory\n", stderr));
        return 1;
    }
    std::set_new_handler(give_back_reserve);
    // Whatever ran out of memory has cleaned up on the way here.
    try {
        return run_wide(argc, argv);
    } catch (const std::bad_alloc&) {
        static_cast<void>(std::fputs("kaldoc: out of memory\n", stderr));
        return 1;
    }
}

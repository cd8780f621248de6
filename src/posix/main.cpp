#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "../cli.h"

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

int main(int argc, char** argv)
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
        const std::vector<std::string> args(argv, argv + argc);
        return kaldoc::run(args);
    } catch (const std::bad_alloc&) {
        static_cast<void>(std::fputs("kaldoc: out of memory\n", stderr));
        return 1;
    }
}

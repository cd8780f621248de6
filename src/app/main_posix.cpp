/*
 * Passes argv on unconverted, copied inside run_main() so that its out-of-memory handling covers
 * the copying too.
 */
#include <string>
#include <vector>

#include "app/cli.h"

int main(int argc, char** argv)
{
    return kaldoc::run_main([&] { return std::vector<std::string>(argv, argv + argc); });
}

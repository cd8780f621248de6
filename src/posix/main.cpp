#include <string>
#include <vector>

#include "../cli.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    return kaldoc::run(args);
}

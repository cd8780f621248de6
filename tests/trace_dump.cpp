// Prints the file operations of whole runs, every mode with and without -b,
// on folders and with the Amiga side in an image, with the temporary paths
// and random names replaced by fixed ones: two builds that do the same work
// print the same text. Run it with standard error on standard output (2>&1).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "amiga/adf.h"
#include "adf_make.h"
#include "app/cli.h"
#include "store/fileio.h"
#include "save/records.h"
#include "store/test_hooks.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::byte>;

namespace {

Bytes pattern(std::size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    Bytes out(size);
    for (auto& b : out)
        b = static_cast<std::byte>(gen() & 0xFF);
    return out;
}

void put(const fs::path& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string level(std::size_t i)
{
    char name[16];
    static_cast<void>(std::snprintf(name, sizeof name, "PHIL_%02zX", i + 0x10));
    return name;
}

struct File {
    std::string name;
    Bytes data;
};

// The Amiga side of a mode: what it reads, or an earlier output it replaces.
std::vector<File> amiga_files(bool levels)
{
    using namespace kaldoc;
    std::vector<File> out;
    out.push_back({"PHIL_03", pattern(sizeof(player_info), 1)});
    if (!levels)
        return out;
    out.push_back({"PHIL_02", pattern(offset + sizeof(LevelList) + 100, 2)});
    for (std::size_t i = 0; i < level_count; ++i)
        out.push_back({level(i), pattern(sizeof(amiga_level), 100 + static_cast<unsigned>(i))});
    return out;
}

void fill_dos(const fs::path& dir, bool levels)
{
    using namespace kaldoc;
    put(dir / "PLAYER.LST", pattern(sizeof(PlayerList), 11));
    put(dir / "HALLFAME.LST", pattern(sizeof(HallFame), 12));
    if (!levels)
        return;
    put(dir / "LEVEL.LST", pattern(sizeof(LevelList), 13));
    put(dir / "LEVELS.DAT", pattern(level_count * sizeof(dos_level), 14));
}

Bytes image(const std::vector<File>& files)
{
    namespace adf = kaldoc::adf;
    adf::Builder b(adf::Density::dd, 1, adf::date_of(1766448000));
    std::string why;
    if (!b.folder("SAVE", why))
        std::cerr << "trace_dump: " << why << '\n';
    for (const File& f : files)
        if (!b.file("SAVE", f.name, f.data, why))
            std::cerr << "trace_dump: " << f.name << ": " << why << '\n';
    return b.image();
}

std::string fixed(std::string line, const fs::path& root)
{
    const std::string r = root.string();
    for (std::size_t at = line.find(r); at != std::string::npos; at = line.find(r, at))
        line.replace(at, r.size(), "ROOT");
    static const std::regex temp("\\.kaldoc-(?!rollback)[a-z0-9]{6}");
    return std::regex_replace(line, temp, ".kaldoc-XXXXXX");
}

void one(const fs::path& root, const std::string& mode, bool backup, bool in_image)
{
    const bool levels = mode.size() == 3;
    fs::remove_all(root);
    fs::create_directories(root / "amiga");
    fs::create_directories(root / "dos");
    fill_dos(root / "dos", levels);
    const auto files = amiga_files(levels);
    std::string amiga = (root / "amiga").string();
    if (in_image) {
        put(root / "save.adf", image(files));
        amiga = (root / "save.adf").string() + kaldoc::separator + "SAVE";
    } else {
        for (const File& f : files)
            put(root / "amiga" / f.name, f.data);
    }
    std::vector<std::string> args{"kaldoc", mode};
    if (backup)
        args.emplace_back("-b");
    args.push_back(amiga);
    args.push_back((root / "dos").string());

    std::vector<std::string> log;
    std::cout << "== " << mode << (backup ? " -b" : "") << (in_image ? " image" : " folder") << '\n';
    std::cout.flush();
    kaldoc::trace_operations(&log);
    const int status = kaldoc::run(args);
    kaldoc::trace_operations(nullptr);
    std::cout.flush();
    std::cout << "status " << status << '\n';
    for (const std::string& line : log)
        std::cout << fixed(line, root) << '\n';
}

} // namespace

int main()
{
    // A fixed root, so that the program's own lines with paths in them match too.
    const fs::path root = fs::temp_directory_path() / "kaldoc-trace-dump";
    for (const bool in_image : {false, true})
        for (const char* mode : {"ad", "da", "adl", "dal"})
            for (const bool backup : {false, true})
                one(root, mode, backup, in_image);
    fs::remove_all(root);
    return 0;
}

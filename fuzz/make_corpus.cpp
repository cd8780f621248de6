// Writes the seed inputs of the fuzz targets: a few DOS file pairs that
// reach every branch of the level scan and the ranking, the Amiga blocks
// the program builds from them, blocks with out-of-range fields, and for
// adf_read every mode of disk image, clean and with a damaged chain, and for
// rdb_read a few small hard-disk files.
//   fuzz_make_corpus <corpus folder>
#include <algorithm>
#include <iostream>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "adf_base.h"
#include "save/players.h"
#include "rdb_make.h"
#include "volume_make.h"
#include "save/records.h"

using namespace kaldoc;
namespace fs = std::filesystem;

namespace {

struct DosFiles {
    PlayerList players;
    HallFame fame;
};

void set_name(char (&field)[name_size], const char* text)
{
    std::memset(field, 0, name_size);
    std::memcpy(field, text, std::min(std::strlen(text), name_size));
}

template <class Holder> // Player or ShortPlayer
void set_player(Holder& p, const char* name, std::uint8_t h, std::uint8_t m, std::uint8_t s)
{
    set_name(p.Name, name);
    p.Hours = h;
    p.Minutes = m;
    p.Seconds = s;
}

// Where player i of the mixed files stands: spread over the levels.
std::size_t spread(std::size_t i)
{
    return (i * 17) % level_count;
}

// Solved up to and including level `last`, open after it.
void solved_to(Player& p, std::size_t last)
{
    for (std::size_t b = 0; b < level_count; ++b)
        p.Levels[b] = b < last ? state_solved : state_open;
}

// One player for each way the scan can end, the others spread over the
// positions, with equal and nearly equal times.
DosFiles mixed(bool plain)
{
    DosFiles f{};
    const char* names[player_count] = {"ABCDEFGH", "ANNA", "Zoltan12", "x", "BJORNSEN", "MIRA-LOU", "12345678",
                                       "Kai", "QWERTYUI", "Lena", "Otto+Ida", "Rosalind", "Ines", "MAXIMUS",
                                       "Paul.Eva", "T", "Ulrike00", "V v", "Wanda", "Xaver999"};
    for (std::size_t i = 0; i < player_count; ++i) {
        Player& p = f.players.Player[i];
        std::string name = names[i];
        if (plain)
            name.resize(name_size, '_');
        set_player(p, name.c_str(), static_cast<std::uint8_t>(i % 3), static_cast<std::uint8_t>(i * 7 % 60),
                   static_cast<std::uint8_t>(i * 13 % 60));
        solved_to(p, spread(i));
        p.Startup_Level = static_cast<std::uint8_t>(i); // never read
    }
    solved_to(f.players.Player[0], 0);                 // all open: position 1
    solved_to(f.players.Player[1], level_count);       // all solved: 999
    solved_to(f.players.Player[2], level_count);       // two skips: 112
    f.players.Player[2].Levels[4] = f.players.Player[2].Levels[8] = state_skipped;
    Player& four = f.players.Player[3];                // the fourth skip stops the scan
    solved_to(four, level_count);
    for (std::size_t b = 1; b <= 4; ++b)
        four.Levels[b] = state_skipped;
    Player& other = f.players.Player[4];               // 1, 1, 3, 0: position 4
    solved_to(other, 2);
    other.Levels[2] = 3;
    if (!plain) {
        std::memset(f.players.Player[5].Levels, 3, level_count); // no known state: position 0
        f.players.Player[6].Minutes = 200;
        f.players.Player[7].Zero = 'Z';
    }
    Player& last = f.players.Player[8]; // three skips, then a 2 at level 111
    solved_to(last, level_count);
    last.Levels[10] = last.Levels[20] = last.Levels[30] = last.Levels[110] = state_skipped;
    // Ties: same position as player 9, same and shorter times.
    solved_to(f.players.Player[10], spread(9));
    set_player(f.players.Player[10], plain ? "TIE_TIE_" : "Tie", 0, 3, 57);
    f.players.Player[11] = f.players.Player[9];
    f.players.Player[12] = f.players.Player[9];
    f.players.Player[12].Hours = 255;

    set_player(f.fame.ShortPlayer[0], "ABCDEFGH", 255, 59, 59);
    set_player(f.fame.ShortPlayer[1], plain ? "Champion" : "Kai", 1, 2, 3);
    set_player(f.fame.ShortPlayer[2], plain ? "9tenners" : "9", 12, 34, 56);
    return f;
}

// An Amiga block with every field out of its usual range somewhere.
player_info odd_block(const player_info& from)
{
    player_info b = from;
    b.player_status[0].hours.set(300);
    b.player_status[1].skipped[0].set(112);
    b.player_status[1].skipped[1].set(113);
    b.player_status[1].skipped[2].set(114);
    b.player_status[2].skipped[0].set(0xFFFF);
    b.player_status[2].position.set(0);
    b.player_status[3].position.set(999);
    b.player_status[3].status = status_finished;
    b.player_status[4].position.set(0xFFFF);
    b.player_status[4].minutes = 250;
    b.player_status[5].reserved = 0xFF;
    b.player_status[5].name[3] = '\0';
    b.player_list[6].name[0] = '\0';
    b.player_list[7].number.set(0x8000);
    b.player_list[8].name[2] = '\n'; // a line end inside a report line
    b.player_status[9].name[0] = '\r';
    std::memcpy(b.hall_of_fame[0].time, "300:00:00", 9);
    std::memcpy(b.hall_of_fame[1].time, " 12:+3:-4", 9);
    std::memcpy(b.hall_of_fame[2].time, "abc:de:fg", 9);
    std::memset(&b.player_ranking[3], 'R', sizeof(player_ranking));
    b.unused_zero[17] = 0x42;
    return b;
}

template <class Record>
void append(std::vector<char>& out, const Record& r)
{
    // resize and copy rather than insert: g++ 12 at -O3 warns falsely about
    // the insert (a -Wstringop-overflow false positive).
    const std::size_t at = out.size();
    out.resize(at + sizeof r);
    std::memcpy(out.data() + at, &r, sizeof r);
}

bool put(const fs::path& dir, const std::string& target, const std::string& name, const std::vector<char>& bytes)
{
    std::error_code ec;
    fs::create_directories(dir / target, ec);
    std::ofstream f(dir / target / name, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (f.flush())
        return true;
    std::cerr << "cannot write " << (dir / target / name).string() << '\n';
    return false;
}

// An adf_read input: the mode byte, then one patch of each long word given,
// at a block's offset.
struct Patch {
    std::uint32_t block;
    std::uint16_t offset;
    std::uint32_t value;
};

std::vector<char> adf_seed(std::uint8_t mode, const std::vector<Patch>& patches)
{
    std::vector<char> out{static_cast<char>(mode)};
    for (const Patch& p : patches) {
        const unsigned char bytes[] = {static_cast<unsigned char>(p.block >> 8), static_cast<unsigned char>(p.block),
                                       static_cast<unsigned char>(p.offset >> 8), static_cast<unsigned char>(p.offset),
                                       4, static_cast<unsigned char>(p.value >> 24),
                                       static_cast<unsigned char>(p.value >> 16), static_cast<unsigned char>(p.value >> 8),
                                       static_cast<unsigned char>(p.value)};
        out.insert(out.end(), std::begin(bytes), std::end(bytes));
    }
    return out;
}

bool adf_seeds(const fs::path& dir)
{
    bool ok = true;
    for (std::uint8_t mode = 0; mode < 12; ++mode)
        ok = put(dir, "adf_read", "mode-" + std::to_string(mode), adf_seed(mode, {})) && ok;
    const adf::Builder ofs = fuzz::adf_base(0);
    const adf::Builder ffs = fuzz::adf_base(1);
    const adf::Builder intl = fuzz::adf_base(3);
    const adf::Builder cache = fuzz::adf_base(5);
    adf::RootBlock root{};
    std::memcpy(&root, cache.image().data() + std::size_t{880} * adf::block_size, sizeof root);
    const std::uint32_t last_entry = offsetof(adf::FileHeader, data_blocks) + 4 * (adf::table_entries - 1);
    struct {
        const char* name;
        std::uint8_t mode;
        std::vector<Patch> patches;
    } const damaged[] = {
        {"data-outside", 0, {{ofs.block_of("PHIL_03"), static_cast<std::uint16_t>(last_entry), 1760}}},
        {"extension-elsewhere", 1,
         {{ffs.block_of("PHIL_02"), offsetof(adf::FileHeader, extension), ffs.block_of("PHIL_03")}}},
        {"chain-loop", 3, {{intl.block_of("file_24"), offsetof(adf::FileHeader, hash_chain), intl.block_of("file_1a")}}},
        {"cache-records", 5, {{root.extension.get(), offsetof(adf::DirCacheBlock, records), 0xFF}}},
    };
    for (const auto& d : damaged)
        ok = put(dir, "adf_read", d.name, adf_seed(d.mode, d.patches)) && ok;
    return ok;
}

// Small hard-disk files: two partitions of different block sizes, the Rigid
// Disk Block at its last allowed place, one partition with no Rigid Disk
// Block, and another file system's partition.
bool rdb_seeds(const fs::path& dir)
{
    const auto flat = [](const rdb::Made& m) {
        const std::vector<std::byte> all = m.flat();
        std::vector<char> out(all.size());
        std::memcpy(out.data(), all.data(), all.size());
        return out;
    };
    const auto plan = [](const char* drive, std::uint32_t dos_type, std::uint32_t block_size,
                         std::uint32_t cylinders, const char* volume) {
        rdb::PartitionPlan p;
        p.drive = drive;
        p.dos_type = dos_type;
        p.block_size = block_size;
        p.cylinders = cylinders;
        p.volume = volume;
        return p;
    };
    struct {
        const char* name;
        rdb::Geometry geometry;
        std::vector<rdb::PartitionPlan> parts;
    } const disks[] = {
        {"two",
         {1, 2, 0, 0},
         {plan("DH0", rdb::dos_type_dos | 1, 512, 4, "Work"), plan("DH1", rdb::dos_type_dos | 7, 1024, 4, "Big")}},
        {"at-15", {1, 4, 15, 1}, {plan("DH0", rdb::dos_type_dos | 3, 512, 2, "Late")}},
        {"other",
         {1, 2, 0, 0},
         {plan("DH0", 0x50465303u, 512, 4, "P"), plan("DH1", rdb::dos_type_dos, 512, 4, "Work")}},
    };
    bool ok = true;
    std::string why;
    for (const auto& d : disks) {
        rdb::Made m;
        if (!rdb::make_rdb(d.geometry, d.parts, m, why)) {
            std::cerr << d.name << ": " << why << '\n';
            return false;
        }
        ok = put(dir, "rdb_read", d.name, flat(m)) && ok;
        // The same with one more byte: the fuzz target then seals its blocks.
        std::vector<char> odd = flat(m);
        odd.push_back(0);
        ok = put(dir, "rdb_read", std::string(d.name) + "-odd", odd) && ok;
    }
    rdb::Made single;
    if (!rdb::make_single(12, plan("", rdb::dos_type_dos | 2, 512, 0, "One"), single, why)) {
        std::cerr << "single: " << why << '\n';
        return false;
    }
    ok = put(dir, "rdb_read", "single", flat(single)) && ok;

    // Files in partitions of two block sizes, for the volume's reads and writes.
    rdb::Made files;
    if (!rdb::make_rdb({1, 8, 0, 0},
                       {plan("DH0", rdb::dos_type_dos | 3, 512, 40, "Work"),
                        plan("DH1", rdb::dos_type_dos | 7, 1024, 40, "Long")},
                       files, why)) {
        std::cerr << "files: " << why << '\n';
        return false;
    }
    rdb::Disk disk;
    if (!rdb::read_disk(files.reader(), files.size(), disk, why)) {
        std::cerr << "files: " << why << '\n';
        return false;
    }
    for (const rdb::Partition& p : disk.partitions) {
        adf::VolumeMaker v(files, p.offset, p.blocks(), p.block_size, p.dos_type & 0xFF, adf::date_of(1766448000),
                           p.drive == "DH0" ? "Work" : "Long");
        std::vector<std::byte> data(3000);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::byte>(i * 7);
        if (!v.file("", "PHIL_03", std::span(data).first(2048), why) || !v.folder("Kaldorim", why) ||
            !v.folder("Kaldorim/DATA", why) || !v.file("Kaldorim/DATA", "PHIL_10", data, why) || !v.finish(why)) {
            std::cerr << "files: " << why << '\n';
            return false;
        }
    }
    ok = put(dir, "rdb_read", "files", flat(files)) && ok;
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <corpus folder>\n";
        return 2;
    }
    const fs::path dir = argv[1];

    struct {
        const char* name;
        DosFiles files;
    } const seeds[] = {{"zero", DosFiles{}}, {"mixed", mixed(false)}, {"plain", mixed(true)}};

    bool ok = true;
    for (const auto& seed : seeds) {
        std::vector<char> dos;
        append(dos, seed.files.players);
        append(dos, seed.files.fame);
        ok = put(dir, "dos_to_amiga", seed.name, dos) && ok;
        ok = put(dir, "round_trip", seed.name, dos) && ok;

        player_info block{};
        dos_to_amiga(seed.files.players, seed.files.fame, block);
        std::vector<char> amiga;
        append(amiga, block);
        ok = put(dir, "amiga_to_dos", seed.name, amiga) && ok;
        ok = put(dir, "report", seed.name, amiga) && ok;

        std::vector<char> odd;
        append(odd, odd_block(block));
        ok = put(dir, "amiga_to_dos", std::string(seed.name) + "-odd", odd) && ok;
        ok = put(dir, "report", std::string(seed.name) + "-odd", odd) && ok;
    }
    ok = adf_seeds(dir) && ok;
    ok = rdb_seeds(dir) && ok;
    return ok ? 0 : 1;
}

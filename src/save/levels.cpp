#include "save/levels.h"

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "store/fileio.h"
#include "save/records.h"
#include "save/report.h"

namespace kaldoc {

namespace {

// Level index 0 is the file <prefix>10, index 110 the file <prefix>7E.
std::string level_file(const std::string& prefix, std::size_t index)
{
    const std::array<char, 2> suffix = level_suffix(index);
    std::string name = prefix;
    name.append(suffix.data(), suffix.size());
    return name;
}

// Where the list lies inside PHIL_02.
static_assert(offset >= 0);
constexpr auto list_at = static_cast<std::uint64_t>(offset);

} // namespace

void expect_level_files(const KeepLocks& keep, const std::string& anamed)
{
    for (std::size_t i = 0; i < level_count; ++i)
        keep.expect(level_file(anamed, i));
}

bool adl(const std::string& anamel, const std::string& anamed, const std::string& dnamel,
         const std::string& dnamed, const Options& options)
{
    const KeepLocks run;
    return adl(run, anamel, anamed, dnamel, dnamed, options);
}

bool adl(const KeepLocks& run, const std::string& anamel, const std::string& anamed, const std::string& dnamel,
         const std::string& dnamed, const Options& options)
{
    Replacement step(run, options);
    step.uses(anamel, false, Replacement::Images::amiga);
    step.uses(dnamel, true, Replacement::Images::dos);
    step.uses(dnamed, true, Replacement::Images::dos);
    for (std::size_t i = 0; i < level_count; ++i)
        step.uses(level_file(anamed, i), false, Replacement::Images::amiga);
    LevelList list{};
    bool ok = step.read_record(anamel, list, list_at);

    if (!ok)
        return false; // without PHIL_02 this is no save folder: 111 more lines would say nothing new

    // Every level is read straight into its place in the DOS file; only the
    // first 1536 bytes of an Amiga level file are level data. Each missing
    // or short one is told.
    std::vector<dos_level> levels(level_count);
    for (std::size_t i = 0; i < level_count; ++i)
        ok = step.read_record(level_file(anamed, i), levels[i]) && ok;
    if (!ok)
        return false;

    return step.add_record(dnamel, list) && step.add(dnamed, std::as_bytes(std::span{levels})) &&
           commit_told(step, options);
}

bool dal(const std::string& anamel, const std::string& anamed, const std::string& dnamel,
         const std::string& dnamed, const Options& options)
{
    const KeepLocks run;
    return dal(run, anamel, anamed, dnamel, dnamed, options);
}

bool dal(const KeepLocks& run, const std::string& anamel, const std::string& anamed, const std::string& dnamel,
         const std::string& dnamed, const Options& options)
{
    Replacement step(run, options);
    step.uses(dnamel, false, Replacement::Images::dos);
    step.uses(dnamed, false, Replacement::Images::dos);
    step.uses(anamel, true, Replacement::Images::amiga);
    for (std::size_t i = 0; i < level_count; ++i)
        step.uses(level_file(anamed, i), true, Replacement::Images::amiga);
    LevelList list{};
    // A longer DOS levels file is accepted; what follows the 111 levels is
    // not a level.
    std::vector<dos_level> levels(level_count);
    const bool have_list = step.read_record(dnamel, list);
    const bool have_levels = step.read(dnamed, std::as_writable_bytes(std::span{levels}));
    // PHIL_02 is patched, not made: it must be there, reaching past the list,
    // and is checked with the other inputs so that each fault is told.
    LevelList old{};
    const bool have_phil02 = step.read_record(anamel, old, list_at);
    if (!have_phil02 && !present_file(anamel)) {
        // Not in the folder; in an image, read_prefix() finds nothing.
        std::size_t got = 0;
        if (step.read_prefix(anamel, std::as_writable_bytes(std::span{&old, 1}), got) && got == 0)
            error(anamel, "is the game's own file, which holds much more than the level list: copy it from the "
                          "game first");
    }
    if (!have_list || !have_levels || !have_phil02)
        return false;

    // The DOS edition has nothing for an Amiga level file's tail: an
    // existing file keeps its own, a new one gets zeros.
    for (std::size_t i = 0; i < level_count; ++i) {
        amiga_level level{};
        std::size_t got = 0;
        const std::string name = level_file(anamed, i);
        if (!step.read_prefix(name, std::as_writable_bytes(std::span{&level, 1}), got))
            return false;
        level.actual_level = levels[i];
        if (!step.add_record(name, level))
            return false;
    }
    // PHIL_02 holds far more than the list, and all of it must survive: the
    // list bytes are patched on the way through a copy.
    return step.add_patched(anamel, list_at, std::as_bytes(std::span{&list, 1})) &&
           commit_told(step, options);
}

} // namespace kaldoc

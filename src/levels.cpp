#include "levels.h"

#include <cstring>
#include <span>
#include <vector>

#include "fileio.h"
#include "records.h"

namespace kaldoc {

namespace {

// Level index 0 is the file <prefix>10, index 110 the file <prefix>7E.
std::string level_file(const std::string& prefix, std::size_t index)
{
    constexpr char digits[] = "0123456789ABCDEF";
    const std::size_t n = index + 16;
    std::string name = prefix;
    name += digits[(n >> 4) & 0xF];
    name += digits[n & 0xF];
    return name;
}

// The list lies at ofs inside PHIL_02; a negative position names no byte.
bool check_position(const std::string& anamel, std::int32_t ofs)
{
    if (ofs >= 0)
        return true;
    error(anamel, "level list position " + std::to_string(ofs) + " is negative");
    return false;
}

std::uint64_t list_end(std::int32_t ofs)
{
    return static_cast<std::uint64_t>(ofs) + sizeof(LevelList);
}

} // namespace

bool adl(const std::string& anamel, const std::string& anamed, const std::string& dnamel,
         const std::string& dnamed, std::int32_t ofs, const Options& /*options*/)
{
    if (!check_position(anamel, ofs))
        return false;
    LevelList list{};
    if (!read_record(anamel, list, static_cast<std::uint64_t>(ofs)))
        return false;

    // Every level is read straight into its place in the DOS file; only the
    // first 1536 bytes of an Amiga level file are level data.
    std::vector<dos_level> levels(level_count);
    for (std::size_t i = 0; i < level_count; ++i)
        if (!read_record(level_file(anamed, i), levels[i]))
            return false;

    Replacement out;
    return out.add_record(dnamel, list) && out.add(dnamed, std::as_bytes(std::span{levels})) && out.commit();
}

bool dal(const std::string& anamel, const std::string& anamed, const std::string& dnamel,
         const std::string& dnamed, std::int32_t ofs, const Options& /*options*/)
{
    if (!check_position(anamel, ofs))
        return false;
    LevelList list{};
    if (!read_record(dnamel, list))
        return false;

    // PHIL_02 holds far more than the list, and all of it must survive.
    std::string phil02;
    std::vector<std::byte> amiga;
    if (!lookup(anamel, phil02) || !read_all(phil02, amiga, list_end(ofs)))
        return false;

    // A longer DOS levels file is accepted; what follows the 111 levels is
    // not a level.
    std::vector<dos_level> levels(level_count);
    if (!read_exact(dnamed, std::as_writable_bytes(std::span{levels})))
        return false;

    std::memcpy(amiga.data() + ofs, &list, sizeof list);

    // The DOS edition has nothing for the unused tail: it is written as zeros.
    Replacement out;
    amiga_level level{};
    for (std::size_t i = 0; i < level_count; ++i) {
        level.actual_level = levels[i];
        if (!out.add_record(level_file(anamed, i), level))
            return false;
    }
    // Last, because the file layer never reads the last target back, and
    // this one is the largest.
    return out.add(phil02, amiga) && out.commit();
}

} // namespace kaldoc

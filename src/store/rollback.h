// Changing byte ranges of a disk image in place, all or nothing across a
// crash. The old bytes of every range go first to a rollback journal beside
// the image, synced; then the new bytes are written in place and synced;
// then the journal goes. A later run that finds a journal puts the old bytes
// back before it uses the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "sys/os.h"
#include "sys/byte_order.h"

namespace kaldoc::detail {

// New bytes for the image at `offset`.
struct Patch {
    std::uint64_t offset = 0;
    std::span<const std::byte> bytes;
};

// The journal's layout: this header; then for each range, in ascending
// order and none overlapping another, a RollbackRange and the range's old
// bytes; then a quad_word, the checksum of everything before it.
struct RollbackHeader {
    char magic[16];
    quad_word device; // the image it belongs to, as os::file_id() gives it
    quad_word inode;
    quad_word size;   // the image's size, which writing in place keeps
    quad_word ranges; // how many follow
    quad_word bytes;  // the old bytes of all of them together
};

struct RollbackRange {
    quad_word offset;
    quad_word length;
};

static_assert(sizeof(RollbackHeader) == 56 && offsetof(RollbackHeader, device) == 16 &&
              offsetof(RollbackHeader, size) == 32 && offsetof(RollbackHeader, bytes) == 48);
static_assert(sizeof(RollbackRange) == 16 && offsetof(RollbackRange, length) == 8);
static_assert(std::is_trivially_copyable_v<RollbackHeader> && std::is_trivially_copyable_v<RollbackRange>);

inline constexpr std::string_view rollback_magic = "kaldoc rollback\n";
static_assert(rollback_magic.size() == sizeof(RollbackHeader::magic));

// What one journal may hold. A step changes a few hundred files' blocks at
// most; anything larger is not ours, and is refused unread.
inline constexpr std::uint64_t max_rollback_bytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t max_rollback_ranges = std::uint64_t{1} << 20;
inline constexpr std::uint64_t max_rollback_file =
    sizeof(RollbackHeader) + max_rollback_ranges * sizeof(RollbackRange) + max_rollback_bytes + sizeof(quad_word);

// The journal's checksum (64-bit FNV-1a), continued from `state`.
inline constexpr std::uint64_t rollback_seed = 0xCBF29CE484222325u;
std::uint64_t rollback_checksum(std::span<const std::byte> data, std::uint64_t state = rollback_seed);

// The journal's path beside the image: ".NAME.kaldoc-rollback".
std::string rollback_journal(std::string_view image);

// Writes every patch into `file`, the image at `image` opened for reading
// and writing, all or nothing: true once the new bytes are in place and
// synced and the journal is gone. False after an error line: the image then
// holds its old bytes, or a journal is left that puts them back. Patches
// may come in any order; they must lie inside the image and not overlap.
bool write_in_place(const std::string& image, os::Handle file, std::span<const Patch> patches);

enum class Rollback {
    none,      // no journal
    put_back,  // the old bytes are back, the journal gone (one line said so)
    pending,   // dry run: a sound journal waits (one line on standard output)
    discarded, // a torn journal: nothing was written in place; removed
    refused,   // not a journal of this image: left as it is, the image untouched
    failed,    // an error line; the journal stays for a later run
};

// Looks for the image's journal and deals with it; refused and failed are
// status 1 for the caller. With `dry_run` nothing changes: pending and
// discarded say what a run would do. The lines about the image name it
// `shown` (as the user did, before links were followed).
Rollback recover(const std::string& image, bool dry_run, const std::string& shown);
inline Rollback recover(const std::string& image, bool dry_run)
{
    return recover(image, dry_run, image);
}

} // namespace kaldoc::detail

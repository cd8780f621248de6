// The commit journal: a list of idempotent operations, each done only while
// its first name still exists: "rename A B" and "remove A". Completing a
// journal twice is the same as once. Every name is a bare name in the
// journal's own folder; each operation carries what identifies the file it
// acts on, so that only the very file the step made is touched. A step that
// spans folders leaves one journal in each, all with one token, each naming
// the others by their full paths: the lead is written first and removed
// first, so that the lead beside a missing one means no rename was done.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kaldoc::detail {

// The journal's name in the folder it belongs to.
constexpr std::string_view journal_name = ".kaldoc-commit";

// A step names a few hundred files at most; a larger journal is none of ours.
constexpr std::size_t journal_limit = std::size_t{256} * 1024;

struct JournalOp {
    bool rename = false;
    std::string from;
    std::string to;
    std::string id; // what identifies `from`: os::file_identity()
};

struct Journal {
    std::string token;                // the same in every folder of one step
    bool lead = false;                // written first and removed first of a step's journals
    std::vector<std::string> folders; // the step's other folders, full paths
    std::vector<JournalOp> ops;
};

std::string encode_journal(const Journal& journal);

// False for anything encode_journal() would not have written.
bool decode_journal(std::string_view text, Journal& journal);

// A journal found in a folder may come from anywhere (a save set someone
// shared): it may only rename this program's own temporary files over the
// name they were made for or its numbered backup name, and remove its own
// temporary files or names in its own folder, never reach anything else.
bool safe(const JournalOp& op);

struct Folder;

// The journal of a folder the step holds, as a file in it. Each reports
// its own errors.
// Reads and checks it whole: the record a regular file of this user's, at
// most journal_limit bytes, every operation on a file this program's own
// step there made.
bool read_journal(const Folder& f, Journal& journal);
// Carries out its operations, then removes it.
bool complete_journal(Folder& f, const Journal& journal);
// Writes it whole and durable (a temporary file synced, renamed, the folder
// synced) before anything it lists happens.
bool write_journal(Folder& f, const Journal& journal);

} // namespace kaldoc::detail

// The commit journal: a list of idempotent operations, each done only while
// its first path still exists: "rename A B" and "remove A". Completing a
// journal twice is the same as once. Paths without a separator are names in
// the journal's folder; others are whole paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kaldoc::detail {

// The journal's name in the folder it belongs to.
constexpr std::string_view journal_name = ".kaldoc-commit";

struct JournalOp {
    bool rename = false;
    std::string from;
    std::string to;
};

std::string encode_journal(const std::vector<JournalOp>& ops);

// False for anything encode_journal() would not have written.
bool decode_journal(std::string_view text, std::vector<JournalOp>& ops);

// A journal found in a folder may come from anywhere (a save set someone
// shared): it may only rename files of this program's own naming to names
// beside them, and remove names in its own folder or files of this
// program's own naming, never reach anything else.
bool safe(const JournalOp& op);

} // namespace kaldoc::detail

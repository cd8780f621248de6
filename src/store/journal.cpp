#include "store/journal.h"

#include <algorithm>
#include <cstddef>

#include "store/io_ops.h"
#include "sys/os.h"

namespace kaldoc::detail {

namespace {

constexpr std::string_view head = "kaldoc journal 2\n";

// One name, inside one folder.
bool bare(const std::string& p)
{
    return !p.empty() && p != "." && p != ".." && p.find('\0') == std::string::npos &&
           p.find_first_of("/\\") == std::string::npos && p.find_first_of(os::separators) == std::string::npos;
}

// The name a temporary file ".NAME.kaldoc-xxxxxx" was made for.
std::string made_for(const std::string& temp)
{
    constexpr std::size_t tail = std::string_view(".kaldoc-xxxxxx").size();
    return temp.substr(1, temp.size() - 1 - tail);
}

// NAME.~N~
bool backup_of(const std::string& name, const std::string& backup)
{
    const std::string start = name + ".~";
    if (!backup.starts_with(start) || !backup.ends_with("~") || backup.size() <= start.size() + 1)
        return false;
    return std::all_of(backup.begin() + static_cast<std::ptrdiff_t>(start.size()), backup.end() - 1,
                       [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::string encode_journal(const Journal& journal)
{
    std::string text(head);
    auto put = [&text](const std::string& s) { text += std::to_string(s.size()) + ":" + s; };
    text += "token ";
    put(journal.token);
    text += '\n';
    if (journal.lead)
        text += "lead\n";
    for (const std::string& folder : journal.folders) {
        text += "folder ";
        put(folder);
        text += '\n';
    }
    for (const JournalOp& op : journal.ops) {
        text += op.rename ? "rename " : "remove ";
        put(op.from);
        if (op.rename) {
            text += ' ';
            put(op.to);
        }
        text += ' ';
        put(op.id);
        text += '\n';
    }
    text += "end\n";
    return text;
}

namespace {

// The fields of a journal, one after the other.
struct Fields {
    std::string_view text;
    std::size_t at = 0;

    // "N:" and N bytes, not empty.
    bool get(std::string& out)
    {
        std::size_t n = 0;
        bool digits = false;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            n = n * 10 + static_cast<std::size_t>(text[at++] - '0');
            digits = true;
            if (n > 65536)
                return false;
        }
        if (!digits || at >= text.size() || text[at] != ':' || text.size() - at - 1 < n)
            return false;
        out.assign(text.substr(at + 1, n));
        at += 1 + n;
        return !out.empty();
    }
    bool word(std::string_view w)
    {
        if (!text.substr(at).starts_with(w))
            return false;
        at += w.size();
        return true;
    }
    bool space() { return at < text.size() && text[at++] == ' '; }
    bool line_end() { return at < text.size() && text[at++] == '\n'; }
};

} // namespace

bool decode_journal(std::string_view text, Journal& journal)
{
    Fields in{text};
    if (!in.word(head) || !in.word("token ") || !in.get(journal.token) || !in.line_end())
        return false;
    journal.lead = in.word("lead\n");
    while (in.word("folder ")) {
        std::string folder;
        if (!in.get(folder) || !in.line_end() || folder.find('\0') != std::string::npos)
            return false;
        journal.folders.push_back(std::move(folder));
    }
    for (;;) {
        if (text.substr(in.at) == "end\n")
            return true;
        JournalOp op;
        op.rename = in.word("rename ");
        if (!op.rename && !in.word("remove "))
            return false;
        if (!in.get(op.from) || (op.rename && (!in.space() || !in.get(op.to))))
            return false;
        if (!in.space() || !in.get(op.id) || !in.line_end())
            return false;
        journal.ops.push_back(std::move(op));
    }
}

bool safe(const JournalOp& op)
{
    if (!bare(op.from) || op.id.empty())
        return false;
    if (!op.rename)
        return true; // which file it may be, its identity tells
    if (!is_temp_name(op.from) || !bare(op.to))
        return false;
    const std::string name = made_for(op.from);
    return op.to == name || backup_of(name, op.to);
}

} // namespace kaldoc::detail

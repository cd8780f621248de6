/*
 * Turns commit operations into journal text and back, and judges each decoded operation by its
 * paths. Every path is stored behind its byte count, so spaces and line ends inside it need no
 * escaping. Decoding checks form only; whether an operation may be carried out is a separate
 * question for safe().
 */
#include "journal.h"

#include <cstddef>

#include "io_ops.h"
#include "os.h"

namespace kaldoc::detail {

std::string encode_journal(const std::vector<JournalOp>& ops)
{
    std::string text = "kaldoc journal 1\n";
    // The path "a b" becomes "3:a b".
    auto put = [&text](const std::string& s) { text += std::to_string(s.size()) + ":" + s; };
    for (const JournalOp& op : ops) {
        text += op.rename ? "rename " : "remove ";
        put(op.from);
        if (op.rename) {
            text += ' ';
            put(op.to);
        }
        text += '\n';
    }
    text += "end\n";
    return text;
}

bool decode_journal(std::string_view text, std::vector<JournalOp>& ops)
{
    constexpr std::string_view head = "kaldoc journal 1\n";
    if (!text.starts_with(head))
        return false;
    std::size_t at = head.size();
    auto get = [&](std::string& out) {
        std::size_t n = 0;
        bool digits = false;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            n = n * 10 + static_cast<std::size_t>(text[at++] - '0');
            digits = true;
            // Checked after each digit, so a long run of digits cannot overflow n.
            if (n > 65536)
                return false;
        }
        if (!digits || at >= text.size() || text[at] != ':' || text.size() - at - 1 < n)
            return false;
        out.assign(text.substr(at + 1, n));
        at += 1 + n;
        return !out.empty();
    };
    for (;;) {
        const std::string_view rest = text.substr(at);
        // The end mark must be all that remains, so a journal cut short or with bytes after it is
        // refused.
        if (rest == "end\n")
            return true;
        JournalOp op;
        if (rest.starts_with("rename "))
            op.rename = true;
        else if (!rest.starts_with("remove "))
            return false;
        // Both keywords are seven characters long with their space.
        at += 7;
        if (!get(op.from))
            return false;
        if (op.rename && (at >= text.size() || text[at++] != ' ' || !get(op.to)))
            return false;
        if (at >= text.size() || text[at++] != '\n')
            return false;
        // Operations are appended as they are parsed, so a false return can leave earlier ones in
        // `ops`.
        ops.push_back(std::move(op));
    }
}

bool safe(const JournalOp& op)
{
    auto bare = [](const std::string& p) {
        return !p.empty() && p != "." && p != ".." && p.find_first_of(os::separators) == std::string::npos;
    };
    auto ours = [](const std::string& p) { return is_temp_name(std::string_view(p).substr(name_start(p))); };
    if (!op.rename)
        return bare(op.from) || ours(op.from);
    // Prefixes are compared as text: two spellings of one folder do not match.
    return ours(op.from) && !op.to.empty() && dir_prefix(op.from) == dir_prefix(op.to) &&
           op.to.substr(name_start(op.to)) != "." && op.to.substr(name_start(op.to)) != "..";
}

} // namespace kaldoc::detail

// A folder's names, listed once and looked up exactly or ignoring case.
#include "store/listing.h"

#include <algorithm>

#include "store/io_ops.h"

namespace kaldoc::detail {

namespace {

char fold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Several names that match when case is ignored: an error that lists them.
std::string several(std::vector<std::string> matches)
{
    std::sort(matches.begin(), matches.end());
    std::string why = "several files match when case is ignored: ";
    for (std::size_t i = 0; i < matches.size(); ++i)
        why += (i == 0 ? "" : ", ") + matches[i];
    return why;
}

} // namespace

std::string folded(std::string_view name)
{
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(), fold);
    return out;
}

void Listing::want(const std::string& name)
{
    wanted_.insert(folded(name));
    longest_ = std::max(longest_, name.size());
}

bool Listing::keeps(std::string_view entry) const
{
    // Longer than any name wanted and its backups: nothing to fold.
    constexpr std::size_t backup_mark = 12; // ".~999999999~"
    if (is_temp_name(entry))
        return true;
    if (entry.size() > longest_ + backup_mark)
        return false;
    // Folded in one buffer, reused: a listing allocates nothing per entry.
    static thread_local std::string key;
    const auto wanted = [this](std::string_view name) {
        key.assign(name);
        std::transform(key.begin(), key.end(), key.begin(), fold);
        return wanted_.contains(key);
    };
    if (wanted(entry))
        return true;
    // NAME.~N~
    const std::size_t at = entry.rfind(".~");
    if (at == std::string_view::npos || at + 3 > entry.size() || entry.back() != '~')
        return false;
    const std::string_view digits = entry.substr(at + 2, entry.size() - at - 3);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           wanted(entry.substr(0, at));
}

void Listing::assign(std::vector<std::string> names)
{
    covered_ = wanted_;
    names_ = std::move(names);
    exact_.clear();
    folded_.clear();
    for (const std::string& n : names_) {
        exact_.insert(n);
        if (!is_temp_name(n)) // our own files are never what a name means
            folded_[folded(n)].push_back(n);
    }
}

void Listing::add(const std::string& name)
{
    if (!exact_.insert(name).second)
        return;
    names_.push_back(name);
    folded_[folded(name)].push_back(name);
}

bool Listing::find(const std::string& name, std::string& found, std::string& why) const
{
    found = name;
    if (exact_.contains(name))
        return true;
    const auto it = folded_.find(folded(name));
    if (it == folded_.end())
        return true;
    if (it->second.size() > 1) {
        why = several(it->second);
        return false;
    }
    found = it->second[0];
    return true;
}

} // namespace kaldoc::detail

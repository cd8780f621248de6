// A host folder's names, listed once and looked up exactly or ignoring
// case, for the step and for lookup().
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kaldoc::detail {

// ASCII letters in lower case.
std::string folded(std::string_view name);

// A folder's names, looked up exactly or ignoring case: one pass over the
// folder, then one lookup per name whatever its size.
class Listing {
public:
    // The names the listing is to answer for. A step keeps only the entries
    // one of them can need (the name in any case, its backups NAME.~N~, the
    // program's temporary files), so that a folder of any size costs only
    // what the step uses.
    void want(const std::string& name);
    [[nodiscard]] bool keeps(std::string_view entry) const;
    // True when the names assigned last were listed with `name` wanted.
    [[nodiscard]] bool covers(const std::string& name) const { return covered_.contains(folded(name)); }

    void assign(std::vector<std::string> names);
    // A name the step itself has just made.
    void add(const std::string& name);
    [[nodiscard]] const std::vector<std::string>& names() const { return names_; }
    [[nodiscard]] bool has(const std::string& name) const { return exact_.contains(name); }

    // The exact name wins; failing that the one entry that matches ignoring
    // case; `name` itself when none does.
    bool find(const std::string& name, std::string& found, std::string& why) const;

private:
    std::vector<std::string> names_;
    std::unordered_set<std::string> exact_;
    std::unordered_map<std::string, std::vector<std::string>> folded_;
    std::unordered_set<std::string> wanted_, covered_; // folded
    std::size_t longest_ = 0; // of the names wanted
};

} // namespace kaldoc::detail

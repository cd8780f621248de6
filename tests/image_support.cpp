/*
 * Finds the outside programs by name, runs them with their output captured, and gives tests an
 * in-memory device and a log search. An empty path from the lookup means a tool is missing, so a
 * test's setup checks for that before anything is run. The runners look tools up again and drop
 * the reason, relying on that earlier check.
 */
#include "image_support.h"

#include <algorithm>
#include <stdexcept>

#include "store/io_ops.h"

namespace kaldoc::test {

std::vector<std::string> find_tools(const std::vector<std::string>& names, std::string& why_not)
{
    std::vector<std::string> found;
    for (const std::string& name : names) {
        found.push_back(find_tool(name, why_not));
        // One missing tool discards the paths already found, so callers need only test for an
        // empty result.
        if (found.back().empty())
            return {};
    }
    return found;
}

bool have_fat_tools(std::string& why_not)
{
    return !find_tools({"env", "mkfs.fat", "fsck.fat", "mcopy", "mmd", "mdir"}, why_not).empty();
}

int run_fat_tool(const std::string& name, const std::vector<std::string>& args, std::string& output)
{
    std::string why_not;
    // env takes the leading assignment as a variable and the next argument as the program to run,
    // so this order matters.
    std::vector<std::string> all = {"MTOOLS_SKIP_CHECK=1", find_tool(name, why_not)};
    all.insert(all.end(), args.begin(), args.end());
    const ToolRun r = run_tool(find_tool("env", why_not), all);
    output = r.out + r.err;
    return r.status;
}

void must_run_fat_tool(const std::string& name, const std::vector<std::string>& args)
{
    std::string out;
    // A fatal assertion leaves only this helper; the calling test carries on unless it checks for
    // the failure itself.
    ASSERT_EQ(run_fat_tool(name, args, out), 0) << name << "\n" << out;
}

void UnadfTest::SetUp()
{
    std::string why;
    const std::vector<std::string> found = find_tools({"unadf", "timeout"}, why);
    if (found.empty())
        GTEST_SKIP() << why;
    unadf_ = found[0];
    timeout_ = found[1];
}

ToolRun UnadfTest::unadf(const std::vector<std::string>& args) const
{
    std::vector<std::string> all = {"20", unadf_};
    all.insert(all.end(), args.begin(), args.end());
    return run_tool(timeout_, all);
}

bool MemoryDevice::read(std::uint64_t offset, std::span<std::byte> out, std::string& why)
{
    // Testing the offset first keeps the subtraction from wrapping. With 512 bytes, 4 at offset
    // 510 fail since only 2 remain, while an empty read at 512 passes.
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
        why = "past the end";
        return false;
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
}

Bytes contents(Volume& v, const std::string& folder, const std::string& name)
{
    VolumeFile f;
    bool found = false;
    std::string why;
    EXPECT_TRUE(v.find(folder, name, f, found, why)) << why;
    EXPECT_TRUE(found) << folder << "/" << name;
    Bytes b(static_cast<std::size_t>(f.size));
    EXPECT_TRUE(v.read(f, 0, b, why)) << why;
    return b;
}

unsigned nth_image_write(const std::vector<std::string>& log, const std::string& image, std::size_t k)
{
    const std::string name = image.substr(detail::name_start(image));
    // k counts from 0 and drops only on a matching write, as && stops earlier otherwise. With
    // matches at indexes 2 and 5, k = 1 returns 6, a position among all logged operations.
    for (std::size_t i = 0; i < log.size(); ++i)
        if (log[i].starts_with("write ") && log[i].substr(detail::name_start(log[i])) == name && k-- == 0)
            return static_cast<unsigned>(i + 1);
    throw std::runtime_error("no such write");
}

} // namespace kaldoc::test

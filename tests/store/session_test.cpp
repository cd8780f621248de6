// What one run holds ends with it: runs one after another in one process
// each keep their own backups, and a step outside any run holds nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/fileio.h"
#include "save/records.h"
#include "support.h"

namespace kaldoc {
namespace {

using test::TempDir;

TEST(Session, EachRunInAProcessKeepsItsOwnBackups)
{
    TempDir amiga, dos;
    test::write_file(dos.file("PLAYER.LST"), test::pattern(sizeof(PlayerList), 1));
    for (unsigned run = 1; run <= 3; ++run) {
        test::write_file(amiga.file("PHIL_03"), test::pattern(sizeof(player_info), 10 + run));
        const test::InProcess o = test::run_in_process({"kaldoc", "-b", "ad", amiga.str(), dos.str()});
        ASSERT_EQ(o.status, 0) << run << ": " << o.err;
        EXPECT_TRUE(test::snapshot(dos.path()).contains("PLAYER.LST.~" + std::to_string(run) + "~"))
            << "run " << run << " kept no backup of its own";
    }
}

// The steps given one run share it: a file backed up once is not backed up
// again until the run ends.
TEST(Session, TheStepsOfOneRunShareItsBackups)
{
    TempDir dir;
    test::write_file(dir.file("a"), test::pattern(10, 1));
    Options backup;
    backup.backup = true;
    const auto step = [&](const KeepLocks* run, unsigned seed) {
        std::optional<Replacement> r;
        if (run != nullptr)
            r.emplace(*run, backup);
        else
            r.emplace(backup);
        ASSERT_TRUE(r->add(dir.file("a"), test::pattern(10, seed)));
        ASSERT_TRUE(r->commit());
    };
    {
        const KeepLocks run;
        step(&run, 2);
        step(&run, 3);
        step(&run, 4);
    }
    const auto files = test::snapshot(dir.path());
    EXPECT_TRUE(files.contains("a.~1~"));
    EXPECT_FALSE(files.contains("a.~2~")) << "backed up twice in one run";
    step(nullptr, 5);
    EXPECT_TRUE(test::snapshot(dir.path()).contains("a.~2~")) << "a step after the run found its backups";
}

} // namespace
} // namespace kaldoc

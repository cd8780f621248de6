#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "journal.h"

namespace kaldoc::detail {
namespace {

// Names may hold anything a field's separators are made of: spaces,
// newlines, colons, digits, the words of the record itself.
TEST(Journal, DecodesWhatItEncoded)
{
    const std::vector<std::vector<JournalOp>> cases = {
        {},
        {{true, ".PLAYER.LST.kaldoc-abc123", "PLAYER.LST"}, {false, ".PLAYER.LST.kaldoc-x0y1z2", {}}},
        {{true, "a b", "c\nd"}, {false, "12:34", {}}, {true, "rename 1:a", "end\n"}},
        {{false, std::string(300, 'n'), {}}, {false, "dir/.SAVE.kaldoc-zzzzzz", {}}},
    };
    for (const auto& ops : cases) {
        const std::string text = encode_journal(ops);
        std::vector<JournalOp> back;
        ASSERT_TRUE(decode_journal(text, back)) << text;
        ASSERT_EQ(back.size(), ops.size()) << text;
        for (std::size_t i = 0; i < ops.size(); ++i) {
            EXPECT_EQ(back[i].rename, ops[i].rename) << text;
            EXPECT_EQ(back[i].from, ops[i].from) << text;
            EXPECT_EQ(back[i].to, ops[i].to) << text;
        }
    }
}

TEST(Journal, RefusesWhatItWouldNotHaveWritten)
{
    const std::string head = "kaldoc journal 1\n";
    const std::string bodies[] = {
        "",                      // no end
        "end",                   // end without its newline
        "end\nmore\n",           // something after the end
        "move 1:a\nend\n",       // an operation it has not
        "remove 0:\nend\n",      // an empty name
        "remove :a\nend\n",      // no length
        "remove 1a\nend\n",      // no colon after the length
        "remove 9:abc\nend\n",   // a name longer than the rest
        "remove 65537:" + std::string(65537, 'a') + "\nend\n", // a name no journal has
        "remove 1:ab\nend\n",    // more after the name than a newline
        "remove 1:a",            // cut off after a name
        "rename 1:a\nend\n",     // a rename with nowhere to go
        "rename 1:a1:b\nend\n",  // no space between the two
        "rename 1:a 0:\nend\n",  // an empty target
    };
    for (const std::string& body : bodies) {
        std::vector<JournalOp> ops;
        EXPECT_FALSE(decode_journal(head + body, ops)) << body.substr(0, 40);
    }
    std::vector<JournalOp> ops;
    EXPECT_FALSE(decode_journal("kaldoc journal 2\nend\n", ops));
    EXPECT_FALSE(decode_journal("", ops));
}

// A journal from elsewhere may only finish what this program starts: its
// own temporary files renamed beside themselves, names in its folder or its
// own files removed.
TEST(Journal, SafeOnlyForTheProgramsOwnFiles)
{
    const std::string temp = ".PLAYER.LST.kaldoc-abc123";
    struct Case {
        JournalOp op;
        bool safe = false;
    } const cases[] = {
        {{false, "PLAYER.LST", {}}, true},
        {{false, "dir/" + temp, {}}, true},
        {{false, "dir/PLAYER.LST", {}}, false},
        {{false, ".", {}}, false},
        {{false, "..", {}}, false},
        {{false, "", {}}, false},
        {{true, temp, "PLAYER.LST"}, true},
        {{true, "dir/" + temp, "dir/PLAYER.LST"}, true},
        {{true, "dir/" + temp, "other/PLAYER.LST"}, false},
        {{true, temp, "dir/PLAYER.LST"}, false},
        {{true, "HALLFAME.LST", temp}, false},
        {{true, ".PLAYER.LST.kaldoc-abc12", "PLAYER.LST"}, false},
        {{true, ".PLAYER.LST.kaldoc-ABC123", "PLAYER.LST"}, false},
        {{true, temp, "."}, false},
        {{true, temp, ".."}, false},
        {{true, "dir/" + temp, "dir/.."}, false},
        {{true, temp, ""}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(safe(c.op), c.safe) << (c.op.rename ? "rename " : "remove ") << c.op.from << " " << c.op.to;
}

} // namespace
} // namespace kaldoc::detail

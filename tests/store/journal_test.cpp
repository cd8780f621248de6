#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "store/journal.h"

namespace kaldoc::detail {
namespace {

// Names may hold anything a field's separators are made of: spaces,
// newlines, colons, digits, the words of the record itself.
TEST(Journal, DecodesWhatItEncoded)
{
    const std::vector<Journal> cases = {
        {"t", false, {}, {}},
        {"0123abcd", false, {}, {{true, ".PLAYER.LST.kaldoc-abc123", "PLAYER.LST", "1:2:3"},
                                 {false, ".PLAYER.LST.kaldoc-x0y1z2", {}, "1:3:0"}}},
        {"k", true, {"/a b/c", "/d\nfolder 1:e"}, {{true, "a b", "c\nd", "1"}, {false, "12:34", {}, "2"},
                                                  {true, "rename 1:a", "end\n", "3"}}},
        {"k", false, {"C:\\x"}, {{false, std::string(300, 'n'), {}, "9:9:9"}}},
    };
    for (const Journal& j : cases) {
        const std::string text = encode_journal(j);
        Journal back;
        ASSERT_TRUE(decode_journal(text, back)) << text;
        EXPECT_EQ(back.token, j.token) << text;
        EXPECT_EQ(back.lead, j.lead) << text;
        EXPECT_EQ(back.folders, j.folders) << text;
        ASSERT_EQ(back.ops.size(), j.ops.size()) << text;
        for (std::size_t i = 0; i < j.ops.size(); ++i) {
            EXPECT_EQ(back.ops[i].rename, j.ops[i].rename) << text;
            EXPECT_EQ(back.ops[i].from, j.ops[i].from) << text;
            EXPECT_EQ(back.ops[i].to, j.ops[i].to) << text;
            EXPECT_EQ(back.ops[i].id, j.ops[i].id) << text;
        }
    }
}

TEST(Journal, RefusesWhatItWouldNotHaveWritten)
{
    const std::string head = "kaldoc journal 2\ntoken 1:t\n";
    const std::string bodies[] = {
        "",                           // no end
        "end",                        // end without its newline
        "end\nmore\n",                // something after the end
        "move 1:a 1:i\nend\n",        // an operation it has not
        "remove 0: 1:i\nend\n",       // an empty name
        "remove :a 1:i\nend\n",       // no length
        "remove 1a 1:i\nend\n",       // no colon after the length
        "remove 9:abc 1:i\nend\n",    // a name longer than the rest
        "remove 65537:" + std::string(65537, 'a') + " 1:i\nend\n", // a name no journal has
        "remove 1:ab 1:i\nend\n",     // more after the name than a space
        "remove 1:a",                 // cut off after a name
        "remove 1:a\nend\n",          // no identity
        "remove 1:a 0:\nend\n",       // an empty identity
        "remove 1:a 1:ij\nend\n",     // more after the identity than a newline
        "rename 1:a 1:i\nend\n",      // a rename with nowhere to go (the identity taken for it)
        "rename 1:a1:b 1:i\nend\n",   // no space between the two
        "rename 1:a 0: 1:i\nend\n",   // an empty target
        "remove 1:a 1:i\nfolder 2:/x\nend\n", // the other folders before the operations only
        "folder 1:\nend\n",           // an empty folder
    };
    for (const std::string& body : bodies) {
        Journal j;
        EXPECT_FALSE(decode_journal(head + body, j)) << body.substr(0, 40);
    }
    for (const char* text : {"kaldoc journal 1\nend\n", "kaldoc journal 1\nremove 1:a\nend\n",
                             "kaldoc journal 2\nend\n", "kaldoc journal 2\ntoken 0:\nend\n", ""}) {
        Journal j;
        EXPECT_FALSE(decode_journal(text, j)) << text;
    }
    Journal j; // the lead mark comes before the folders
    EXPECT_FALSE(decode_journal("kaldoc journal 2\ntoken 1:t\nfolder 2:/x\nlead\nend\n", j));
}

// A journal from elsewhere may only finish what this program starts: its
// own temporary files renamed over the name they were made for or its
// backup name, names of its own folder removed; which file each may be, the
// identity tells.
TEST(Journal, SafeOnlyForTheProgramsOwnFiles)
{
    const std::string temp = ".PLAYER.LST.kaldoc-abc123";
    const std::string id = "1:2:3";
    struct Case {
        JournalOp op;
        bool safe = false;
    } const cases[] = {
        {{false, "PLAYER.LST", {}, id}, true},
        {{false, temp, {}, id}, true},
        {{false, temp, {}, {}}, false},
        {{false, "dir/" + temp, {}, id}, false},
        {{false, "dir\\" + temp, {}, id}, false},
        {{false, "/abs/" + temp, {}, id}, false},
        {{false, "../" + temp, {}, id}, false},
        {{false, std::string("victim\0/", 8) + temp, {}, id}, false},
        {{false, std::string("GAME.EXE\0", 9), {}, id}, false},
        {{false, ".", {}, id}, false},
        {{false, "..", {}, id}, false},
        {{false, "", {}, id}, false},
        {{true, temp, "PLAYER.LST", id}, true},
        {{true, temp, "PLAYER.LST.~1~", id}, true},
        {{true, temp, "PLAYER.LST.~12~", id}, true},
        {{true, temp, "PLAYER.LST.~~", id}, false},
        {{true, temp, "PLAYER.LST.~x~", id}, false},
        {{true, temp, "HALLFAME.LST", id}, false},
        {{true, temp, "PLAYER.LS", id}, false},
        {{true, temp, "PLAYER.LST", {}}, false},
        {{true, ".GAME.EXE.kaldoc-abc123", "GAME.EXE", id}, true}, // its identity decides
        {{true, "dir/" + temp, "dir/PLAYER.LST", id}, false},
        {{true, temp, "dir/PLAYER.LST", id}, false},
        {{true, "HALLFAME.LST", temp, id}, false},
        {{true, ".PLAYER.LST.kaldoc-abc12", "PLAYER.LST", id}, false},
        {{true, ".PLAYER.LST.kaldoc-ABC123", "PLAYER.LST", id}, false},
        {{true, temp, ".", id}, false},
        {{true, temp, "..", id}, false},
        {{true, temp, "", id}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(safe(c.op), c.safe) << (c.op.rename ? "rename " : "remove ") << c.op.from << " " << c.op.to;
}

} // namespace
} // namespace kaldoc::detail

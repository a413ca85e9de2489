// Who may change a path, read from its access list in SDDL text, and the
// protected list that leaves that to the owner, SYSTEM and Administrators.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "permissions.h"

namespace {

using Writers = std::vector<std::string>;

TEST(Permissions, WhoBesidesTheOwnerMayChangeIt) {
    const std::string me = "S-1-5-21-1-2-3-1001";
    // Writers are expected as full SIDs even where the SDDL uses an alias: the AU entry with mask
    // 0x1301bf comes back as S-1-5-11. Entries flagged IO apply to children only and name no
    // writer here, and 0x1200a9 is plain read and execute. NO_ACCESS_CONTROL stands for a null
    // list, which Windows treats as full access for everyone, hence S-1-1-0.
    const struct {
        const char *what;
        std::string sddl;
        Writers writers;
    } cases[] = {
        {"a protected Home",
         "O:" + me + "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + me + ")(A;OICI;0x1200a9;;;BU)",
         {}},
        {"a folder under a drive's root",
         "O:" + me + "D:AI(A;ID;FA;;;" + me +
             ")(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)"
             "(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)",
         {"S-1-5-11"}},
        {"creating folders only", "O:BAD:(A;;0x100004;;;BU)(A;OICI;FA;;;BA)", {"S-1-5-32-545"}},
        {"write passed on to children only", "O:BAD:(A;OICIIO;GA;;;CO)(A;CIIO;DC;;;AU)", {}},
        {"generic write", "O:BAD:(A;;GW;;;WD)", {"S-1-1-0"}},
        {"delete", "O:BAD:(A;;SD;;;IU)", {"S-1-5-4"}},
        {"the access list", "O:BAD:(A;;0x40000;;;BU)", {"S-1-5-32-545"}},
        {"read and execute", "O:BAD:(A;;FRFX;;;WD)(A;;0x1200a9;;;AU)", {}},
        {"TrustedInstaller", "O:SYD:(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)", {}},
        {"no access list at all", "O:BAD:NO_ACCESS_CONTROL", {"S-1-1-0"}},
        {"wine's, from a file others may write",
         "O:" + me + "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + me + ")(A;OICI;0x1301ff;;;WD)",
         {"S-1-1-0"}},
        {"a group part too", "O:BAG:SYD:(A;;FA;;;BU)S:(AU;SAFA;FA;;;WD)", {"S-1-5-32-545"}},
    };
    for (const auto &c : cases) {
        Writers writers;
        ASSERT_TRUE(kiv_tools::foreign_writers(c.sddl, writers)) << c.what;
        EXPECT_EQ(writers, c.writers) << c.what;
    }
    Writers writers;
    // Each text breaks in its own way: an entry one field short, an unknown right ZZ, an unknown
    // section letter, and an entry without its closing parenthesis.
    for (const char *broken : {"D:(A;;FA;;WD)", "D:(A;;ZZ;;;WD)", "X:", "D:(A;;FA;;;WD"})
        EXPECT_FALSE(kiv_tools::foreign_writers(broken, writers)) << broken;
}

TEST(Permissions, TheProtectedListLeavesOthersReadAndExecute) {
    const std::string me = "S-1-5-21-1-2-3-1001";
    const std::string inherited = "O:" + me + "D:AI(D;OICI;FA;;;AN)(A;ID;FA;;;" + me +
                                  ")(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)"
                                  "(A;OICIIOID;SDGXGWGR;;;AU)";
    Writers cut;
    const std::string dacl = kiv_tools::protected_dacl(inherited, &cut);
    // The deny entry keeps its place in front, since Windows reads entries in order. The ID flags
    // go, because a protected list inherits nothing, and BA gets full access although the input
    // has no entry for it. Both AU entries are cut to 0x1200a9 but stay apart: one covers the path
    // itself, the other only its children.
    EXPECT_EQ(dacl, "D:PAI(D;OICI;FA;;;S-1-5-7)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + me +
                        ")(A;OICI;0x1200a9;;;S-1-5-32-545)(A;;0x1200a9;;;S-1-5-11)(A;OICIIO;0x1200a9;;;S-1-5-11)");
    // Two AU entries lost rights, yet the SID is listed once.
    EXPECT_EQ(cut, Writers{"S-1-5-11"});
    Writers writers;
    // The result holds no owner part, so the owner goes back in front before the list is read
    // again.
    ASSERT_TRUE(kiv_tools::foreign_writers("O:" + me + dacl, writers));
    EXPECT_EQ(writers, Writers{});
    EXPECT_EQ(kiv_tools::protected_dacl("O:BAD:NO_ACCESS_CONTROL", &cut),
              "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;S-1-1-0)");
    EXPECT_EQ(kiv_tools::well_known_name("AU"), "NT AUTHORITY\\Authenticated Users");
    EXPECT_EQ(kiv_tools::well_known_name("S-1-5-32-545"), "BUILTIN\\Users");
}

} // namespace

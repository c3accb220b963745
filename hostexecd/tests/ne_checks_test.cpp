// The code tables and their decoder, and the judging of the appliance's output.
#include <gtest/gtest.h>

#include <string>

#include "hostexecd/ne_checks.h"
#include "hostexecd/ne_msg.h"

namespace {

// Checks the pure functions of the node-exec code: turning a code into text, judging captured
// appliance output, and building the TELO command line. Each call works on plain strings and needs
// no appliance, board or earlier call, so the tests can run in any order. Most cases sit in tables
// of input and expected result, where 0 means accepted and each negative code names one reason for
// refusal.
TEST(NeString, DecodesEveryTableAndNamesWhatItCannot) {
    struct row {
        int kind, code;
        const char *text;
    };
    // Each kind has its own range and fallback text: kind 0 starts at 1, kind 1 runs from 0 to 5,
    // and kind 2 runs downwards from 0 to -41, so a positive 1 is unknown there. Kind 3 has no
    // table at all and gets a fourth text.
    for (const auto &r : {row{0, 1, "Request"}, row{0, 2, "Response"},
                          row{0, 0, "ne_string: Cannot Decode Type"},
                          row{0, 3, "ne_string: Cannot Decode Type"},
                          row{1, 0, "Unknown Command - 0"}, row{1, 4, "Do Health Check"},
                          row{1, 5, "Update Config"}, row{1, 6, "ne_string: Cannot Decode Command"},
                          row{1, 109545, "ne_string: Cannot Decode Command"},
                          row{2, 0, "Success"},
                          row{2, -41, "Internal error - invalid request parameters"},
                          row{2, -42, "ne_string: Cannot Decode Error"},
                          row{2, 1, "ne_string: Cannot Decode Error"},
                          row{3, 0, "ne_string: Cannot decode. Unknown code"}}) {
        EXPECT_STREQ(r.text, ne_string(r.kind, r.code)) << r.kind << " " << r.code;
    }
    for (int code = -41; code <= 0; ++code) {
        EXPECT_STRNE("Get Str: Unknown Code", ne_string(NE_STR_STATUS, code)) << code;
        // Strictly less, because size() leaves out the terminator, which must fit in NE_TEXT_SIZE
        // too.
        EXPECT_LT(std::string(ne_string(NE_STR_STATUS, code)).size(), size_t{NE_TEXT_SIZE});
    }
}

TEST(OutputChecks, DistinctTelnetOptionIsReadFromItsOwnLine) {
    const std::string echo = "\r\nlondon> options telnet.distinct.enable\r\n";
    const std::string prompt = "\r\nlondon> ";
    struct row {
        std::string output;
        int rc;
    };
    // The echoed command also contains the option name, so echo plus prompt alone must give -39,
    // option line not found. Once a line starts with the exact name, leading blanks allowed,
    // anything but the whole word "on" gives -40, a missing value included.
    for (const auto &r : {row{echo + "telnet.distinct.enable       on\r\n" + prompt, 0},
                          row{echo + "telnet.distinct.enable on", 0},
                          row{echo + "  telnet.distinct.enable\ton \r\n" + prompt, 0},
                          // "on" in the host name must not count
                          row{echo + "telnet.distinct.enable       off\r\n" + prompt, -40},
                          row{echo + "telnet.distinct.enable       onx\r\n" + prompt, -40},
                          row{echo + "telnet.distinct.enable\r\n" + prompt, -40},
                          row{echo + prompt, -39},
                          row{echo + "telnet.distinct.enabled on\r\n" + prompt, -39},
                          row{"", -39}}) {
        EXPECT_EQ(r.rc, ne_check_telnet_distinct(r.output.c_str())) << r.output;
    }
}

TEST(OutputChecks, SystemIdEndsAtBlankOrLineEndAndMustMatch) {
    struct row {
        std::string output;
        int rc;
        std::string got;
    };
    const std::string id32(32, '7');
    // The id is copied even on a mismatch (-37), cut to 32 characters. A second blank after the
    // label ends the id at once, leaving it empty. The label is case-sensitive, and without it the
    // result is -34.
    for (const auto &r : {row{"System ID: 1234567 (london)\r\n", 0, "1234567"},
                          row{"System ID: 1234567\r\nModel", 0, "1234567"},
                          row{"System ID: 1234567", 0, "1234567"},
                          row{"System ID: 12345678 (london)", -37, "12345678"},
                          row{"System ID: 123456 (london)", -37, "123456"},
                          row{"System ID:  1234567", -37, ""},
                          row{"System ID: " + id32 + "8", -37, id32},
                          row{"Model: PX-9\r\n", -34, ""},
                          row{"System Id: 1234567", -34, ""}}) {
        char got[40] = {};
        EXPECT_EQ(r.rc, ne_check_system_id(r.output.c_str(), "1234567", got, sizeof got))
            << r.output;
        if (r.rc != -34) {
            EXPECT_EQ(r.got, std::string(got));
        }
    }
    // The first 31 characters agree here, so a comparison limited to the configured length would
    // wrongly match. The call also shows that the copy of the id is optional: null with size 0.
    EXPECT_EQ(-37, ne_check_system_id(("System ID: " + id32).c_str(), id32.substr(0, 31).c_str(),
                                      nullptr, 0))
        << "a 32-character id never equals a configured id of at most 31";
}

TEST(OutputChecks, CoreStatusNeedsTheExactText) {
    EXPECT_EQ(0, ne_check_core_status("savecore -s\r\nNo core needs to be saved\r\nlondon> "));
    EXPECT_EQ(-38, ne_check_core_status("savecore -s\r\nNo core needs to be\r\nlondon> "));
    EXPECT_EQ(-38, ne_check_core_status("no core needs to be saved"));
    // Empty output counts as a failure, so silence from the appliance never passes for a good core
    // status.
    EXPECT_EQ(-38, ne_check_core_status(""));
}

TEST(OutputChecks, TeloSubjectIsPrintableWithoutQuoteOrBackslashAndFitsTheLine) {
    char cmd[512];
    ASSERT_EQ(0, ne_telo_command("Skelmar triggered TELO", cmd, sizeof cmd));
    EXPECT_STREQ("options telodesk.doit \"Skelmar triggered TELO\"", cmd);
    // The subject stands between double quotes on one command line, so a quote or line break in it
    // would end the argument or the command early.
    for (const char *bad : {"a\"b", "a\\b", "a\nb", "a\rb", "a\tb", "a\x7f", "caf\xc3\xa9"}) {
        EXPECT_EQ(-7, ne_telo_command(bad, cmd, sizeof cmd)) << bad;
    }
    // "\n\n" + the command + "\n\n" must fit 512 bytes with its terminator.
    EXPECT_EQ(0, ne_telo_command(std::string(483, 's').c_str(), cmd, sizeof cmd));
    // The fixed command text takes 24 characters: 24 + 483 + 4 newlines + 1 terminator = 512,
    // while 484 makes 513.
    EXPECT_EQ(-7, ne_telo_command(std::string(484, 's').c_str(), cmd, sizeof cmd));
    EXPECT_EQ(0, ne_telo_command("", cmd, sizeof cmd));
}

}  // namespace

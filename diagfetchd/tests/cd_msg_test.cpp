// The message records against their tables, and the code and type texts.
#include <gtest/gtest.h>

#include <cstring>

#include "diagfetchd/cd_msg.h"

// Pins the byte layout of the message records and the texts and lengths looked up by code or type.
// The first test fills a zeroed health reply through its fields and then reads the raw bytes, so a
// moved field or a wrong byte order shows up at a fixed offset. The second probes the lookup
// functions inside their tables and just past both ends.
TEST(CdMsg, ReplyWordsAreBigEndianAtTheirOffsets) {
    cd_health_reply r{};
    r.msg.hdr.priority = 1;
    r.msg.hdr.type = KVX_MSG_TYPE_CD;
    // The size word leaves out the leading 4-byte priority word: 700 - 4 = 696, or 0x02b8.
    r.msg.hdr.size = sizeof r - 4;
    r.msg.kind = CD_MSG_KIND_REPLY;
    r.msg.task_id = 0x01020304;
    r.msg.ret_code = -1;
    r.config.cfg_id = 0x0a0b0c0d;
    r.config.using_cluster_host = 1;
    const auto *b = reinterpret_cast<const unsigned char *>(&r);
    const unsigned char size[4] = {0, 0, 0x02, 0xb8};  // 696
    EXPECT_EQ(0, std::memcmp(b + 16, size, 4));
    EXPECT_EQ(1, b[23]);
    const unsigned char task[4] = {1, 2, 3, 4};
    EXPECT_EQ(0, std::memcmp(b + 24, task, 4));
    // -1 is 0xff in all four bytes; checking the first and last places the word at 32 to 35.
    EXPECT_EQ(0xff, b[32]);
    EXPECT_EQ(0xff, b[35]);
    const unsigned char id[4] = {0x0a, 0x0b, 0x0c, 0x0d};
    EXPECT_EQ(0, std::memcmp(b + 164, id, 4));
    // Big-endian puts the 1 in the last byte: 164 + 535 = 699, the end of the 700-byte reply.
    EXPECT_EQ(1, b[164 + 535]);
}

TEST(CdMsg, CodeAndTypeTexts) {
    struct row {
        int code;
        const char *text;
    };
    // Code 52 has its own capitalised text; 53 and -1 lie outside the table and get the lower-case
    // fallback.
    for (const row &r : {row{0, "Success"}, row{16, "HTTP error 404 - file not found"},
                         row{47, "PELOXI error"}, row{51, "Internal error - unsupported request"},
                         row{52, "Unknown error"}, row{53, "unknown error"}, row{-1, "unknown error"}}) {
        EXPECT_STREQ(r.text, cd_ret_code_str(r.code)) << r.code;
    }
    // The fallback differs from the text of 52 by case alone, so this finds gaps in the table.
    for (int c = 0; c <= 52; ++c) EXPECT_STRNE("unknown error", cd_ret_code_str(c)) << c;
    EXPECT_STREQ("get_file_data", cd_rqst_type_str(1));
    EXPECT_STREQ("trigger_telo", cd_rqst_type_str(9));
    EXPECT_STREQ("unknown type", cd_rqst_type_str(0));
    EXPECT_STREQ("unknown type", cd_rqst_type_str(10));
    EXPECT_EQ(440u, cd_rqst_length(CD_RQST_GET_FILE_DATA));
    EXPECT_EQ(428u, cd_rqst_length(CD_RQST_GET_DIR_LISTING));
    EXPECT_EQ(292u, cd_rqst_length(CD_RQST_VALIDATE_CORE));
    EXPECT_EQ(164u, cd_rqst_length(CD_RQST_SYNC));
}

// The /proc/kvx file table of the kernel module against the records its writers lay out here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "beats/beat_records.h"
#include "diagfetchd/cd_msg.h"
#include "kernel/kvxprocfs_table.h"
#include "link/link_stats.h"

namespace {

using row = kvxprocfs_record;
constexpr row records[] = {KVXPROCFS_RECORDS(KVXPROCFS_RECORD_ROW)};

// A leaf with no row gives 0, which no sizeof can equal, so a renamed or dropped row fails the
// size comparison as surely as a wrong size does.
size_t table_size(const char *leaf) {
    for (const auto &r : records)
        if (!std::strcmp(r.leaf, leaf)) return r.size;
    return 0;
}

TEST(KvxprocfsTable, SizesAreTheWritersRecords) {
    EXPECT_EQ(table_size("linkd_reader"), sizeof(linkd_reader_stats));
    EXPECT_EQ(table_size("linkd_writer"), sizeof(linkd_writer_stats));
    EXPECT_EQ(table_size("t2k"), sizeof(t2k_stats));
    EXPECT_EQ(table_size("k2t"), sizeof(k2t_stats));
    EXPECT_EQ(table_size("diagfetchd"), sizeof(cd_stats));
}

TEST(KvxprocfsTable, TwelveRecordsWhosePathsFitTheRow) {
    ASSERT_EQ(std::size(records), 12u);
    for (const auto &r : records) {
        const std::string path = std::string("/proc/" KVXPROCFS_DIR "/") + r.leaf;
        EXPECT_LT(path.size(), 32u) << path;  // char path[32] with its terminator
        EXPECT_GT(r.size, 0u) << path;
        for (const auto &other : records) {
            // Rows are told apart by address, not by name: each skips only itself, so two rows
            // with the same leaf still meet and fail. Leaves must differ because each one is a
            // file name in the same directory.
            if (&other == &r) continue;
            EXPECT_STRNE(other.leaf, r.leaf);
        }
    }
}

}  // namespace

// The seed corpus of drm_remote_walk_fuzz through its entry point, in every build.
#include <gtest/gtest.h>

#include <cstdint>

#include "tests/harness/kvx_testsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

TEST(RemoteWalkFuzz, SeedCorpusRuns) {
    const auto files = kvx_test::read_corpus(KVX_SOURCE_DIR "/skmd/drm/fuzz/remote_corpus");
    for (const auto &f : files) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(f.bytes.data(), f.bytes.size()));
    }
    EXPECT_GE(files.size(), 3u);
}

}  // namespace

// The fuzz target's entry point over its seed corpus, in every build.
#include <gtest/gtest.h>

#include <cstdint>

#include "tests/harness/kvx_testsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

TEST(PackageFuzz, SeedCorpusRuns) {
    const auto files = kvx_test::read_corpus(KVX_SOURCE_DIR "/imgupd/fuzz/corpus");
    for (const auto &f : files) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(f.bytes.data(), f.bytes.size()));
    }
    EXPECT_GE(files.size(), 10u);
}

}  // namespace

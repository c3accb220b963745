// The fuzz target's entry point over its seed corpus (and whatever a fuzz run added to it), in
// every build: it aborts on any broken promise of the watcher list reader or the ECC window.
#include <gtest/gtest.h>

#include <cstdint>

#include "tests/harness/kvx_testsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

TEST(LinkstatFuzz, SeedCorpusKeepsThePromises) {
    const auto files = kvx_test::read_corpus(KVX_SOURCE_DIR "/utils/fuzz/corpus");
    for (const auto &f : files) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(f.bytes.data(), f.bytes.size()));
    }
    EXPECT_GE(files.size(), 5u);
}

}  // namespace

// The fuzz targets' entry points over their seed corpora, in every build.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "tests/harness/kvx_testsupport.h"

// Runs each fuzz entry point over its own corpus directory as an ordinary test. C linkage carries
// no parameter types, so the linker would not notice if these declarations and the definitions
// came to differ.
extern "C" int cd_xml_fuzz_one(const uint8_t *data, size_t size);
extern "C" int cd_rqst_fuzz_one(const uint8_t *data, size_t size);
extern "C" int cd_header_fuzz_one(const uint8_t *data, size_t size);

namespace {

TEST(CdFuzz, SeedCorporaKeepThePromises) {
    using entry = int (*)(const uint8_t *, size_t);
    const std::pair<const char *, entry> targets[] = {{"/diagfetchd/fuzz/corpus_xml", cd_xml_fuzz_one},
                                                      {"/diagfetchd/fuzz/corpus_rqst", cd_rqst_fuzz_one},
                                                      {"/diagfetchd/fuzz/corpus_header", cd_header_fuzz_one}};
    for (const auto &[dir, fn] : targets) {
        const auto files = kvx_test::read_corpus(std::string(KVX_SOURCE_DIR) + dir);
        // An empty list would let the loop below pass without running anything.
        EXPECT_GE(files.size(), 5u) << dir;
        for (const auto &f : files) {
            SCOPED_TRACE(f.path);
            // In the XML and request targets a broken promise traps and ends the process instead
            // of returning another value.
            EXPECT_EQ(0, fn(f.bytes.data(), f.bytes.size()));
        }
    }
}

}  // namespace

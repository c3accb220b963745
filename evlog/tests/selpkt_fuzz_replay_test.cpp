#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// The fuzz entry point over the seed corpus (and whatever a fuzz run added to it): it aborts on
// any broken promise of the packet conversion.
TEST(SelpktFuzz, SeedCorpusKeepsThePromises) {
    int ran = 0;
    for (const auto &entry :
         std::filesystem::directory_iterator(std::string(KVX_SOURCE_DIR) + "/evlog/fuzz/corpus")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(bytes.data(), bytes.size()));
        ++ran;
    }
    EXPECT_GE(ran, 10);
}

}  // namespace

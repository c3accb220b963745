// The fuzz target's entry point over its seed corpus, in every build.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// The fuzz target defines this function; C linkage keeps the name unmangled so that the linker
// finds it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

TEST(TuplesFuzz, SeedCorpusKeepsThePromises) {
    int files = 0;
    for (const auto &entry :
         std::filesystem::directory_iterator(KVX_SOURCE_DIR "/common/fuzz/corpus")) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), {});
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()),
                                            data.size()));
        ++files;
    }
    // An empty corpus directory would run no input and still pass, so at least five files are
    // required.
    EXPECT_GE(files, 5);
}

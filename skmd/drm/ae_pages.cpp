/*
 * Keeps a buffer in a private anonymous mapping of whole pages, with the pointer and its capacity
 * always changed together because munmap and mremap need both.
 */
#include "skmd/drm/ae_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace {

size_t page_rounded(size_t n) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, 1 gives 4096, 4097 gives 8192 and 0 stays 0.
    return (n + page - 1) / page * page;
}

}  // namespace

ae_pages::ae_pages(ae_pages &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

ae_pages &ae_pages::operator=(ae_pages &&other) noexcept {
    // The old mapping passes to other, whose destructor unmaps it.
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    return *this;
}

ae_pages::~ae_pages() {
    if (data_ != nullptr) munmap(data_, capacity_);
}

bool ae_pages::resize(size_t capacity) {
    const size_t want = page_rounded(capacity);
    if (want == capacity_) return true;
    if (want == 0) {
        munmap(data_, capacity_);
        data_ = nullptr;
        capacity_ = 0;
        return true;
    }
    void *p = data_ == nullptr ? mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : mremap(data_, capacity_, want, MREMAP_MAYMOVE);
    // A failed mremap leaves the old mapping valid, and the members still describe it.
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char *>(p);
    capacity_ = want;
    return true;
}

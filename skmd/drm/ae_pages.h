// Large buffers of pages of their own. Growing or shrinking one moves its pages instead of copying
// its bytes (never two copies at once), and freeing it gives the pages back to the system at once:
// a large block of the heap would stay resident once freed and leave a hole that the next large
// buffer, made after smaller blocks took part of it, does not fit. Pages are not touched before
// they are written, so only the bytes a buffer holds count.
#pragma once

#include <cstddef>

class ae_pages {
public:
    ae_pages() = default;
    ae_pages(const ae_pages &) = delete;
    ae_pages &operator=(const ae_pages &) = delete;
    ae_pages(ae_pages &&other) noexcept;
    ae_pages &operator=(ae_pages &&other) noexcept;
    ~ae_pages();

    // At least capacity bytes (0: none), keeping the first bytes the buffer held; false when memory
    // runs out (the buffer is then as it was).
    bool resize(size_t capacity);
    char *data() const { return data_; }
    // The bytes the buffer may hold (whole pages).
    size_t capacity() const { return capacity_; }

private:
    char *data_ = nullptr;
    size_t capacity_ = 0;
};

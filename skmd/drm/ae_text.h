// Owned text of the engine's records: a heap copy that may also be "none", replaced only through
// ae_text_set. Records that keep a caller's string keep one of these, so no record ever points at
// memory it does not own.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

class ae_text {
public:
    ae_text() = default;
    ae_text(const ae_text &) = delete;
    ae_text &operator=(const ae_text &) = delete;
    ae_text(ae_text &&other) noexcept : str_(std::exchange(other.str_, nullptr)) {}
    ae_text &operator=(ae_text &&other) noexcept {
        if (this != &other) {
            std::free(str_);
            str_ = std::exchange(other.str_, nullptr);
        }
        return *this;
    }
    ~ae_text() { std::free(str_); }

    // The text, or nullptr for none.
    const char *get() const { return str_; }
    explicit operator bool() const { return str_ != nullptr; }
    std::string_view view() const { return str_ != nullptr ? std::string_view(str_) : std::string_view(); }
    size_t length() const { return str_ != nullptr ? std::strlen(str_) : 0; }

    // Takes over a malloc'd text (or nullptr).
    static ae_text adopt(char *str) {
        ae_text t;
        t.str_ = str;
        return t;
    }
    // Hands the malloc'd text over to the caller.
    char *release() { return std::exchange(str_, nullptr); }

    // Wipes the bytes before they are freed (for secrets).
    void wipe() {
        if (str_ != nullptr) explicit_bzero(str_, std::strlen(str_));
    }

private:
    char *str_ = nullptr;
};

// The one setter: replaces the text with a copy of value (nullptr makes it none). Returns false,
// leaving the old text in place, when memory runs out.
inline bool ae_text_set(ae_text &text, const char *value) {
    if (value == nullptr) {
        text = ae_text();
        return true;
    }
    char *copy = strdup(value);
    if (copy == nullptr) return false;
    text = ae_text::adopt(copy);
    return true;
}

// The same from a view (the copy ends at the view's end).
inline bool ae_text_set(ae_text &text, std::string_view value) {
    char *copy = static_cast<char *>(std::malloc(value.size() + 1));
    if (copy == nullptr) return false;
    if (!value.empty()) std::memcpy(copy, value.data(), value.size());
    copy[value.size()] = '\0';
    text = ae_text::adopt(copy);
    return true;
}

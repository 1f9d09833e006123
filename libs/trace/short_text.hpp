/*
 * Holds its text either in an inline array or in a heap block, with the size kept beside it. A
 * non-null heap pointer is the one sign of which place is in use, and assign sets pointer and size
 * together. No terminating zero is added, so readers must go by the size.
 */
#pragma once
// A text that keeps up to 24 bytes inline and longer ones on the heap, for
// targets and other short names that are copied often.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace norvane::trace {

class ShortText {
public:
    static constexpr std::size_t kInline = 24;

    ShortText() = default;
    ShortText(std::string_view text) { assign(text); }  // NOLINT: implicit by design
    ShortText(const char* text) : ShortText(std::string_view(text)) {}
    ShortText(const ShortText& other) { assign(other.view()); }
    ShortText(ShortText&& other) noexcept { *this = std::move(other); }
    ShortText& operator=(const ShortText& other) {
        // Copying onto itself would free the heap block in assign before its bytes were read.
        if (this != &other) assign(other.view());
        return *this;
    }
    ShortText& operator=(ShortText&& other) noexcept {
        if (this == &other) return *this;
        size_ = other.size_;
        heap_ = std::move(other.heap_);
        std::memcpy(inline_, other.inline_, sizeof inline_);
        // The pointer was already emptied by the move, so size 0 leaves the source a valid empty
        // text.
        other.size_ = 0;
        return *this;
    }

    std::string_view view() const { return {heap_ ? heap_.get() : inline_, size_}; }
    operator std::string_view() const { return view(); }  // NOLINT
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool is_inline() const { return !heap_; }

    friend bool operator==(const ShortText& a, const ShortText& b) { return a.view() == b.view(); }
    friend bool operator==(const ShortText& a, std::string_view b) { return a.view() == b; }

private:
    // A text of 24 bytes stays inline and one of 25 goes to the heap.
    void assign(std::string_view text) {
        size_ = text.size();
        if (size_ <= kInline) {
            heap_.reset();
            // An empty view may carry a null pointer, which memcpy must not be given even for zero
            // bytes.
            if (size_ != 0) std::memcpy(inline_, text.data(), size_);
        } else {
            heap_ = std::make_unique<char[]>(size_);
            std::memcpy(heap_.get(), text.data(), size_);
        }
    }

    std::size_t size_ = 0;
    std::unique_ptr<char[]> heap_;
    char inline_[kInline] = {};
};

}  // namespace norvane::trace

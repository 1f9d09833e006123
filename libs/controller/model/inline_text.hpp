#pragma once
// A text held in the record itself when it is short, on the heap otherwise.
// A proxy list of many nodes holds tens of thousands of names, ids and delay
// times of 20 to 40 bytes: too long for std::string's own buffer, and one
// allocation each would dominate reading the list.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace norvane::controller {

class InlineText {
public:
    static constexpr std::size_t kInline = 44;

    InlineText() = default;
    InlineText(std::string_view text) { assign(text); }
    InlineText(const char* text) { assign(std::string_view(text)); }
    InlineText(const std::string& text) { assign(std::string_view(text)); }
    InlineText(const InlineText& other) { assign(other.view()); }
    InlineText(InlineText&& other) noexcept : heap_(std::move(other.heap_)), size_(other.size_) {
        if (!heap_) std::memcpy(inline_, other.inline_, size_);
        other.size_ = 0;
    }
    InlineText& operator=(const InlineText& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    InlineText& operator=(InlineText&& other) noexcept {
        if (this == &other) return *this;
        heap_ = std::move(other.heap_);
        size_ = other.size_;
        if (!heap_) std::memcpy(inline_, other.inline_, size_);
        other.size_ = 0;
        return *this;
    }
    InlineText& operator=(std::string_view text) {
        assign(text);
        return *this;
    }
    InlineText& operator=(const char* text) { return *this = std::string_view(text); }
    InlineText& operator=(const std::string& text) { return *this = std::string_view(text); }

    void assign(std::string_view text) {
        if (text.size() <= kInline) {
            heap_.reset();
            std::memmove(inline_, text.data(), text.size());
        } else {
            auto copy = std::make_unique_for_overwrite<char[]>(text.size());
            std::memcpy(copy.get(), text.data(), text.size());
            heap_ = std::move(copy);
        }
        size_ = static_cast<std::uint32_t>(text.size());
    }

    const char* data() const { return heap_ ? heap_.get() : inline_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data(), size_}; }
    std::string str() const { return std::string(view()); }
    operator std::string_view() const { return view(); }

    friend bool operator==(const InlineText& a, const InlineText& b) { return a.view() == b.view(); }
    friend bool operator==(const InlineText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const InlineText& a, const std::string& b) { return a.view() == b; }
    friend bool operator==(const InlineText& a, const char* b) { return a.view() == b; }
    friend auto operator<=>(const InlineText& a, const InlineText& b) { return a.view() <=> b.view(); }
    friend auto operator<=>(const InlineText& a, std::string_view b) { return a.view() <=> b; }
    friend std::ostream& operator<<(std::ostream& os, const InlineText& t) { return os << t.view(); }

private:
    std::unique_ptr<char[]> heap_;
    std::uint32_t size_ = 0;
    char inline_[kInline];
};

}  // namespace norvane::controller

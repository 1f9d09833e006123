#pragma once
// A text held in the record itself when it is short, on the heap otherwise.
// A proxy list of many nodes holds tens of thousands of names, ids and delay
// times of 20 to 40 bytes: too long for std::string's own buffer, and one
// allocation each would dominate reading the list.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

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

// An optional text that takes one pointer in the record: for members most
// proxies leave out.
class OptionalText {
public:
    OptionalText() = default;
    OptionalText(std::nullopt_t) {}
    OptionalText(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {}
    OptionalText(std::string_view text) : text_(std::make_unique<std::string>(text)) {}
    OptionalText(const char* text) : text_(std::make_unique<std::string>(text)) {}
    OptionalText(std::optional<std::string> text) {
        if (text) text_ = std::make_unique<std::string>(std::move(*text));
    }
    OptionalText(const OptionalText& other) {
        if (other.text_) text_ = std::make_unique<std::string>(*other.text_);
    }
    OptionalText(OptionalText&&) noexcept = default;
    OptionalText& operator=(const OptionalText& other) {
        if (this != &other) text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
        return *this;
    }
    OptionalText& operator=(OptionalText&&) noexcept = default;
    OptionalText& operator=(std::nullopt_t) {
        text_.reset();
        return *this;
    }
    OptionalText& operator=(std::string text) { return *this = OptionalText(std::move(text)); }
    OptionalText& operator=(std::string_view text) { return *this = OptionalText(text); }
    OptionalText& operator=(const char* text) { return *this = OptionalText(text); }
    OptionalText& operator=(std::optional<std::string> text) { return *this = OptionalText(std::move(text)); }

    bool has_value() const { return text_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    const std::string& operator*() const { return *text_; }
    std::string& operator*() { return *text_; }
    const std::string* operator->() const { return text_.get(); }
    std::string* operator->() { return text_.get(); }
    void reset() { text_.reset(); }
    std::optional<std::string> to_optional() const {
        return text_ ? std::optional<std::string>(*text_) : std::nullopt;
    }
    std::string& emplace(std::string_view text) {
        text_ = std::make_unique<std::string>(text);
        return *text_;
    }

    friend bool operator==(const OptionalText& a, const OptionalText& b) {
        return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
    }
    friend bool operator==(const OptionalText& a, std::string_view b) { return a.has_value() && *a == b; }
    friend bool operator==(const OptionalText& a, const std::string& b) { return a.has_value() && *a == b; }
    friend bool operator==(const OptionalText& a, const char* b) { return a.has_value() && *a == b; }
    friend bool operator==(const OptionalText& a, std::nullopt_t) { return !a.has_value(); }
    friend std::ostream& operator<<(std::ostream& os, const OptionalText& t) {
        return t ? os << '"' << *t << '"' : os << "(nullopt)";
    }

private:
    std::unique_ptr<std::string> text_;
};

// A list of texts (the members of a group) in one block, each short text
// held inside it.
class TextList {
public:
    using value_type = InlineText;
    using iterator = std::vector<InlineText>::iterator;
    using const_iterator = std::vector<InlineText>::const_iterator;

    TextList() = default;
    TextList(const std::vector<std::string>& items) {
        items_.reserve(items.size());
        for (const auto& item : items) items_.emplace_back(item);
    }
    TextList(std::initializer_list<std::string_view> items) {
        items_.reserve(items.size());
        for (auto item : items) items_.emplace_back(item);
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    const InlineText& operator[](std::size_t i) const { return items_[i]; }
    InlineText& operator[](std::size_t i) { return items_[i]; }
    const InlineText& front() const { return items_.front(); }
    const InlineText& back() const { return items_.back(); }
    void reserve(std::size_t n) { items_.reserve(n); }
    void clear() { items_.clear(); }
    InlineText& push_back(std::string_view item) { return items_.emplace_back(item); }

    friend bool operator==(const TextList&, const TextList&) = default;
    friend bool operator==(const TextList& a, const std::vector<std::string>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](const InlineText& x, const std::string& y) { return x.view() == y; });
    }
    friend std::ostream& operator<<(std::ostream& os, const TextList& list) {
        os << '[';
        for (std::size_t i = 0; i < list.size(); ++i) os << (i ? ", \"" : "\"") << list[i] << '"';
        return os << ']';
    }

private:
    std::vector<InlineText> items_;
};

}  // namespace norvane::controller

/*
 * Provides text holders that differ in where the characters live and in what a missing text means.
 * InlineText keeps them in its own bytes until they no longer fit, and a one-byte tag tells which
 * form is in use. OptionalText and SparseText hold a pointer to a string; null means no value in
 * the first and an empty text in the second. TextList is a vector of InlineText. Each holder owns
 * its characters, so copies are independent, and a view taken from one must not be used after that
 * holder is changed or destroyed.
 */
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

// Either tag_ is a length from 0 to 39 and the characters are in buf_, or tag_ is kHeap and buf_
// describes a block owned by this object alone. No terminating null is stored, so data() must be
// used together with size().
class InlineText {
public:
    // Texts up to this length stay in the record, which takes 40 bytes.
    static constexpr std::size_t kInline = 39;

    InlineText() = default;
    InlineText(std::string_view text) { assign(text); }
    // The text must be null-terminated and not a null pointer, since its length is found by
    // scanning.
    InlineText(const char* text) { assign(std::string_view(text)); }
    InlineText(const std::string& text) { assign(std::string_view(text)); }
    InlineText(const InlineText& other) { assign(other.view()); }
    // Copying the bytes takes over either form, short characters or heap pointer. Zeroing the
    // other tag leaves that object empty and keeps its destructor from freeing the same block.
    // Being noexcept lets std::vector move the texts when it grows instead of copying them.
    InlineText(InlineText&& other) noexcept : tag_(other.tag_) {
        std::memcpy(buf_, other.buf_, sizeof buf_);
        other.tag_ = 0;
    }
    InlineText& operator=(const InlineText& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    InlineText& operator=(InlineText&& other) noexcept {
        // Without this test, moving a long text onto itself would free its block and leave it
        // empty.
        if (this == &other) return *this;
        // The old block must go before buf_ is overwritten, since its address is stored there.
        release();
        std::memcpy(buf_, other.buf_, sizeof buf_);
        tag_ = other.tag_;
        other.tag_ = 0;
        return *this;
    }
    InlineText& operator=(std::string_view text) {
        assign(text);
        return *this;
    }
    InlineText& operator=(const char* text) { return *this = std::string_view(text); }
    InlineText& operator=(const std::string& text) { return *this = std::string_view(text); }
    ~InlineText() { release(); }

    // The text may be a part of this one.
    void assign(std::string_view text) {
        // The old block is freed last because the text may point into it: cutting a 300-byte text
        // to its own first 10 bytes copies them into buf_ before the block goes.
        char* old = tag_ == kHeap ? heap_data() : nullptr;
        if (text.size() <= kInline) {
            // The source may lie in buf_ itself, so the ranges can overlap, which memcpy does not
            // allow. This also overwrites the old pointer, which is why it was saved above.
            std::memmove(buf_, text.data(), text.size());
            tag_ = static_cast<std::uint8_t>(text.size());
        } else {
            // Allocating before any member changes means that the old text is intact if new
            // throws.
            char* copy = new char[text.size()];
            std::memcpy(copy, text.data(), text.size());
            std::uint64_t size = text.size();
            std::memcpy(buf_, &copy, sizeof copy);
            std::memcpy(buf_ + sizeof copy, &size, sizeof size);
            tag_ = kHeap;
        }
        delete[] old;
    }

    const char* data() const { return tag_ == kHeap ? heap_data() : buf_; }
    std::size_t size() const {
        // For a short text the tag is the length itself.
        if (tag_ != kHeap) return tag_;
        std::uint64_t size = 0;
        // The length sits right behind the pointer, at the offset where assign put it.
        std::memcpy(&size, buf_ + sizeof(char*), sizeof size);
        return size;
    }
    bool empty() const { return size() == 0; }
    // The view of a short text points into this object, so it dangles once the object is
    // relocated, for instance when a TextList grows.
    std::string_view view() const { return {data(), size()}; }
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
    // Must stay above kInline so that it cannot be mistaken for a length: 255 against at most 39.
    static constexpr std::uint8_t kHeap = 0xFF;

    char* heap_data() const {
        char* p = nullptr;
        std::memcpy(&p, buf_, sizeof p);
        return p;
    }
    // Leaves a valid empty text; bytes left behind in buf_ no longer count once the tag is 0.
    void release() {
        if (tag_ == kHeap) delete[] heap_data();
        tag_ = 0;
    }

    // Inline: the text, its length in tag_. On the heap: the pointer and
    // the length, tag_ kHeap.
    alignas(8) char buf_[kInline];
    // The 39 bytes of buf_ and this one make 40, a multiple of the 8-byte alignment, so no padding
    // is added. Starting at 0 makes a new object empty although buf_ is not initialised.
    std::uint8_t tag_ = 0;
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
    // An optional that holds an empty text still allocates, because present but empty is not the
    // same as missing.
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
    // Call this only when has_value() is true, as the pointer is not checked here; the arrow
    // operators return null for a missing text.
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
        // Two missing texts are equal, but a missing one and an empty one are not. Comparing
        // has_value() first keeps a null pointer from being dereferenced.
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

// A text that is empty in most records: an empty one takes one pointer
// and no allocation.
class SparseText {
public:
    SparseText() = default;
    SparseText(std::string_view text) { assign(text); }
    SparseText(const char* text) { assign(std::string_view(text)); }
    SparseText(const std::string& text) { assign(std::string_view(text)); }
    SparseText(const SparseText& other) { assign(other.view()); }
    // The source is left with a null pointer and so reads as an empty text.
    SparseText(SparseText&&) noexcept = default;
    SparseText& operator=(const SparseText& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    SparseText& operator=(SparseText&&) noexcept = default;
    SparseText& operator=(std::string_view text) {
        assign(text);
        return *this;
    }
    SparseText& operator=(const char* text) { return *this = std::string_view(text); }
    SparseText& operator=(const std::string& text) { return *this = std::string_view(text); }

    void assign(std::string_view text) {
        if (text.empty()) {
            // Dropping the string, not just its characters, brings the record back to a lone null
            // pointer.
            text_.reset();
        } else if (text_) {
            // Reusing the string saves an allocation when the new text fits its buffer.
            text_->assign(text);
        } else {
            text_ = std::make_unique<std::string>(text);
        }
    }
    std::size_t size() const { return text_ ? text_->size() : 0; }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
    std::string str() const { return std::string(view()); }
    operator std::string_view() const { return view(); }

    friend bool operator==(const SparseText& a, const SparseText& b) { return a.view() == b.view(); }
    friend bool operator==(const SparseText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const SparseText& a, const std::string& b) { return a.view() == b; }
    friend bool operator==(const SparseText& a, const char* b) { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& os, const SparseText& t) { return os << t.view(); }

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
        // Reserving first puts the list in one allocation and avoids moving items during the fill.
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
    // The returned reference is good only until the list grows into a new block.
    InlineText& push_back(std::string_view item) { return items_.emplace_back(item); }

    friend bool operator==(const TextList&, const TextList&) = default;
    friend bool operator==(const TextList& a, const std::vector<std::string>& b) {
        // Passing both ends makes lists of different lengths unequal instead of reading past the
        // shorter one.
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](const InlineText& x, const std::string& y) { return x.view() == y; });
    }
    friend std::ostream& operator<<(std::ostream& os, const TextList& list) {
        os << '[';
        // The separator goes before each item but the first, so a and b print as ["a", "b"].
        for (std::size_t i = 0; i < list.size(); ++i) os << (i ? ", \"" : "\"") << list[i] << '"';
        return os << ']';
    }

private:
    std::vector<InlineText> items_;
};

}  // namespace norvane::controller

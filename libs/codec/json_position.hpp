#pragma once
// Where a JSON reader stands in its text, for the " at line L column C" that
// ends its failure texts: a character iterator that counts what the reader
// has taken, and the position after the last character of a value read.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace norvane::codec {

// Walks a text and counts in `*taken` every character taken through it.
class CountingCharIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingCharIterator() = default;
    CountingCharIterator(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}
    reference operator*() const { return *at_; }
    CountingCharIterator& operator++() {
        ++at_;
        if (taken_) ++*taken_;
        return *this;
    }
    CountingCharIterator operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingCharIterator& other) const { return at_ == other.at_; }

private:
    const char* at_ = nullptr;
    std::size_t* taken_ = nullptr;
};

// Where a number read by a reader that has taken `taken` characters ends: the
// reader takes the character after a number to see that it ended.
std::size_t json_number_end(std::string_view text, std::size_t taken);

// " at line L column C" after the first `end` characters of `text`: the line
// of the last one and how many characters of that line were read.
std::string json_position_after(std::string_view text, std::size_t end);

}  // namespace norvane::codec

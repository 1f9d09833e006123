#pragma once
// Enumerations read from the controller's texts: a text that names one of
// the listed values gives that value; any other text is kept as it came and
// written back unchanged.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "libs/controller/model/inline_text.hpp"

namespace norvane::controller {

// E lists the named values in order and ends with Other; Names holds their
// spellings, exact and case-sensitive.
template <class E, const auto& Names>
class OpenEnum {
public:
    OpenEnum() = default;
    OpenEnum(E kind) : kind_(kind) {}

    static OpenEnum from_text(std::string_view text) {
        for (std::size_t i = 0; i < Names.size(); ++i) {
            if (Names[i] == text) return OpenEnum(static_cast<E>(i));
        }
        OpenEnum other(E::Other);
        other.other_ = text;
        return other;
    }

    E kind() const { return kind_; }
    bool is_other() const { return kind_ == E::Other; }
    // The spelling of a named value, or the text kept for Other.
    std::string_view text() const {
        return kind_ == E::Other ? other_.view() : Names[static_cast<std::size_t>(kind_)];
    }

    friend bool operator==(const OpenEnum& a, const OpenEnum& b) {
        return a.kind_ == b.kind_ && a.other_ == b.other_;
    }
    friend bool operator==(const OpenEnum& a, E b) { return a.kind_ == b; }

private:
    E kind_{};
    SparseText other_;  // one pointer: most values are named ones
};

}  // namespace norvane::controller

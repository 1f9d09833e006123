#pragma once
// Whether a string may be written as a plain scalar: decided by how the
// core's YAML reader takes plain text, since every document this system
// writes is read by the core or is read back into what reaches it.

#include <string_view>

namespace norvane::values {

// True when `s`, written as an untagged plain scalar, reads back as the same
// string for the core's reader (and so for this system's, whose other values
// are a part of the core's): not null, a boolean, a number or a time value
// ("2024-01-01", "1_000.", "0b+11", "0o-17", "0777", "1e3"), and no YAML 1.1
// boolean ("yes", "off") or base-60 number ("1:20"), which the core's own
// writer quotes too, and not "<<", which as a key is a merge key to it. Numbers are judged by their form, whatever their size:
// a few texts the core keeps as text because their number overflows ("1e400")
// are quoted all the same, which changes nothing. Whether the syntax allows a
// plain scalar (": ", a leading "-", spaces at the ends) is the emitter's part.
bool may_write_plain(std::string_view s);

}  // namespace norvane::values

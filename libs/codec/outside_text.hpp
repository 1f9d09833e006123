#pragma once
// Text another party chose (a subscription's values, another account's file
// names, a server's reply) on its way to the log, a dialog, a tooltip or the
// console. Raw, a line end in it forges a log line, a terminal escape rewrites
// the screen and a right-to-left override makes a name read as another; so
// every such character is written as an escape, and nothing else changes.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace norvane::codec {

// The text with these written as escapes: "\\" as "\\\\"; line feed, carriage
// return and tab as "\n", "\r", "\t"; the other C0 controls (NUL too), DEL,
// the C1 controls (U+0080-U+009F), the line and paragraph separators
// (U+2028, U+2029) and the bidirectional overrides and isolates
// (U+202A-U+202E, U+2066-U+2069) as "\u{hex}"; and each byte that starts no
// well-formed UTF-8 sequence (overlong forms, surrogates and stray bytes
// included) as "\x{hex}". Every ASCII byte of `also` is written with a
// backslash before it (a quote for a quoted form).
std::string escape_outside_text(std::string_view text, std::string_view also = {});

// True when escape_outside_text(text) would change nothing.
bool outside_text_is_plain(std::string_view text);

// The text in double quotes, escaped as above with the quote escaped too.
std::string quote_outside_text(std::string_view text);

// The writers' own floor beneath that marking: a call site can forget
// `outside`, so every log line, console line, dialog and notice gets the
// same escapes from its writer all the same, except that a backslash stays
// as it is. Text already escaped therefore comes through unchanged, and no
// text can forge a line or move the terminal. A writer whose own layout
// holds line breaks (a dialog of several lines, a notification body) keeps
// line feeds; every other line end is still escaped.
enum class LineFeeds : bool { Escape, Keep };
std::string escape_controls(std::string_view text, LineFeeds line_feeds = LineFeeds::Escape);
// True when escape_controls(text, line_feeds) would change the text; cheap
// on plain text, for the writers' hot paths.
bool needs_control_escapes(std::string_view text, LineFeeds line_feeds = LineFeeds::Escape);
// escape_controls in place, leaving plain text untouched; true when it changed.
bool escape_controls_in_place(std::string& text, LineFeeds line_feeds = LineFeeds::Escape);

// Marks an argument of a log or message format as another party's text:
// `fmt::format("{}", codec::outside(name))` writes it escaped.
struct OutsideText {
    std::string_view text;
};
inline OutsideText outside(std::string_view text) {
    return OutsideText{text};
}
// Each of a list of such texts, for fmt::join; the texts must outlive it.
template <class Range>
std::vector<OutsideText> outside_each(const Range& texts) {
    std::vector<OutsideText> out;
    for (const auto& text : texts) out.push_back(OutsideText{text});
    return out;
}

}  // namespace norvane::codec

template <>
struct fmt::formatter<norvane::codec::OutsideText> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const norvane::codec::OutsideText& value, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(norvane::codec::escape_outside_text(value.text), ctx);
    }
};

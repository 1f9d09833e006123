#pragma once
// Percent-decoding and lossy UTF-8, shared by the HTTP client and the deep-link reader.

#include <string>
#include <string_view>

namespace norvane::codec {

// Decodes %XX escapes into raw bytes; a "%" not followed by two hex digits
// stays as it is, and "+" stays "+".
std::string percent_decode(std::string_view text);

// Appends one byte as "%XX" (upper-case hexadecimal digits).
void append_percent_escape(std::string& out, unsigned char byte);

// The bytes besides ASCII letters and digits that a URL component never needs
// escaped.
inline constexpr std::string_view kUrlUnreserved = "-._~";

// Every byte but ASCII letters, digits and the bytes of `keep` becomes "%XX".
std::string percent_encode(std::string_view text, std::string_view keep);

// The form encoding of a query name or value: ASCII letters, digits and
// "*-._" stay, a space becomes '+', every other byte "%XX".
std::string form_urlencode(std::string_view text);

// A byte a domain name may not hold once its escapes are decoded: controls,
// the space, DEL and the characters # % / : < > ? @ [ \ ] ^ |.
bool is_forbidden_domain_byte(unsigned char byte);

// Returns the bytes as UTF-8, each invalid sequence replaced by one U+FFFD
// (the longest prefix that could still have become valid counts as one).
std::string utf8_lossy(std::string_view bytes);

// Equal when only the case of ASCII letters differs.
bool ascii_iequals(std::string_view a, std::string_view b);

// "&", "<", ">", '"' and "'" as entities; everything else unchanged. For
// outside text placed into XML or HTML.
std::string xml_escape(std::string_view text);

// `text` in single quotes for a POSIX shell, each quote in it written '\''.
std::string shell_single_quoted(std::string_view text);

}  // namespace norvane::codec

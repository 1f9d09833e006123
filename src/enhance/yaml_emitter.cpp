/*
 * Copies YAML text line by line, quoting patterns in block lists under a "fake-ip-filter:" key and
 * ending each line with a line feed. emit_yaml tells by indentation alone, without parsing YAML,
 * whether it stands inside such a list, and hands the list's items to write_item.
 */
#include "src/enhance/yaml_emitter.hpp"

namespace norvane::enhance {

namespace {

void write_item(std::string& out, std::string_view item) {
    if (item.empty() || item.front() == '\'' || item.front() == '"') {
        out += item;
        return;
    }
    if (item.find('*') == std::string_view::npos && item.front() != '.' && item.front() != '+') {
        out += item;
        return;
    }
    out += '\'';
    // Inside single quotes YAML writes a quote twice: a*b'c becomes 'a*b''c'.
    for (char c : item) {
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
}

}  // namespace

std::string emit_yaml(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    bool in_filter = false;
    std::size_t filter_indent = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        // Only the CR of a CR LF pair is dropped; one that ends the text without LF stays.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

        std::size_t indent = 0;
        while (indent < line.size() && line[indent] == ' ') ++indent;
        std::string_view content = line.substr(indent);

        // A line no deeper than the key ends the list unless it is an item, since YAML allows
        // items at the key's own indent; deeper lines, such as comments, keep it open.
        if (in_filter && indent <= filter_indent) {
            in_filter = content.size() >= 2 && content.starts_with("- ");
        }
        if (!in_filter && content == "fake-ip-filter:") {
            out += line;
            out += '\n';
            in_filter = true;
            filter_indent = indent;
            continue;
        }
        if (in_filter && indent >= filter_indent && content.starts_with("- ")) {
            out.append(indent, ' ');
            out += "- ";
            write_item(out, content.substr(2));
        } else {
            out += line;
        }
        out += '\n';
    }
    return out;
}

}  // namespace norvane::enhance

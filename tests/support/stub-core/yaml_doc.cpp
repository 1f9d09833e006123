/*
 * Turns YAML text or a YAML file into an ordered JSON document. Loading a file reads it whole,
 * parses the text into the YAML value model, folds merge keys into that tree and then converts it
 * recursively. The first step that fails ends the load and hands its reason back as text.
 */
#include "tests/support/stub-core/yaml_doc.hpp"

#include "tests/support/stub-core/util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "libs/values/yaml.hpp"

namespace norvane::stub_core {

namespace {

ojson to_json(const values::YamlValue& v) {
    const values::YamlValue& u = v.untagged();
    using values::YamlKind;
    switch (u.kind()) {
        case YamlKind::Null:
            return nullptr;
        case YamlKind::Bool:
            return u.as_bool();
        case YamlKind::UInt:
            return u.as_uint();
        case YamlKind::Int:
            return u.as_int();
        case YamlKind::Float:
            return u.as_float();
        case YamlKind::String:
            return u.as_string();
        case YamlKind::Sequence: {
            ojson arr = ojson::array();
            for (const auto& e : u.as_sequence()) arr.push_back(to_json(e));
            return arr;
        }
        case YamlKind::Mapping: {
            ojson obj = ojson::object();
            for (const auto& e : u.as_mapping()) {
                const values::YamlValue& k = e.key.untagged();
                // JSON object keys are strings, so a null key becomes "null" and other kinds take
                // their JSON text: the key 80 becomes "80" and true becomes "true".
                std::string key;
                if (k.is_string())
                    key = k.as_string();
                else if (k.is_null())
                    key = "null";
                else
                    key = to_json(k).dump();
                // Keys that end up with the same text, such as 80 and "80", share one entry, which
                // keeps the first one's place and the last one's value.
                obj[key] = to_json(e.value);
            }
            return obj;
        }
        case YamlKind::Tagged:
            break;
    }
    return nullptr;
}

}  // namespace

Result<ojson> parse_yaml_document(std::string_view text) {
    auto value = values::parse_yaml_value(text);
    if (!value) return fail(fmt::format("yaml: {}", value.error().render()));
    // Changes the tree in place, so it has to come before the conversion, which copies mapping
    // keys as it finds them.
    if (auto merged = values::apply_merge_keys(*value); !merged)
        return fail(fmt::format("yaml: {}", merged.error().render()));
    return to_json(*value);
}

Result<std::string> read_text_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("open {}: {}", path, os_error_text(errno)));
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // Saved first, because close may overwrite errno before the message is built.
            int err = errno;
            ::close(fd);
            return fail(fmt::format("read {}: {}", path, os_error_text(err)));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<ojson> load_yaml_file(const std::string& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(text.error());
    return parse_yaml_document(*text);
}

}  // namespace norvane::stub_core

/*
 * Reads a YAML mapping of three lists, prepend, append and delete, into a SeqMap, and fails unless
 * each of the three keys is there. The text is parsed, the root is resolved and must be a mapping,
 * and the value of each key goes through one list reader that is told how to read an entry. One
 * path is shared by the whole walk so that a failure can name its place.
 */
#include "libs/records/seq_map.hpp"

#include <array>

#include "libs/records/yaml_support.hpp"
#include "libs/values/failure_text.hpp"
#include "libs/values/field_read.hpp"

namespace norvane::config {

using values::YamlNode;
using values::YamlReader;

namespace {

constexpr std::array<std::string_view, 3> kKeys{"prepend", "append", "delete"};

// The items of a list value: an empty plain scalar or no node is an empty
// list; a null form such as "~" is not.
template <class T, class ReadItem>
Status read_list(YamlReader& r, const YamlNode* node, std::vector<T>& out, YamlPath& path,
                 ReadItem&& read_item) {
    out.clear();
    if (node) {
        auto n = r.resolve(*node);
        if (!n) return std::unexpected(path.wrap(n.error()));
        node = *n;
    }
    if (is_empty_node(r, node)) return {};
    auto items = r.enter_sequence(*node, "a sequence");
    if (!items) return std::unexpected(path.wrap(items.error()));
    Status status;
    for (std::size_t i = 0; i < items->size(); ++i) {
        auto item = read_item(*(*items)[i]);
        if (!item) {
            // The entry readers are not given the path, so the index is added only on failure: a
            // bad third entry gives [2].
            path.push_index(i);
            status = std::unexpected(path.wrap(item.error()));
            path.pop();
            break;
        }
        out.push_back(std::move(*item));
    }
    // The loop breaks instead of returning, so success and failure both pass through this leave.
    r.leave();
    return status;
}

}  // namespace

Result<SeqMap> visit_seq_map_yaml(YamlReader& r, const YamlNode* root) {
    YamlPath path;
    if (root) {
        auto n = r.resolve(*root);
        if (!n) return std::unexpected(n.error());
        root = *n;
    }
    if (is_empty_node(r, root)) {
        // An empty document is reported like a mapping without keys, where prepend is the first
        // one missing.
        Failure missing = values::missing_field("prepend");
        return std::unexpected(root ? r.at(*root, missing) : missing);
    }
    if (root->kind != values::YamlNodeKind::Mapping) {
        return std::unexpected(r.invalid_type_at(*root, "struct SeqMap"));
    }
    SeqMap out;
    // Tells a missing key from an empty list: append with no value counts as given, but leaving
    // the key out fails below.
    bool given[3] = {};
    auto status = visit_record(r, *root, kKeys, path, [&](std::size_t i, const YamlNode* v) -> Status {
        given[i] = true;
        // Entries to delete are plain strings; the other two lists take YAML values.
        if (i == 2) {
            return read_list(r, v, out.delete_, path, [&](const YamlNode& item) {
                return values::yaml_read_plain_string_value(r, item);
            });
        }
        return read_list(r, v, i == 0 ? out.prepend : out.append, path,
                         [&](const YamlNode& item) { return yaml_read_yaml_value(r, item); });
    });
    if (!status) return std::unexpected(status.error());
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (!given[i]) return std::unexpected(r.at(*root, values::missing_field(kKeys[i])));
    }
    return out;
}

Result<SeqMap> read_seq_map_yaml(std::string_view text) {
    auto doc = values::YamlDocument::parse(text, 128);
    if (!doc) return std::unexpected(doc.error());
    YamlReader reader(*doc, 128);
    return visit_seq_map_yaml(reader, doc->root());
}

}  // namespace norvane::config

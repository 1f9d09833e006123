#pragma once
// A YAML document as nodes that keep what the record readers look at: the
// scalar's text, style and tag, the node's position, and aliases as links to
// their anchored node. YamlReader walks such a document with the bounds of one
// read: a nesting budget and an alias budget.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/values/failure_text.hpp"

namespace norvane::values {

enum class YamlNodeKind : std::uint8_t { Scalar, Sequence, Mapping, Alias };
enum class YamlScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

class YamlDocument;

struct YamlNode {
    YamlNodeKind kind = YamlNodeKind::Scalar;
    YamlScalarStyle style = YamlScalarStyle::Plain;
    TextPosition position;
    std::uint32_t index = 0;  // in the document
    std::uint32_t tag_offset = 0, tag_length = 0;
    std::uint32_t text_offset = 0, text_length = 0;
    std::uint32_t first_child = 0, child_count = 0;  // mappings: key, value, key, value ...
    std::uint32_t target = 0;                        // aliases: the anchored node
    std::uint64_t events = 1;  // events this node stands for, aliases counted as what they replay

    bool is_scalar() const { return kind == YamlNodeKind::Scalar; }
    bool is_plain() const { return kind == YamlNodeKind::Scalar && style == YamlScalarStyle::Plain; }
};

class YamlDocument {
public:
    // Parses exactly one document. The nesting of the text is bounded by
    // `max_depth`; aliases stay links (following them is the reader's job).
    // A tag the core's reader ends elsewhere fails as in parse_yaml_value.
    static Result<YamlDocument> parse(std::string_view text, int max_depth = 128);

    // The root node; nullptr for an empty document (no node at all).
    const YamlNode* root() const { return nodes_.empty() ? nullptr : &nodes_[root_]; }
    const YamlNode& node(std::uint32_t index) const { return nodes_[index]; }
    // Sequence items, or mapping keys and values alternating.
    std::span<const std::uint32_t> children(const YamlNode& n) const {
        return std::span<const std::uint32_t>(children_).subspan(n.first_child, n.child_count);
    }
    std::string_view text(const YamlNode& n) const {
        return std::string_view(strings_).substr(n.text_offset, n.text_length);
    }
    // As the parser resolved it ("tag:yaml.org,2002:bool", "!custom"); empty when none.
    std::string_view tag(const YamlNode& n) const {
        return std::string_view(strings_).substr(n.tag_offset, n.tag_length);
    }
    std::size_t event_count() const { return events_; }

private:
    std::vector<YamlNode> nodes_;
    std::vector<std::uint32_t> children_;
    std::string strings_;
    std::uint32_t root_ = 0;
    std::size_t events_ = 0;

    friend class YamlDocumentBuilder;
};

struct YamlNodeEntry {
    const YamlNode* key;
    const YamlNode* value;
};

// One read over a document: the current nesting budget (128 at the start)
// and the alias budget (events replayed by aliases may not exceed 100 times
// the document's events).
class YamlReader {
public:
    explicit YamlReader(const YamlDocument& document, int budget = 128);

    const YamlDocument& document() const { return doc_; }
    const YamlNode* root() const { return doc_.root(); }

    // The node an alias stands for (the node itself when it is none).
    Result<const YamlNode*> resolve(const YamlNode& node);

    // Takes one unit of the nesting budget for a sequence or mapping; fails
    // with "recursion limit exceeded" when none is left. leave() gives it back.
    Status enter(const YamlNode& node);
    void leave() { ++budget_; }

    // The resolved mapping's entries (keys and values unresolved), after
    // entering it; a node of another kind fails with the invalid-type failure
    // expecting `expected`. Call leave() when done.
    Result<std::vector<YamlNodeEntry>> enter_mapping(const YamlNode& node, std::string_view expected);
    // The same for a sequence's items.
    Result<std::vector<const YamlNode*>> enter_sequence(const YamlNode& node, std::string_view expected);

    // The text of a mapping key, which must be a scalar.
    Result<std::string_view> key_text(const YamlNode& key);

    // Walks a value that nobody reads, with the same budgets.
    Status skip(const YamlNode& node);

    std::string_view text(const YamlNode& n) const { return doc_.text(n); }
    std::string_view tag(const YamlNode& n) const { return doc_.tag(n); }

    // What a resolved node reads as: "integer `5`", "string \"x\"", "unit value", "sequence", "map" ...
    std::string describe(const YamlNode& node) const;
    // The failure with the node's position appended.
    Failure at(const YamlNode& node, const Failure& failure) const;
    Failure invalid_type_at(const YamlNode& node, std::string_view expected) const;

private:
    const YamlDocument& doc_;
    int budget_;
    std::uint64_t replayed_ = 0;
};

// Tags of the core schema as the parser resolves them.
inline constexpr std::string_view kYamlNullTag = "tag:yaml.org,2002:null";
inline constexpr std::string_view kYamlBoolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kYamlIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kYamlFloatTag = "tag:yaml.org,2002:float";
inline constexpr std::string_view kYamlStrTag = "tag:yaml.org,2002:str";

}  // namespace norvane::values

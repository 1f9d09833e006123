#pragma once
// A redacted copy of the runtime configuration for the web view's views:
// host values of every node become "***", provider URLs become "***", and
// the host names and domains found that way are masked wherever they stand
// as whole names in the other top-level sections.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/values/value.hpp"

namespace norvane::enhance {

values::YamlMapping redact_runtime_nodes(const values::YamlMapping& config);

// The pieces of the redaction, exposed for their tests.
namespace redaction {

struct CollectedNames {
    std::set<std::string> hosts;    // every host text under a host key
    std::set<std::string> domains;  // registrable domains of "server" hosts
};

// Redacts the host values inside a node definition; `host_key` is the
// lower-cased host key the value stands under, or empty.
void redact_node_value(values::YamlValue& value, std::string_view host_key, CollectedNames& names);

// The registrable domain ("example.com", "example.co.uk"), or empty.
std::string registrable_domain(std::string_view host);

// Both sets, longest first, equal lengths in byte order.
std::vector<std::string> build_mask_list(const CollectedNames& names);

// Replaces whole-name occurrences of the listed names (case-insensitive) by
// "***", in list order; strings with none stay exactly as they were.
class HostMasker {
public:
    explicit HostMasker(std::vector<std::string> names);
    void mask(values::YamlValue& value) const;
    // The masked text, or nothing when no name occurs in it.
    std::optional<std::string> mask_text(std::string_view text) const;

private:
    std::vector<std::string> names_;
    // Names that can be found by their boundaries in the original text:
    // hashed by text for the single scan of each string.
    std::vector<std::pair<std::uint64_t, std::size_t>> index_;
    std::size_t longest_ = 0;
    // Names that begin or end with a boundary character or hold "*": a
    // replacement next to them can make them match, so every string is
    // searched for them.
    std::vector<std::size_t> always_;
};

}  // namespace redaction

}  // namespace norvane::enhance

#pragma once
// The proxies page's snapshot: every group of the running core with each
// member resolved to a group, one node record or a reason why not. Nodes of
// different providers may share a name; the runtime configuration's provider
// membership of a group decides which one the group means.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/controller/model/providers.hpp"
#include "libs/controller/model/proxy.hpp"
#include "src/enhance/group_readers.hpp"

namespace norvane::cmd {

enum class ProxyViewOrderSource : std::uint8_t { Runtime, Fallback };
enum class ProxyViewProviderState : std::uint8_t { Ready, Unavailable };

struct ProxyCapabilities {
    bool udp = false;
    bool xudp = false;
    bool tfo = false;
    bool mptcp = false;
    bool smux = false;
    friend bool operator==(const ProxyCapabilities&, const ProxyCapabilities&) = default;
};

// Names and ids are InlineText: a view of a large configuration holds
// hundreds of thousands of them, mostly short.

// Where a node record comes from: the core's own list (no provider) or a provider.
struct ProxyNodeSource {
    std::optional<std::string> provider_name;
    controller::InlineText proxy_name;
    friend bool operator==(const ProxyNodeSource&, const ProxyNodeSource&) = default;
};

struct ProxyNodeView {
    std::string record_id;
    controller::InlineText name;
    std::string proxy_type;
    std::vector<controller::DelayHistory> history;
    std::optional<controller::InlineText> id;
    std::optional<bool> hidden;
    std::optional<std::string> icon;
    std::optional<std::string> test_url;
    ProxyCapabilities capabilities;
    ProxyNodeSource source;
};

enum class ProxyMemberKind : std::uint8_t { Group, Node, Unresolved };
enum class ProxyMemberUnresolvedReason : std::uint8_t { Missing, Ambiguous, ProviderUnavailable };

struct ProxyMemberRef {
    ProxyMemberKind kind = ProxyMemberKind::Unresolved;
    controller::InlineText name;
    // For a node reference.
    std::string record_id;
    // For an unresolved one.
    ProxyMemberUnresolvedReason reason = ProxyMemberUnresolvedReason::Missing;
    friend bool operator==(const ProxyMemberRef&, const ProxyMemberRef&) = default;
};

struct ProxyGroupView {
    std::string name;
    std::string proxy_type;
    std::optional<std::string> now;
    std::optional<std::string> fixed;
    std::optional<bool> hidden;
    std::optional<std::string> icon;
    std::optional<std::string> test_url;
    std::vector<controller::DelayHistory> history;
    ProxyCapabilities capabilities;
    std::vector<ProxyMemberRef> members;
};

struct ProxyProviderView {
    std::string name;
    std::string vehicle_type;
    std::optional<std::string> updated_at;
    std::optional<controller::SubScriptionInfo> subscription_info;
    std::vector<std::string> proxy_record_ids;
};

struct ProxyViewV1 {
    std::uint8_t schema_version = 1;
    ProxyViewOrderSource order_source = ProxyViewOrderSource::Fallback;
    ProxyViewProviderState provider_state = ProxyViewProviderState::Ready;
    std::optional<ProxyGroupView> global;
    std::optional<std::string> direct;
    std::vector<ProxyGroupView> groups;
    // Sorted by record id, byte by byte.
    std::vector<ProxyNodeView> records;
    std::vector<std::string> standalone;
    std::vector<ProxyProviderView> providers;
};

using GroupProviderMembers = std::map<std::string, enhance::GroupProviderMembership>;

// `providers` is absent when the providers could not be fetched. Delay
// histories are moved out of both replies.
ProxyViewV1 build_proxy_view(const std::vector<std::string>& runtime_group_names,
                             controller::Proxies& proxies, const GroupProviderMembers& group_members,
                             std::optional<controller::ProxyProviders>& providers);

// The view as the page reads it (compact JSON, keys in their fixed order).
void write_json(std::string& out, const ProxyViewV1& view);

}  // namespace norvane::cmd

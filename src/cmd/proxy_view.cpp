/*
 * Joins the core's proxy table with the provider lists into one view, and writes that view as
 * JSON. build_proxy_view first turns core nodes, then the nodes of participating providers, into
 * records with string ids; next it resolves group members to those ids; last it sorts the records.
 * Groups have to be built between the first and last step, because resolving uses the lookup
 * tables in BuildContext and indexes into the unsorted record list. Groups get no record of their
 * own and are referred to by name. write_json needs only the finished view.
 */
#include "src/cmd/proxy_view.hpp"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "libs/codec/text.hpp"
#include "libs/controller/model/json_writer.hpp"

namespace norvane::cmd {

namespace {

using controller::Proxy;

constexpr std::string_view kGlobal = "GLOBAL";

std::optional<std::string> copy_text(const controller::OptionalText& text) {
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

ProxyCapabilities capabilities_of(const Proxy& p) {
    return {p.udp, p.xudp, p.tfo, p.mptcp, p.smux};
}

// The caller supplies id, name and source, since these differ between core and provider nodes;
// everything else is read from the proxy.
ProxyNodeView node_view(std::string record_id, std::string_view name, const Proxy& p,
                        ProxyNodeSource source) {
    ProxyNodeView v;
    v.record_id = std::move(record_id);
    v.name = std::string(name);
    v.proxy_type = std::string(p.type.text());
    v.history = p.history;
    if (p.id) v.id = p.id->str();
    v.hidden = p.hidden;
    v.icon = copy_text(p.icon);
    v.test_url = copy_text(p.test_url);
    v.capabilities = capabilities_of(p);
    v.source = std::move(source);
    return v;
}

// The presence of a member list makes a group, even if the list is empty; the type text is not
// consulted.
bool is_group(const Proxy& p) {
    return p.all.has_value();
}

// One provider node that carries a given name.
struct Candidate {
    std::uint32_t provider = 0;  // index into the view's providers
    std::uint32_t record = 0;    // index into the records built so far
};

// What a member name stands for, worked out once per view: the same names
// recur in many groups.
struct NameInfo {
    ProxyMemberKind kind = ProxyMemberKind::Unresolved;
    // Null when the core's table lacks the name. It points into BuildContext::core_ids, which must
    // not be resized after the first lookup. For a group it points to an empty string, so kind has
    // to be tested first.
    const std::string* core_id = nullptr;
    // Set only for a name that the core's table lacks and some provider node carries. The
    // candidates map must be complete before the first lookup, because the answer is cached.
    const std::vector<Candidate>* candidates = nullptr;
    // Occurrences so far in the group numbered `group`.
    std::size_t group = 0;
    // group_view zeroes this when `group` is not its own number, which spares clearing the whole
    // map for each group. Group numbers start at 1, so the initial 0 matches none.
    std::size_t seen = 0;
};

// What every group record needs, built once per view.
struct BuildContext {
    const controller::Proxies& proxies;
    const GroupProviderMembers& group_members;
    bool providers_available = false;
    // Core record id by the table position of a core node (empty for groups).
    std::vector<std::string> core_ids;
    // Candidates address this list by index rather than by pointer, because it still grows after
    // the context is made and may move its elements.
    const std::vector<ProxyNodeView>& records;
    // Keyed by node name. Providers are read one after another, so each list ascends by provider
    // index, as the binary search in nth_match requires.
    std::unordered_map<std::string_view, std::vector<Candidate>> candidates;
    std::unordered_map<std::string_view, std::uint32_t> provider_index;
    std::unordered_map<std::string_view, NameInfo> names;
    // Numbers the groups as they are built, for NameInfo::seen.
    std::size_t group_number = 0;
};

// Resolves a name on first use and returns the cached entry afterwards. The core's table wins: a
// name found there gets no candidates, even if providers carry it too. A name found nowhere keeps
// both pointers null and stays Unresolved.
NameInfo& name_info(BuildContext& ctx, std::string_view m) {
    auto [slot, fresh] = ctx.names.try_emplace(m);
    if (!fresh) return slot->second;
    NameInfo& info = slot->second;
    auto entry = ctx.proxies.proxies.find(m);
    if (entry != ctx.proxies.proxies.end()) {
        info.kind = is_group(entry->second) ? ProxyMemberKind::Group : ProxyMemberKind::Node;
        // The offset in the table is also the slot in core_ids, because build_proxy_view advances
        // its position for groups as well as nodes.
        info.core_id = &ctx.core_ids[static_cast<std::size_t>(entry - ctx.proxies.proxies.begin())];
    } else if (auto cands = ctx.candidates.find(m); cands != ctx.candidates.end()) {
        info.candidates = &cands->second;
    }
    return info;
}

// Compares whole type names without regard to ASCII case: "vmess" excludes "Vmess", but "vm" does
// not. An empty list excludes nothing.
bool type_excluded(std::string_view type, const std::vector<std::string>& excluded) {
    return std::any_of(excluded.begin(), excluded.end(),
                       [&](const std::string& piece) { return codec::ascii_iequals(type, piece); });
}

// Entry k of a member name's match list: its candidates taken provider by
// provider in the order of the group's provider list (a provider listed twice
// contributes twice), leaving out excluded types. Walks only as far as entry k.
std::optional<std::uint32_t> nth_match(const BuildContext& ctx,
                                       const enhance::GroupProviderMembership& members,
                                       const std::vector<std::int64_t>& provider_list,
                                       const std::vector<Candidate>& candidates, std::size_t k) {
    // Counts only candidates that are not excluded. With the provider list [1, 0], record 5 from
    // provider 0 and records 8 and 9 from provider 1, entries 0, 1 and 2 are 8, 9 and 5, and entry
    // 3 does not exist.
    std::size_t count = 0;
    for (std::int64_t provider : provider_list) {
        if (provider < 0) continue;
        // Candidates come in provider order.
        auto range = std::equal_range(
            candidates.begin(), candidates.end(), Candidate{static_cast<std::uint32_t>(provider), 0},
            [](const Candidate& a, const Candidate& b) { return a.provider < b.provider; });
        for (auto c = range.first; c != range.second; ++c) {
            if (type_excluded(ctx.records[c->record].proxy_type, members.exclude_types)) continue;
            if (count++ == k) return c->record;
        }
    }
    return std::nullopt;
}

// Requires a proxy with a member list, since p.all is dereferenced unchecked. The records,
// candidates and provider indexes must be complete by now. Every member yields one reference in
// the same order, resolved or not.
ProxyGroupView group_view(BuildContext& ctx, std::string_view name, const Proxy& p) {
    ProxyGroupView g;
    g.name = std::string(name);
    g.proxy_type = std::string(p.type.text());
    g.now = copy_text(p.now);
    g.fixed = copy_text(p.fixed);
    g.hidden = p.hidden;
    g.icon = copy_text(p.icon);
    g.test_url = copy_text(p.test_url);
    g.history = p.history;
    g.capabilities = capabilities_of(p);

    const enhance::GroupProviderMembership* members = nullptr;
    // The group's providers as view indexes; -1 for one that takes no part.
    std::vector<std::int64_t> provider_list;
    // A group without known membership keeps `members` null; its provider nodes then resolve only
    // where a name has a single candidate.
    if (auto found = ctx.group_members.find(g.name); found != ctx.group_members.end()) {
        members = &found->second;
        for (const auto& name : members->providers) {
            auto p = ctx.provider_index.find(name);
            provider_list.push_back(p == ctx.provider_index.end() ? -1 : std::int64_t{p->second});
        }
    }
    const std::size_t group_number = ++ctx.group_number;

    const auto& all = *p.all;
    g.members.reserve(all.size());
    for (const auto& member : all) {
        std::string_view m = member.view();
        NameInfo& info = name_info(ctx, m);
        ProxyMemberRef ref;
        ref.name = m;
        // Tested ahead of core_id, which is also set for groups but leads to an empty id.
        if (info.kind == ProxyMemberKind::Group) {
            ref.kind = ProxyMemberKind::Group;
        } else if (info.core_id) {
            ref.kind = ProxyMemberKind::Node;
            ref.record_id = *info.core_id;
        } else if (!ctx.providers_available) {
            // Without provider lists, a name unknown to the core may still belong to a provider,
            // so it is not reported as missing.
            ref.reason = ProxyMemberUnresolvedReason::ProviderUnavailable;
        } else if (!info.candidates) {
            ref.reason = ProxyMemberUnresolvedReason::Missing;
        } else {
            if (info.group != group_number) {
                info.group = group_number;
                info.seen = 0;
            }
            // Repeats of a name within one group stand for successive matches. If two listed
            // providers each carry "HK" and the group lists it twice, the first has k = 0 and
            // takes the first provider's node, the second has k = 1 and takes the other's.
            std::size_t k = info.seen++;
            const auto& cands = *info.candidates;
            std::optional<std::uint32_t> match;
            if (members) {
                match = nth_match(ctx, *members, provider_list, cands, k);
                // Past the end of the list: its first entry.
                if (!match && k > 0) match = nth_match(ctx, *members, provider_list, cands, 0);
            }
            if (match) {
                ref.kind = ProxyMemberKind::Node;
                ref.record_id = ctx.records[*match].record_id;
            } else if (cands.size() == 1) {
                // Only one provider node in the view has this name, so it is used even though the
                // group's membership gave no match.
                ref.kind = ProxyMemberKind::Node;
                ref.record_id = ctx.records[cands.front().record].record_id;
            } else {
                ref.reason = ProxyMemberUnresolvedReason::Ambiguous;
            }
        }
        g.members.push_back(std::move(ref));
    }
    return g;
}

// A provider of any other kind gets no index, no records and no candidates, so its nodes cannot be
// matched to group members.
bool provider_takes_part(const controller::VehicleType& type) {
    using controller::VehicleKind;
    return type == VehicleKind::HTTP || type == VehicleKind::File || type == VehicleKind::Inline;
}

}  // namespace

// Relies on the proxy table being sorted by name and on offsets into it being stable. Absent
// providers do not stop the build: the view is marked Unavailable and holds core records only.
ProxyViewV1 build_proxy_view(const std::vector<std::string>& runtime_group_names,
                             controller::Proxies& proxies, const GroupProviderMembers& group_members,
                             std::optional<controller::ProxyProviders>& providers) {
    ProxyViewV1 view;
    std::vector<ProxyNodeView> records;
    BuildContext ctx{proxies, group_members, providers.has_value(), {}, records, {}, {}, {}, 0};

    // Core records, in the table's name order.
    ctx.core_ids.resize(proxies.proxies.size());
    std::vector<const controller::ProxyTable::value_type*> groups;
    std::size_t position = 0;
    for (auto& entry : proxies.proxies) {
        if (is_group(entry.second)) {
            groups.push_back(&entry);
        } else {
            // Ids number the nodes, not the table rows. For node A, group G and node B, the ids
            // are "c:0" for A and "c:1" for B, and core_ids holds "c:0", an empty string and
            // "c:1".
            std::string id = "c:" + std::to_string(records.size());
            ctx.core_ids[position] = id;
            records.push_back(node_view(std::move(id), entry.first.view(), entry.second,
                                        {std::nullopt, entry.first.str()}));
        }
        ++position;
    }
    // Records below this index are core nodes; the standalone list is drawn from them.
    const std::size_t core_count = records.size();

    if (providers) {
        for (auto& [name, provider] : providers->providers) {
            if (!provider_takes_part(provider.vehicle_type)) continue;
            // Counts only participating providers, so it equals the place this one takes in
            // view.providers at the end of the pass. The first node of the second such provider
            // gets the id "p:1:0".
            auto index = static_cast<std::uint32_t>(view.providers.size());
            ctx.provider_index.emplace(name, index);
            ProxyProviderView pv;
            pv.name = name;
            pv.vehicle_type = std::string(provider.vehicle_type.text());
            pv.updated_at = provider.updated_at;
            pv.subscription_info = provider.subscription_info;
            pv.proxy_record_ids.reserve(provider.proxies.size());
            std::string prefix = "p:" + std::to_string(index) + ":";
            for (std::size_t j = 0; j < provider.proxies.size(); ++j) {
                Proxy& node = provider.proxies[j];
                std::string id = prefix + std::to_string(j);
                pv.proxy_record_ids.push_back(id);
                // Has to run before the push_back below: the current size is the index this node
                // is about to get.
                ctx.candidates[node.name.view()].push_back(
                    {index, static_cast<std::uint32_t>(records.size())});
                records.push_back(node_view(std::move(id), node.name.view(), node, {name, node.name}));
            }
            view.providers.push_back(std::move(pv));
        }
    } else {
        view.provider_state = ProxyViewProviderState::Unavailable;
    }

    // Groups: "GLOBAL" apart, then the runtime order, then the rest by name.
    std::vector<bool> placed(groups.size(), false);
    // Binary search works because `groups` was filled in the table's name order.
    auto group_position = [&](std::string_view name) -> std::optional<std::size_t> {
        auto it = std::lower_bound(groups.begin(), groups.end(), name,
                                   [](const auto* e, std::string_view n) { return e->first.view() < n; });
        if (it == groups.end() || (*it)->first.view() != name) return std::nullopt;
        return static_cast<std::size_t>(it - groups.begin());
    };
    view.groups.reserve(groups.size());
    // Marking it as placed keeps "GLOBAL" out of view.groups in both loops below.
    if (auto g = group_position(kGlobal)) {
        placed[*g] = true;
        view.global = group_view(ctx, kGlobal, groups[*g]->second);
    }
    for (const auto& name : runtime_group_names) {
        auto g = group_position(name);
        // Skips names the core does not report as groups and names already placed, so a repeated
        // name adds no second group.
        if (!g || placed[*g]) continue;
        placed[*g] = true;
        view.groups.push_back(group_view(ctx, name, groups[*g]->second));
        // Reached only when a runtime name has placed a group; a list naming just "GLOBAL" or
        // unknown groups leaves the order source unchanged.
        view.order_source = ProxyViewOrderSource::Runtime;
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (!placed[i]) view.groups.push_back(group_view(ctx, groups[i]->first.view(), groups[i]->second));
    }

    // "DIRECT" and "REJECT" lead the standalone list; the rest follow in name order.
    auto core_id = [&](std::string_view name) -> std::optional<std::string> {
        // Gives nothing for an absent name or for a group, so `direct` stays empty if "DIRECT" is
        // not a node.
        auto it = proxies.proxies.find(name);
        if (it == proxies.proxies.end() || is_group(it->second)) return std::nullopt;
        return ctx.core_ids[static_cast<std::size_t>(it - proxies.proxies.begin())];
    };
    view.direct = core_id("DIRECT");
    if (view.direct) view.standalone.push_back(*view.direct);
    if (auto reject = core_id("REJECT")) view.standalone.push_back(*reject);
    // Must run before the records are moved out below, while the core nodes still come first.
    for (std::size_t i = 0; i < core_count; ++i) {
        const auto& r = records[i];
        if (r.name.view() != "DIRECT" && r.name.view() != "REJECT") view.standalone.push_back(r.record_id);
    }

    // Ids sort as text, so "c:10" comes before "c:2", and core ids come before provider ids.
    // Members, providers and the standalone list hold ids rather than positions, so reordering
    // does not break them.
    std::vector<std::size_t> order(records.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return records[a].record_id < records[b].record_id; });
    view.records.reserve(records.size());
    for (std::size_t i : order) view.records.push_back(std::move(records[i]));
    return view;
}

namespace {

using controller::append_json_string;
using controller::JsonObjectWriter;

void write_history(std::string& out, const std::vector<controller::DelayHistory>& history) {
    out += '[';
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (i) out += ',';
        JsonObjectWriter w(out);
        w.string("time", history[i].time.view());
        w.unsigned_int("delay", history[i].delay);
        w.close();
    }
    out += ']';
}

void write_capabilities(JsonObjectWriter& w, const ProxyCapabilities& c) {
    w.boolean("udp", c.udp);
    w.boolean("xudp", c.xudp);
    w.boolean("tfo", c.tfo);
    w.boolean("mptcp", c.mptcp);
    w.boolean("smux", c.smux);
}

// This text is part of the JSON; the return after the switch serves only a value outside the
// enumerators.
std::string_view reason_text(ProxyMemberUnresolvedReason reason) {
    switch (reason) {
        case ProxyMemberUnresolvedReason::Missing:
            return "missing";
        case ProxyMemberUnresolvedReason::Ambiguous:
            return "ambiguous";
        case ProxyMemberUnresolvedReason::ProviderUnavailable:
            return "provider-unavailable";
    }
    return "missing";
}

// Absent optional fields are left out rather than written as null. The members array is appended
// by hand to the string that key() returns, so each member's writer must be closed before the next
// comma, and the group's own writer last.
void write_group(std::string& out, const ProxyGroupView& g) {
    JsonObjectWriter w(out);
    w.string("name", g.name);
    w.string("type", g.proxy_type);
    if (g.now) w.string("now", *g.now);
    if (g.fixed) w.string("fixed", *g.fixed);
    if (g.hidden) w.boolean("hidden", *g.hidden);
    if (g.icon) w.string("icon", *g.icon);
    if (g.test_url) w.string("testUrl", *g.test_url);
    write_history(w.key("history"), g.history);
    write_capabilities(w, g.capabilities);
    std::string& members = w.key("members");
    members += '[';
    for (std::size_t i = 0; i < g.members.size(); ++i) {
        if (i) members += ',';
        const auto& m = g.members[i];
        JsonObjectWriter mw(members);
        switch (m.kind) {
            case ProxyMemberKind::Group:
                mw.string("kind", "group");
                mw.string("name", m.name.view());
                break;
            case ProxyMemberKind::Node:
                mw.string("kind", "node");
                mw.string("name", m.name.view());
                mw.string("recordId", m.record_id);
                break;
            case ProxyMemberKind::Unresolved:
                mw.string("kind", "unresolved");
                mw.string("name", m.name.view());
                mw.string("reason", reason_text(m.reason));
                break;
        }
        mw.close();
    }
    members += ']';
    w.close();
}

void write_node(std::string& out, const ProxyNodeView& n) {
    JsonObjectWriter w(out);
    w.string("recordId", n.record_id);
    w.string("name", n.name.view());
    w.string("type", n.proxy_type);
    write_history(w.key("history"), n.history);
    if (n.id) w.string("id", n.id->view());
    if (n.hidden) w.boolean("hidden", *n.hidden);
    if (n.icon) w.string("icon", *n.icon);
    if (n.test_url) w.string("testUrl", *n.test_url);
    write_capabilities(w, n.capabilities);
    JsonObjectWriter s(w.key("source"));
    // Core records are built without a provider name, so its presence alone tells the two sources
    // apart.
    if (n.source.provider_name) {
        s.string("kind", "provider");
        s.string("providerName", *n.source.provider_name);
    } else {
        s.string("kind", "core");
    }
    s.string("proxyName", n.source.proxy_name.view());
    s.close();
    w.close();
}

void write_provider(std::string& out, const ProxyProviderView& p) {
    JsonObjectWriter w(out);
    w.string("name", p.name);
    w.string("vehicleType", p.vehicle_type);
    if (p.updated_at) w.string("updatedAt", *p.updated_at);
    // The whole object is left out when the provider reported no subscription data.
    if (p.subscription_info) {
        JsonObjectWriter s(w.key("subscriptionInfo"));
        s.signed_int("upload", p.subscription_info->upload);
        s.signed_int("download", p.subscription_info->download);
        s.signed_int("total", p.subscription_info->total);
        s.signed_int("expire", p.subscription_info->expire);
        s.close();
    }
    w.string_list("proxyRecordIds", p.proxy_record_ids);
    w.close();
}

}  // namespace

void write_json(std::string& out, const ProxyViewV1& view) {
    // A view of a large configuration runs to tens of megabytes: grow once.
    std::size_t members = 0;
    for (const auto& g : view.groups) members += g.members.size();
    // Estimates 320 bytes per record and 72 per group member: 1,000 records and 10,000 members
    // reserve 1,040,000 bytes beyond the current text. A low estimate costs only further growth.
    // The members of "global" are not counted.
    out.reserve(out.size() + view.records.size() * 320 + members * 72);
    JsonObjectWriter w(out);
    w.unsigned_int("schemaVersion", view.schema_version);
    w.string("orderSource", view.order_source == ProxyViewOrderSource::Runtime ? "runtime" : "fallback");
    w.string("providerState", view.provider_state == ProxyViewProviderState::Ready ? "ready" : "unavailable");
    // "global" and "direct" are written as null when absent, so both keys are present in every
    // document.
    if (view.global) {
        write_group(w.key("global"), *view.global);
    } else {
        w.null("global");
    }
    if (view.direct) {
        w.string("direct", *view.direct);
    } else {
        w.null("direct");
    }
    std::string& groups = w.key("groups");
    groups += '[';
    for (std::size_t i = 0; i < view.groups.size(); ++i) {
        if (i) groups += ',';
        write_group(groups, view.groups[i]);
    }
    groups += ']';
    // Records form an object keyed by id, so a reader can look up a member's recordId directly.
    // This writer has to be closed before `w` writes its next key.
    JsonObjectWriter records(w.key("records"));
    for (const auto& r : view.records) write_node(records.key(r.record_id), r);
    records.close();
    w.string_list("standalone", view.standalone);
    std::string& providers = w.key("providers");
    providers += '[';
    for (std::size_t i = 0; i < view.providers.size(); ++i) {
        if (i) providers += ',';
        write_provider(providers, view.providers[i]);
    }
    providers += ']';
    w.close();
}

}  // namespace norvane::cmd

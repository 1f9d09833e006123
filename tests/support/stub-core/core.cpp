/*
 * Keeps the state of a running stub core and builds the controller's JSON replies from it. The
 * constructor reads the stored group choices and applies them to the config, and install swaps in
 * a new config and applies them again, so choices can outlive a reload. Selecting, unfixing and
 * recording delays change the proxies inside the config in place, and the reply builders read
 * those same objects on each call. Tracked connections and traffic totals live beside the config
 * and are not touched by a reload. Nothing here takes a lock, so callers on several threads have
 * to take turns.
 */
#include "tests/support/stub-core/core.hpp"

#include "tests/support/stub-core/options.hpp"
#include "tests/support/stub-core/util.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace norvane::stub_core {

namespace {

// The 11th sample pushes out the oldest, so back() is the latest result and the size stays at 10
// or less.
constexpr std::size_t kHistoryLimit = 10;
constexpr const char* kSelectionsFile = "stub-core-selected.json";

// Map-backed objects of the core come out with sorted keys.
ojson sorted(const ojson& obj) {
    // The JSON type keeps keys in the order they were added, so adding them in sorted order fixes
    // the output. Only the top level is sorted; nested objects keep the order they were built in.
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    ojson out = ojson::object();
    for (const auto& k : keys) out[k] = obj.at(k);
    return out;
}

ojson history_json(const std::deque<DelaySample>& h) {
    ojson arr = ojson::array();
    for (const auto& s : h) arr.push_back(ojson{{"time", s.time}, {"delay", s.delay}});
    return arr;
}

void push_sample(std::deque<DelaySample>& h, DelaySample s) {
    h.push_back(std::move(s));
    while (h.size() > kHistoryLimit) h.pop_front();
}

}  // namespace

Core::Core(std::string home, std::string config_path, CoreConfig config, Behaviour behaviour)
    : home_(std::move(home)),
      config_path_(std::move(config_path)),
      config_(std::move(config)),
      behaviour_(std::move(behaviour)) {
    // Loading comes first, as applying works from the loaded choices. Both need home_ and config_,
    // which the initializer list has already set.
    load_selections();
    apply_selections();
}

// The kept values are copied from the old config into the new one, so all of this must happen
// before the move at the end overwrites config_.
void Core::install(CoreConfig config, bool force_ports) {
    // A reload never changes the controller or its secret.
    config.external_controller = config_.external_controller;
    config.external_controller_unix = config_.external_controller_unix;
    config.secret = config_.secret;
    config.cors = config_.cors;
    // Without force the running listener settings win. If the core runs with mixed-port 0 and the
    // new file says 7890, the port stays 0.
    if (!force_ports) {
        for (const char* key :
             {"port", "socks-port", "redir-port", "tproxy-port", "mixed-port", "allow-lan", "bind-address"})
            config.general[key] = config_.general[key];
    }
    // Delay histories, alive flags and pins sit inside the proxies and go with the old config. The
    // remembered choices are held apart from it and are put back by the next call.
    config_ = std::move(config);
    apply_selections();
}

void Core::load_selections() {
    std::ifstream in(join_path(home_, kSelectionsFile));
    if (!in) return;
    // The last argument turns parse exceptions off. Broken text gives a discarded value, which is
    // not an object, so a damaged file counts as no choices at all.
    auto doc = ojson::parse(in, nullptr, false);
    if (!doc.is_object()) return;
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it->is_string()) selections_[it.key()] = it->get<std::string>();
}

void Core::save_selections() const {
    if (!config_.store_selected) return;
    ojson doc = ojson::object();
    for (const auto& [g, m] : selections_) doc[g] = m;
    std::string path = join_path(home_, kSelectionsFile);
    // The new content goes to a second file that is then renamed over the first. On POSIX the
    // rename replaces the old file in one step, so a reader finds the old choices or the new ones,
    // never half a file.
    std::string tmp = path + ".tmp";
    {
        // The block around the stream closes it before the rename, so buffered data is written out
        // by then.
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) return;
        out << doc.dump();
    }
    std::rename(tmp.c_str(), path.c_str());
}

void Core::apply_selections() {
    if (!config_.store_selected) return;
    for (auto& p : config_.proxies) {
        if (!p.is_group()) continue;
        auto it = selections_.find(p.name);
        if (it == selections_.end()) continue;
        // A remembered member that has left the group is skipped and the config's own default
        // stands. The entry stays remembered and applies again if a later config brings the member
        // back.
        if (std::find(p.all.begin(), p.all.end(), it->second) == p.all.end()) continue;
        if (p.type == "Selector") p.now = it->second;
        if (p.type == "URLTest" || p.type == "Fallback") p.fixed = it->second;
    }
}

// Gives an empty string for groups that pick no single member, such as LoadBalance.
std::string Core::current_member(const Proxy& g) const {
    if (g.type == "Selector") return g.now;
    if (g.type != "URLTest" && g.type != "Fallback") return "";
    // A pin is returned without asking whether the member is alive.
    if (!g.fixed.empty()) return g.fixed;
    if (g.type == "Fallback") {
        // Takes the first living member in the listed order, and the first of all when none is
        // alive.
        for (const auto& m : g.all)
            if (const Proxy* p = config_.find(m); p && p->alive) return m;
        return g.all.empty() ? "" : g.all.front();
    }
    std::string best = g.all.empty() ? "" : g.all.front();
    // Zero means that nothing has been measured yet, which works because samples of 0 are skipped
    // as failures. With last delays of 0, 120 and 80 the third member wins. On a tie the earlier
    // one stays, and with no usable sample the first member is returned.
    unsigned best_delay = 0;
    for (const auto& m : g.all) {
        const Proxy* p = config_.find(m);
        if (!p || !p->alive || p->history.empty() || p->history.back().delay == 0) continue;
        if (best_delay == 0 || p->history.back().delay < best_delay) {
            best = m;
            best_delay = p->history.back().delay;
        }
    }
    return best;
}

// Lists the way from the final proxy back to the starting name: Proxy pointing to Auto pointing to
// HK 01 gives HK 01, Auto, Proxy.
std::vector<std::string> Core::chain_of(const std::string& name) const {
    std::vector<std::string> chain{name};
    std::string at = name;
    // The limit ends the walk when groups refer to each other in a circle.
    for (int depth = 0; depth < 32; ++depth) {
        const Proxy* p = config_.find(at);
        if (!p || !p->is_group()) break;
        std::string next = current_member(*p);
        // A group without a single current member is represented by its first one.
        if (next.empty() && !p->all.empty()) next = p->all.front();
        if (next.empty()) break;
        chain.insert(chain.begin(), next);
        at = next;
    }
    return chain;
}

// Returns an empty string on success and otherwise the error text. The checks run from the group
// to its type to the member, so an unknown group is reported before a wrong member.
std::string Core::select(const std::string& group, const std::string& member) {
    Proxy* g = config_.find(group);
    if (!g) return "Resource not found";
    if (!g->selectable()) return "Must be a Selector";
    if (std::find(g->all.begin(), g->all.end(), member) == g->all.end())
        return "Selector update error: proxy not exist";
    if (g->type == "Selector")
        g->now = member;
    else
        g->fixed = member;
    selections_[group] = member;
    save_selections();
    return "";
}

// True means the group can be pinned, even if no pin was set. Unknown names, Selectors and other
// types give false.
bool Core::unfix(const std::string& group) {
    Proxy* g = config_.find(group);
    if (!g || (g->type != "URLTest" && g->type != "Fallback")) return false;
    g->fixed.clear();
    return true;
}

// A delay of 0 stands for a failed test. The proxy's own history takes the raw result, while the
// history for the URL also needs satisfied. With delay 120 and satisfied false, the proxy is alive
// with a sample of 120, but the URL entry is not alive and records 0.
void Core::record_delay(const std::string& proxy, const std::string& url, unsigned delay, bool satisfied) {
    Proxy* p = config_.find(proxy);
    if (!p) return;
    std::string now = rfc3339_nano(std::chrono::system_clock::now());
    p->alive = delay > 0;
    push_sample(p->history, {now, delay});
    UrlState& st = p->extra[url];
    st.alive = delay > 0 && satisfied;
    push_sample(st.history, {now, st.alive ? delay : 0u});
}

ojson Core::proxy_json(const Proxy& p) const {
    ojson j = ojson::object();
    j["name"] = p.name;
    j["type"] = p.type;
    j["alive"] = p.alive;
    j["history"] = history_json(p.history);
    ojson extra = ojson::object();
    for (const auto& [url, st] : p.extra)
        extra[url] = ojson{{"alive", st.alive}, {"history", history_json(st.history)}};
    j["extra"] = extra;
    j["udp"] = p.udp;
    j["uot"] = p.uot;
    j["xudp"] = p.xudp;
    j["tfo"] = p.tfo;
    j["mptcp"] = p.mptcp;
    j["smux"] = p.smux;
    j["interface"] = p.interface_name;
    j["dialer-proxy"] = p.dialer_proxy;
    j["routing-mark"] = p.routing_mark;
    // Only single proxies carry an id. Groups go on to get their member list and the fields of
    // their type.
    if (!p.is_group()) {
        j["id"] = p.id;
        return sorted(j);
    }
    j["all"] = p.all;
    j["hidden"] = p.hidden;
    j["icon"] = p.icon;
    if (p.type == "Selector") {
        j["now"] = p.now;
    } else if (p.type == "URLTest" || p.type == "Fallback") {
        j["now"] = current_member(p);
        j["testUrl"] = p.test_url;
        j["expectedStatus"] = p.expected_status;
        j["fixed"] = p.fixed;
    } else if (p.type == "LoadBalance") {
        j["testUrl"] = p.test_url;
        j["expectedStatus"] = p.expected_status;
    }
    return sorted(j);
}

ojson Core::proxies_reply() const {
    std::vector<const Proxy*> all;
    for (const auto& p : config_.proxies) all.push_back(&p);
    // The map keeps insertion order, so the proxies are sorted by name before they go in. Sorting
    // pointers leaves the config's own order alone, which groups_reply follows.
    std::sort(all.begin(), all.end(), [](const Proxy* a, const Proxy* b) { return a->name < b->name; });
    ojson map = ojson::object();
    for (const Proxy* p : all) map[p->name] = proxy_json(*p);
    return ojson{{"proxies", map}};
}

ojson Core::groups_reply() const {
    ojson arr = ojson::array();
    for (const auto& p : config_.proxies)
        if (p.is_group()) arr.push_back(proxy_json(p));
    return ojson{{"proxies", arr}};
}

ojson Core::proxy_provider_json(const ProxyProvider& prov) const {
    ojson j = ojson::object();
    j["name"] = prov.name;
    j["type"] = "Proxy";
    j["vehicleType"] = prov.vehicle;
    ojson list = ojson::array();
    // Names that the config no longer resolves are left out of the list.
    for (const auto& n : prov.proxies)
        if (const Proxy* p = config_.find(n)) list.push_back(proxy_json(*p));
    j["proxies"] = list;
    j["testUrl"] = prov.test_url;
    j["expectedStatus"] = prov.expected_status;
    j["updatedAt"] = prov.updated_at;
    return sorted(j);
}

ojson Core::proxy_providers_reply() const {
    std::vector<const ProxyProvider*> all;
    for (const auto& p : config_.proxy_providers) all.push_back(&p);
    std::sort(all.begin(), all.end(), [](auto* a, auto* b) { return a->name < b->name; });
    ojson map = ojson::object();
    for (auto* p : all) map[p->name] = proxy_provider_json(*p);
    return ojson{{"providers", map}};
}

ojson Core::rule_providers_reply() const {
    std::vector<const RuleProvider*> all;
    for (const auto& p : config_.rule_providers) all.push_back(&p);
    std::sort(all.begin(), all.end(), [](auto* a, auto* b) { return a->name < b->name; });
    ojson map = ojson::object();
    for (auto* rp : all) {
        // These keys are added in alphabetical order by hand and not passed through sorted(), so a
        // new field has to go in at its place.
        ojson j = ojson::object();
        j["behavior"] = rp->behavior;
        j["format"] = rp->format;
        j["name"] = rp->name;
        if (rp->payload) j["payload"] = *rp->payload;
        j["ruleCount"] = rp->rule_count;
        j["type"] = "Rule";
        j["updatedAt"] = rp->updated_at;
        j["vehicleType"] = rp->vehicle;
        map[rp->name] = j;
    }
    return ojson{{"providers", map}};
}

ojson Core::rules_reply() const {
    ojson arr = ojson::array();
    for (const auto& r : config_.rules)
        arr.push_back(ojson{{"type", r.type}, {"payload", r.payload}, {"proxy", r.proxy}, {"size", r.size}});
    return ojson{{"rules", arr}};
}

ojson Core::connections_snapshot() const {
    // With no connections the field is null and not an empty array, as the route test expects.
    ojson list = nullptr;
    if (!connection_order_.empty()) {
        list = ojson::array();
        for (const auto& id : connection_order_) {
            // at() throws for an unknown id, so the order list and the map must hold the same ids
            // at all times.
            const auto& c = *connections_.at(id);
            list.push_back(ojson{{"id", c.id},
                                 {"metadata", c.metadata},
                                 {"upload", c.upload},
                                 {"download", c.download},
                                 {"start", c.start},
                                 {"chains", c.chains},
                                 {"rule", c.rule},
                                 {"rulePayload", c.rule_payload}});
        }
    }
    return ojson{{"downloadTotal", download_total_},
                 {"uploadTotal", upload_total_},
                 {"connections", list},
                 {"memory", last_memory_}};
}

std::shared_ptr<TrackedConnection> Core::track(ojson metadata, std::function<void()> close) {
    auto c = std::make_shared<TrackedConnection>();
    c->id = uuid_v4();
    c->metadata = std::move(metadata);
    c->start = rfc3339_nano(std::chrono::system_clock::now());
    c->close = std::move(close);
    // The connection follows the catch-all rule when there is one, else DIRECT.
    std::string target = "DIRECT";
    // A missing mode counts as "rule". Any mode other than global or rule leaves the target at
    // DIRECT.
    std::string mode = config_.general.value("mode", "rule");
    if (mode == "global") {
        target = "GLOBAL";
    } else if (mode == "rule") {
        for (const auto& r : config_.rules)
            if (r.type == "Match") {
                target = r.proxy;
                c->rule = "Match";
                break;
            }
    }
    // The chain is worked out once and stored, so choosing another member later does not change
    // connections already open.
    c->chains = chain_of(target);
    connections_[c->id] = c;
    connection_order_.push_back(c->id);
    return c;
}

void Core::untrack(const std::string& id) {
    connections_.erase(id);
    std::erase(connection_order_, id);
}

bool Core::close_connection(const std::string& id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return false;
    // The copied pointer keeps the connection alive after untrack drops it from the map.
    // Untracking comes first, so a callback that untracks the same id again finds nothing left to
    // remove.
    auto c = it->second;
    untrack(id);
    if (c->close) c->close();
    return true;
}

void Core::close_all_connections() {
    // The loop runs over a copy after both containers are emptied, so callbacks may untrack
    // connections without disturbing it.
    auto all = connections_;
    connections_.clear();
    connection_order_.clear();
    for (auto& [id, c] : all)
        if (c->close) c->close();
}

// The totals are independent of the tracked connections and do not shrink when one closes.
void Core::add_traffic(std::uint64_t up, std::uint64_t down) {
    upload_total_ += up;
    download_total_ += down;
}

// The second number in statm counts resident pages, so it is multiplied by the page size: 2500
// pages of 4096 bytes give 10240000. If the file cannot be read the result is 0.
std::uint64_t resident_memory() {
    std::ifstream in("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    if (!(in >> size >> resident)) return 0;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace norvane::stub_core

// get_proxy_view's work on 20,000 core nodes, 50 providers of 2,000 nodes
// each (the same names in every provider, so every member needs the
// provider membership to resolve) and 300 include-all groups of 2,000
// members: decoding both controller replies, reading the runtime
// configuration, building the view and writing it. The baseline does the
// same reading and writing with nlohmann: it parses both controller replies
// and serialises the view's JSON (held as an nlohmann value made once,
// before the rounds). A second baseline does it with simdjson: its DOM
// parse of both controller replies and `simdjson::minify` of the view's DOM,
// parsed once before the rounds. All three take turns over the rounds; the
// medians are compared.
//
// Second figure: get_runtime_yaml (masking the nodes, writing YAML, the
// emitter's pass) on a runtime configuration of 20 MB, against one libyaml
// parse and emit of the same text.

#include <fmt/format.h>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/libyaml_baseline.hpp"
#include "bench/support/profile_text.hpp"
#include "libs/controller/proxies_reader.hpp"
#include "libs/values/yaml.hpp"
#include "src/cmd/proxy_view.hpp"
#include "src/cmd/runtime_views.hpp"

namespace {

using namespace norvane;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kCoreNodes = 20000;
constexpr int kProviders = 50;
constexpr int kProviderNodes = 2000;
constexpr int kGroups = 300;
constexpr int kRounds = 7;

json history(int i) {
    return json::array({{{"time", "2025-03-14T09:26:53.435473281+08:00"}, {"delay", 200 + i % 97}}});
}

json node(const std::string& name, int i) {
    return {{"alive", true},
            {"history", history(i)},
            {"id", fmt::format("229ff5d1-178f-4bf9-a4c9-{:012x}", i)},
            {"name", name},
            {"type", i % 2 ? "Shadowsocks" : "Vmess"},
            {"udp", true},
            {"xudp", false},
            {"tfo", false},
            {"mptcp", false},
            {"smux", false},
            {"extra", json::object()}};
}

std::string shared_name(int j) {
    return fmt::format("🇭🇰 香港 {:04} | IEPL", j);
}

std::string proxies_body() {
    json proxies = json::object();
    for (int i = 0; i < kCoreNodes; ++i) {
        std::string name = fmt::format("core {:05}", i);
        proxies[name] = node(name, i);
    }
    proxies["DIRECT"] = node("DIRECT", 0);
    proxies["DIRECT"]["type"] = "Direct";
    proxies["REJECT"] = node("REJECT", 0);
    proxies["REJECT"]["type"] = "Reject";
    json members = json::array();
    for (int j = 0; j < kProviderNodes; ++j) members.push_back(shared_name(j));
    json global_members = json::array();
    for (int g = 0; g < kGroups; ++g) {
        std::string name = fmt::format("group {:03}", g);
        global_members.push_back(name);
        proxies[name] = {{"all", members}, {"now", members[0]},  {"history", json::array()},
                         {"name", name},   {"type", "Selector"}, {"udp", true}};
    }
    proxies["GLOBAL"] = {{"all", global_members},
                         {"now", global_members[0]},
                         {"history", json::array()},
                         {"name", "GLOBAL"},
                         {"type", "Selector"}};
    return json{{"proxies", proxies}}.dump();
}

std::string providers_body() {
    json providers = json::object();
    for (int p = 0; p < kProviders; ++p) {
        std::string name = fmt::format("provider {:02}", p);
        json nodes = json::array();
        for (int j = 0; j < kProviderNodes; ++j)
            nodes.push_back(node(shared_name(j), p * kProviderNodes + j));
        providers[name] = {{"name", name},
                           {"type", "Proxy"},
                           {"vehicleType", "HTTP"},
                           {"updatedAt", "2025-03-14T09:26:53Z"},
                           {"proxies", nodes}};
    }
    return json{{"providers", providers}}.dump();
}

std::string runtime_yaml() {
    std::string out = "proxy-providers:\n";
    for (int p = 0; p < kProviders; ++p) out += fmt::format("  provider {:02}: {{type: http}}\n", p);
    out += "proxy-groups:\n";
    for (int g = kGroups - 1; g >= 0; --g)
        out += fmt::format("  - {{name: group {:03}, type: select, include-all: true}}\n", g);
    return out;
}

constexpr std::size_t kRuntimeBytes = 20u << 20;

std::string large_runtime_text() {
    std::string out = "mixed-port: 7897\nmode: rule\nlog-level: info\n";
    // Nodes make most of a large runtime file; rules the rest.
    bench::append_proxy_nodes(out, 60000);
    out += "rules:\n";
    for (int i = 0; out.size() < kRuntimeBytes; ++i)
        out += fmt::format("- DOMAIN-SUFFIX,s{}.example.org,DIRECT\n", i);
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A reply body as the HTTP client holds it: with room past its end for the
// readers.
std::string held_body(std::string body) {
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    return body;
}

}  // namespace

int main() {
    const std::string proxies = held_body(proxies_body());
    const std::string providers = held_body(providers_body());
    auto runtime_value = values::parse_yaml_value(runtime_yaml());
    if (!runtime_value || !runtime_value->is_mapping()) {
        fmt::print(stderr, "runtime configuration does not parse\n");
        return 1;
    }
    const values::YamlMapping& runtime = runtime_value->as_mapping();

    std::size_t sink = 0;
    std::size_t view_bytes = 0;
    json view_value;
    auto baseline = [&] {
        auto start = Clock::now();
        auto parsed_proxies = json::parse(proxies);
        auto parsed_providers = json::parse(providers);
        std::string text = view_value.dump();
        sink += text.size() + parsed_proxies.size() + parsed_providers.size();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    std::string view_text;
    auto ours = [&] {
        auto start = Clock::now();
        auto p = controller::read_proxies_reply(proxies, "/proxies");
        auto q = controller::read_proxy_providers_reply(providers, "/providers/proxies");
        if (!p || !q) {
            fmt::print(stderr, "replies do not decode\n");
            std::exit(1);
        }
        auto names = enhance::collect_runtime_group_names(&runtime);
        auto members = enhance::collect_group_provider_members(&runtime);
        std::optional<controller::ProxyProviders> fetched(std::move(*q));
        auto view = cmd::build_proxy_view(names, *p, members, fetched);
        std::string text;
        cmd::write_json(text, view);
        view_bytes = text.size();
        view_text = std::move(text);
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };

    // Parsers kept across rounds; the view's DOM stays in its own.
    simdjson::dom::parser proxies_parser, providers_parser, view_parser;
    simdjson::dom::element view_dom;
    auto simdjson_baseline = [&] {
        auto start = Clock::now();
        simdjson::dom::element a, b;
        if (proxies_parser.parse(proxies).get(a) || providers_parser.parse(providers).get(b)) {
            fmt::print(stderr, "simdjson does not parse the replies\n");
            std::exit(1);
        }
        std::string text = simdjson::minify(view_dom);
        sink += text.size() + a.is_object() + b.is_object();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };

    // The baselines write the same view: take it from one run of ours.
    ours();
    view_value = json::parse(view_text);
    if (view_parser.parse(view_text).get(view_dom)) {
        fmt::print(stderr, "simdjson does not parse the view\n");
        return 1;
    }
    view_text = std::string();

    std::vector<double> base_ms, our_ms, simdjson_ms;
    for (int round = 0; round < kRounds; ++round) {
        // Each of the three goes first, second and third in turn.
        for (int k = 0; k < 3; ++k) {
            switch ((round + k) % 3) {
                case 0:
                    our_ms.push_back(ours());
                    break;
                case 1:
                    base_ms.push_back(baseline());
                    break;
                case 2:
                    simdjson_ms.push_back(simdjson_baseline());
                    break;
            }
        }
    }
    double b = median(base_ms);
    double o = median(our_ms);
    double sj = median(simdjson_ms);
    fmt::print("bench view proxies_body {} bytes\n", proxies.size());
    fmt::print("bench view providers_body {} bytes\n", providers.size());
    fmt::print("bench view view_json {} bytes\n", view_bytes);
    fmt::print("# view baseline: nlohmann parses both controller replies and writes the view's JSON\n");
    fmt::print("bench view nlohmann_parse_both_write_view {:.1f} ms\n", b);
    fmt::print("bench view get_proxy_view {:.1f} ms\n", o);
    fmt::print("# view simdjson baseline: DOM parse of both controller replies, minify of the view's DOM\n");
    fmt::print("bench view simdjson_parse_both_write_view {:.1f} ms\n", sj);
    fmt::print("ratio view {:.2f} target 1.5\n", o / b);
    fmt::print("ratio view_vs_simdjson {:.2f} target 3.0\n", o / sj);

    const std::string runtime_text = large_runtime_text();
    config::IRuntime runtime_doc;
    auto runtime_parsed = values::parse_yaml_value(runtime_text);
    if (!runtime_parsed || !runtime_parsed->is_mapping()) {
        fmt::print(stderr, "large runtime configuration does not parse\n");
        return 1;
    }
    runtime_doc.config = runtime_parsed->as_mapping();
    std::vector<double> yaml_base_ms, yaml_our_ms;
    auto yaml_baseline = [&] {
        auto start = Clock::now();
        sink += bench::libyaml_parse_emit(runtime_text);
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    auto yaml_ours = [&] {
        auto start = Clock::now();
        auto text = cmd::runtime_config_yaml(runtime_doc);
        if (!text) {
            fmt::print(stderr, "runtime YAML fails: {}\n", text.error().render());
            std::exit(1);
        }
        sink += text->size();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2) {
            yaml_base_ms.push_back(yaml_baseline());
            yaml_our_ms.push_back(yaml_ours());
        } else {
            yaml_our_ms.push_back(yaml_ours());
            yaml_base_ms.push_back(yaml_baseline());
        }
    }
    double yb = median(yaml_base_ms);
    double yo = median(yaml_our_ms);
    fmt::print("bench redact runtime_file {} bytes\n", runtime_text.size());
    fmt::print("bench redact libyaml_parse_emit {:.1f} ms\n", yb);
    fmt::print("bench redact get_runtime_yaml {:.1f} ms\n", yo);
    fmt::print("ratio redact {:.2f} target 1.5\n", yo / yb);
    return sink == 0;
}

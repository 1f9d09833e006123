// Runs every enhancement building block once per round over a generated
// runtime configuration (50,000 nodes, 100,000 rules) and compares each with
// one libyaml parse and emit of the same text, the baseline. The baseline and
// the blocks run in turn, a round at a time, on one processor; each figure
// is the median of the rounds.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/libyaml_baseline.hpp"
#include "bench/support/profile_text.hpp"
#include "bench/support/rounds.hpp"
#include "libs/values/yaml.hpp"
#include "src/enhance/builtin.hpp"
#include "src/enhance/dns_fingerprint.hpp"
#include "src/enhance/dns_tun.hpp"
#include "src/enhance/group_readers.hpp"
#include "src/enhance/group_refs.hpp"
#include "src/enhance/guard.hpp"
#include "src/enhance/json_text.hpp"
#include "src/enhance/listener_ports.hpp"
#include "src/enhance/merge.hpp"
#include "src/enhance/redact.hpp"
#include "src/enhance/script/engine.hpp"
#include "src/enhance/seq_edit.hpp"
#include "src/enhance/yaml_emitter.hpp"

namespace {

using namespace norvane;
using values::YamlMapping;
using values::YamlValue;

constexpr int kNodes = 50000;
constexpr int kRules = 100000;

// Writes the configuration as text, section by section. Some names in it lead nowhere: the groups
// use a provider "gone" though only "sub" is defined, and one tunnel points to "missing", which is
// none of the groups.
std::string generate_config() {
    std::string out;
    out.reserve(16 << 20);
    out += "mixed-port: 7890\nallow-lan: true\nbind-address: 127.0.0.1\nmode: script\nlog-level: info\n";
    out += "external-controller: 127.0.0.1:9090\nglobal-client-fingerprint: chrome\n";
    out += "dns:\n  enable: true\n  ipv6: true\n  nameserver:\n  - 223.5.5.5\n";
    out +=
        "  nameserver-policy:\n    '+.example.org': 1.1.1.1\n  fake-ip-filter:\n  - '*.lan'\n  - +.local\n";
    out += "tun:\n  enable: false\n  stack: system\n";
    out += "hosts:\n  n1.example.com: 10.0.0.1\n";
    bench::append_proxy_nodes(out, kNodes);
    out +=
        "proxy-providers:\n  sub:\n    type: http\n    url: https://sub.example.org/x\n    path: "
        "./sub.yaml\n";
    out += "proxy-groups:\n";
    // G0 is the one select group. Each group lists 500 nodes in sequence, so G19 holds numbers
    // 9500 to 9999 and the 20 groups name 10,000 different nodes; the modulo matters only if
    // kNodes falls below that.
    for (int g = 0; g < 20; ++g) {
        out += fmt::format("- name: G{}\n  type: {}\n  proxies:\n", g, g == 0 ? "select" : "url-test");
        for (int i = 0; i < 500; ++i) out += fmt::format("  - \"HK {:05}\"\n", (g * 500 + i) % kNodes);
        // True for groups 0, 4, 8, 12 and 16.
        if (g % 4 == 0) out += "  use: [sub, gone]\n";
    }
    out += "tunnels:\n- {network: [tcp], address: 127.0.0.1:6553, target: 1.1.1.1:53, proxy: G1}\n";
    out += "- {network: [tcp], address: 127.0.0.1:6554, target: 1.1.1.1:53, proxy: missing}\n";
    out += "rules:\n";
    const char* kinds[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR", "GEOIP"};
    for (int i = 0; i < kRules; ++i) {
        int k = i % 5;
        if (k == 3) {
            out += fmt::format("- IP-CIDR,10.{}.{}.0/24,DIRECT,no-resolve\n", (i >> 8) & 255, i & 255);
        } else if (k == 4) {
            out += "- GEOIP,CN,DIRECT\n";
        } else if (i % 100 == 0) {
            // A multiple of 100 is also a multiple of 5, so k is 0 here and the kind is
            // DOMAIN-SUFFIX. This gives 1,000 rules; i = 60,000 wraps to n10000.example.com.
            out += fmt::format("- {},n{}.example.com,G0\n", kinds[k], i % kNodes);
        } else {
            // The name carries i itself, so these rules are all different, and the deletions
            // prepared in main can name them exactly.
            out += fmt::format("- {},s{}.example.org,G0\n", kinds[k], i);
        }
    }
    out += "- MATCH,G0\n";
    return out;
}

// One building block and its figures. In each round prepare makes the input and fills timed, timed
// runs under the clock, and timed is then emptied. The last two members have defaults, so the list
// in main gives only a name, a target and a prepare function.
struct Block {
    const char* name;
    double target;  // most the block may take, as a share of the baseline
    // Prepares its input (not timed) and returns the timed part.
    std::function<std::function<void()>()> prepare;
    bench::Samples samples = {};
    // Owns the round's input and result through what it captured, so setting it to null frees
    // both.
    std::function<void()> timed = {};
};

// A volatile write may not be optimised away, so work whose size ends up here cannot be dropped as
// unused.
volatile std::size_t g_sink = 0;

void keep(std::size_t v) {
    g_sink = g_sink + v;
}

}  // namespace

int main(int argc, char** argv) {
    bench::keep_to_one_processor();
    // The optional argument is the number of rounds. atoi gives 0 for text that is no number, and
    // max raises that and negative values to 1. The default of 11 is odd, so the median is a
    // middle sample.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    const std::string text = generate_config();
    std::printf("bench enhance input_size %.2f MiB\n", static_cast<double>(text.size()) / (1 << 20));

    auto parsed = values::parse_yaml_value(text);
    if (!parsed || !parsed->is_mapping()) {
        std::fprintf(stderr, "generated configuration does not read back\n");
        return 1;
    }
    // Stays unchanged for the whole run; blocks that alter their input work on a copy, so each
    // round starts from the same data.
    const YamlMapping config = parsed->as_mapping();
    const YamlMapping base =
        *values::parse_yaml_value(
             "mixed-port: 7897\nsocks-port: 7898\nport: 7899\nexternal-controller: "
             "127.0.0.1:9097\nmode: rule\nlog-level: info\nallow-lan: true\ntun: {stack: gvisor}\n")
             ->get_mapping();
    const YamlMapping dns_file =
        *values::parse_yaml_value("hosts: {router.lan: 192.168.1.1}\ndns: {enable: true, ipv6: true}\n")
             ->get_mapping();

    config::SeqMap rules_edit;
    for (int i = 0; i < 10; ++i)
        rules_edit.prepend.emplace_back(fmt::format("DOMAIN,added{}.example.org,DIRECT", i));
    // Rules with i % 5 == 1 are of kind DOMAIN, so i * 5 + 1 names rules that exist: s1, s6 and so
    // on up to s4996. Each deletion therefore finds a match and does not merely scan the list.
    for (int i = 0; i < 1000; ++i)
        rules_edit.delete_.push_back(fmt::format("DOMAIN,s{}.example.org,G0", i * 5 + 1));
    config::SeqMap proxies_edit;
    for (int i = 0; i < 10; ++i) {
        YamlMapping p;
        p.insert(YamlValue("name"), YamlValue(fmt::format("added {}", i)));
        p.insert(YamlValue("type"), YamlValue("ss"));
        proxies_edit.append.emplace_back(std::move(p));
    }
    // Every seventh number from 0 to 6993, written in the same form as the names in the groups.
    for (int i = 0; i < 1000; ++i) proxies_edit.delete_.push_back(fmt::format("HK {:05}", i * 7));

    // Written once here, so the emit_yaml block times only its work on the finished text.
    std::string yaml_text = *values::write_yaml_mapping(config);
    // A script may hand back at most 10 MiB: its input keeps the first
    // 50,000 rules.
    std::string json_text;
    {
        YamlMapping smaller = config;
        auto& rules = smaller.find_mut("rules")->as_sequence();
        // The list has 100,001 entries with the closing MATCH rule, so the cut drops that rule as
        // well. Only the copy shrinks; config keeps them all.
        rules.resize(kRules / 2);
        (void)enhance::write_mapping_json(json_text, smaller);
    }
    std::printf("bench enhance script_input_size %.2f MiB\n",
                static_cast<double>(json_text.size()) / (1 << 20));

    // The input copy is made before the clock starts and the result is freed
    // after it stops: both cost as much as the largest block.
    auto by_copy = [&](auto fn) {
        // Wraps a function that takes a mapping and returns one. The outer call gives the block's
        // prepare function, and each call of that gives a new timed function with its own copy.
        return [&, fn]() -> std::function<void()> {
            auto copy = std::make_shared<YamlMapping>(config);
            auto result = std::make_shared<YamlMapping>();
            // std::function needs a callable that can be copied, and the shared pointers make that
            // cheap. The input is moved out when this runs, so it may run only once for each
            // prepare.
            return [copy, result, fn]() mutable {
                *result = fn(std::move(*copy));
                keep(result->size());
            };
        };
    };
    auto by_ref = [&](auto fn) {
        // For functions that only read: no copy is made, and fn must return a size for keep.
        // Whatever fn builds inside is freed while the clock still runs.
        return [&, fn]() -> std::function<void()> { return [&config, fn]() { keep(fn(config)); }; };
    };

    // The number after each name is its target as a share of the baseline: with a baseline of 200
    // ms, 0.05 allows 10 ms and 2.0 allows 400 ms.
    std::vector<Block> blocks = {
        {"merge_into_config", 0.05,
         by_copy([&](YamlMapping m) { return enhance::merge_into_config(base, std::move(m)); })},
        {"lowercase_keys_cloned", 0.5,
         by_copy([](YamlMapping m) { return enhance::lowercase_keys_cloned(m); })},
        {"order_runtime_config_keys", 0.05,
         by_copy([](YamlMapping m) { return enhance::order_runtime_config_keys(std::move(m)); })},
        {"apply_listener_ports", 0.05, by_copy([&](YamlMapping m) {
             return enhance::apply_listener_ports(std::move(m), base, false, true, false);
         })},
        {"adjust_dns_fake_ip_ipv6", 0.05,
         by_copy([](YamlMapping m) { return enhance::adjust_dns_fake_ip_ipv6(std::move(m), true); })},
        {"apply_dns_settings", 0.05,
         by_copy([&](YamlMapping m) { return enhance::apply_dns_settings(std::move(m), dns_file).first; })},
        {"guard_capture_compare_apply", 0.05, by_copy([&](YamlMapping m) {
             auto tun_keys = enhance::collect_tun_keys_present(base);
             auto guard = enhance::build_guard_snapshot(m, tun_keys, dns_file);
             // Both captures read m with no edit between them, so the block times capturing and
             // comparing and not any real change. They have to come before m is moved into the
             // last call.
             auto before = enhance::capture_guard_snapshot(guard, m);
             auto after = enhance::capture_guard_snapshot(guard, m);
             keep(enhance::collect_discarded_keys(guard, before, after).size());
             return enhance::apply_guard_snapshot(std::move(guard), std::move(m));
         })},
        {"profile_dns_fingerprint", 0.05, by_ref([](const YamlMapping& m) {
             // A missing fingerprint counts as size 0.
             return enhance::profile_dns_fingerprint("uid", m)->value_or("").size();
         })},
        {"apply_seq_edits", 0.3, by_copy([&](YamlMapping m) {
             // The second edit works on the result of the first, so the figure is the sum of a
             // rules edit and a proxies edit.
             m = enhance::apply_seq_edit(std::move(m), rules_edit, "rules");
             return enhance::apply_seq_edit(std::move(m), proxies_edit, "proxies");
         })},
        {"apply_builtin_enhancements", 0.3, by_copy([](YamlMapping m) {
             return enhance::apply_builtin_enhancements(std::move(m), "pallow-mihomo", true);
         })},
        {"apply_global_client_fingerprint", 0.3,
         by_copy([](YamlMapping m) { return enhance::apply_global_client_fingerprint(std::move(m)); })},
        {"check_group_member_references", 0.3,
         by_copy([](YamlMapping m) { return enhance::check_group_member_references(std::move(m)); })},
        {"prune_dangling_tunnels", 0.3, by_copy([](YamlMapping m) {
             // Works in place, so the mapping is handed back for by_copy to hold until the clock
             // has stopped.
             enhance::prune_dangling_tunnels(m);
             return m;
         })},
        {"group_readers", 0.3, by_ref([](const YamlMapping& m) {
             return enhance::collect_runtime_group_names(&m).size() +
                    enhance::collect_group_provider_members(&m).size();
         })},
        {"redact_runtime_nodes", 1.0,
         by_copy([](YamlMapping m) { return enhance::redact_runtime_nodes(m); })},
        {"emit_yaml", 1.0,
         [&]() -> std::function<void()> {
             return [&yaml_text]() { keep(enhance::emit_yaml(yaml_text).size()); };
         }},
        {"script_json_text", 1.0, by_ref([](const YamlMapping& m) {
             // The figure includes the copy with lowercase keys as well as the JSON written from
             // it.
             std::string out;
             (void)enhance::write_mapping_json(out, enhance::lowercase_keys_cloned(m));
             return out.size();
         })},
        {"script_engine_run", 2.0,
         [&]() -> std::function<void()> {
             return [&json_text]() {
                 script::EngineLimits limits;
                 // The deadline is a fixed moment and not a duration, so it has to be set anew for
                 // each run.
                 limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                 auto outcome = script::run_script_in_engine(
                     "function main(config) { config.rules.unshift('MATCH,DIRECT'); return config; }",
                     json_text, "bench", limits);
                 // Two layers can fail: the outer one when the engine gives no outcome, the inner
                 // one when the outcome carries an error in place of a result. Either way the time
                 // would be worthless, so the bench stops.
                 if (!outcome || !outcome->result) {
                     std::fprintf(
                         stderr, "script run failed: %s\n",
                         outcome ? outcome->result.error().c_str() : outcome.error().render().c_str());
                     std::exit(1);
                 }
                 keep(outcome->result->size());
             };
         }},
    };

    std::vector<bench::Piece> pieces;
    bench::Samples baseline;
    // The baseline is the first piece of the list. It has nothing to prepare, so its first
    // function is left empty.
    pieces.push_back({{},
                      [&] {
                          keep(bench::libyaml_parse_emit(text));
                          return true;
                      },
                      &baseline});
    // The pieces keep references to the blocks and pointers to their samples, so the vector must
    // not grow or move from here on.
    for (auto& b : blocks) {
        // The input copy is made before the clock starts, and what the block
        // made is freed after it stops.
        pieces.push_back({[&b] { b.timed = b.prepare(); },
                          [&b] {
                              b.timed();
                              return true;
                          },
                          &b.samples, 1, [&b] { b.timed = nullptr; }});
    }
    bench::run_rounds(1, rounds, pieces);
    std::printf("bench enhance libyaml_parse_emit %.2f ms\n", baseline.median());
    for (const auto& b : blocks) std::printf("bench enhance %s %.2f ms\n", b.name, b.samples.median());
    // A second loop, so that the ratio lines follow after all the times. A block at 12 ms against
    // a baseline of 240 ms has a ratio of 0.05.
    for (const auto& b : blocks)
        std::printf("%s\n", bench::ratio_line(fmt::format("enhance_{}", b.name), b.samples, baseline,
                                              fmt::format("{:.2f}", b.target), 3)
                                .c_str());
    return 0;
}

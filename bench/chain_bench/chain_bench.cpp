// The enhancement chain over a generated profile (50,000 nodes, 100,000
// rules) with one Merge item, then the write of "quorvel.yaml", against one
// libyaml parse and emit of the profile's text (the baseline). Runs with one
// small Script item are reported on their own: on the full profile the
// script stops at the 10 MiB limit of the configuration handed to it, so its
// cost is also measured on a profile of 20,000 nodes and 40,000 rules.
// Every piece runs once a round, in turn with the others, all on one
// processor; each figure is the median of the rounds in processor time, and
// the baseline's figure is the time of one of three passes in a row, a
// stretch about as long as the chain's.

#include <stdlib.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/support/libyaml_baseline.hpp"
#include "bench/support/profile_text.hpp"
#include "bench/support/rounds.hpp"
#include "src/config/config.hpp"
#include "src/enhance/runtime/runtime_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace norvane;

constexpr int kNodes = 50000;
constexpr int kRules = 100000;
constexpr int kRounds = 25;
constexpr int kBaselinePasses = 3;
// A profile small enough for a script: the configuration handed to a script
// is limited to 10 MiB of JSON, which the full profile exceeds.
constexpr int kScriptNodes = 20000;
constexpr int kScriptRules = 40000;

std::string generate_profile(int nodes, int rule_count) {
    std::string out;
    out.reserve(16 << 20);
    out += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n";
    out += "dns:\n  enable: true\n  nameserver:\n  - 223.5.5.5\n";
    bench::append_proxy_nodes(out, nodes);
    out +=
        "proxy-providers:\n  sub:\n    type: http\n    url: https://sub.example.org/x\n    path: "
        "./sub.yaml\n";
    out += "proxy-groups:\n";
    for (int g = 0; g < 20; ++g) {
        out += fmt::format("- name: G{}\n  type: {}\n  proxies:\n", g, g == 0 ? "select" : "url-test");
        for (int i = 0; i < 500; ++i) out += fmt::format("  - \"HK {:05}\"\n", (g * 500 + i) % nodes);
    }
    out += "rules:\n";
    const char* kinds[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR", "GEOIP"};
    for (int i = 0; i < rule_count; ++i) {
        int k = i % 5;
        if (k == 3) {
            out += fmt::format("- IP-CIDR,10.{}.{}.0/24,DIRECT,no-resolve\n", (i >> 8) & 255, i & 255);
        } else if (k == 4) {
            out += "- GEOIP,CN,DIRECT\n";
        } else {
            out += fmt::format("- {},s{}.example.org,G0\n", kinds[k], i);
        }
    }
    out += "- MATCH,G0\n";
    return out;
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

template <class T>
T run(runtime::Task<T> task) {
    return runtime::global().block_on(std::move(task));
}

void switch_profile(const std::string& uid) {
    auto profiles = run(config::Config::profiles());
    profiles.edit_draft([&](config::IProfiles& p) { p.current = uid; });
    profiles.commit();
}

// The small profile's script really ran (its rule leads the list) rather
// than stopping at a limit; its log says why when not.
bool script_ran() {
    auto doc = run(config::Config::runtime()).latest();
    const values::YamlValue* rules = doc->config ? doc->config->find("rules") : nullptr;
    if (rules != nullptr && rules->is_sequence() && !rules->as_sequence().empty() &&
        rules->as_sequence()[0] == values::YamlValue("DOMAIN,bench.example,DIRECT"))
        return true;
    for (const auto& [uid, lines] : doc->script_logs) {
        for (const auto& [level, text] : lines) {
            if (level == "exception") std::fprintf(stderr, "script %s: %s\n", uid.c_str(), text.c_str());
        }
    }
    return false;
}

// One full chain: generation into the draft, then the file.
bool chain_once() {
    if (auto s = run(config::generate_runtime_config()); !s) {
        std::fprintf(stderr, "generation failed: %s\n", s.error().render().c_str());
        std::exit(1);
    }
    if (auto p = run(config::generate_runtime_file()); !p) {
        std::fprintf(stderr, "writing failed: %s\n", p.error().render().c_str());
        std::exit(1);
    }
    return true;
}

}  // namespace

int main() {
    bench::keep_to_one_processor();
    char pattern[] = "/tmp/chain-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    fs::path tmp = pattern;
    ::setenv("XDG_DATA_HOME", tmp.c_str(), 1);
    fs::create_directories(tmp / "run");
    fs::permissions(tmp / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (tmp / "run").c_str(), 1);
    fs::path home = tmp / "com.norvane.pallow";

    std::string profile = generate_profile(kNodes, kRules);
    std::string small = generate_profile(kScriptNodes, kScriptRules);
    write_file(home / "config.yaml", "mixed-port: 7897\nmode: rule\nlog-level: info\n");
    write_file(home / "pallow.yaml", "enable_builtin_enhanced: true\n");
    write_file(home / "profiles" / "p.yaml", profile);
    write_file(home / "profiles" / "q.yaml", small);
    write_file(home / "profiles" / "m.yaml", "unified-delay: false\nsniffer:\n  enable: false\n");
    write_file(home / "profiles" / "s.js",
               "function main(config, name) {\n  config.rules.unshift('DOMAIN,bench.example,DIRECT');\n"
               "  return config;\n}\n");
    write_file(home / "profiles.yaml",
               "current: plain\nitems:\n"
               "- {uid: plain, type: local, file: p.yaml, option: {merge: m}}\n"
               "- {uid: scripted, type: local, file: p.yaml, option: {merge: m, script: s}}\n"
               "- {uid: small, type: local, file: q.yaml, option: {merge: m}}\n"
               "- {uid: small-scripted, type: local, file: q.yaml, option: {merge: m, script: s}}\n"
               "- {uid: m, type: merge, file: m.yaml}\n"
               "- {uid: s, type: script, file: s.js}\n");

    (void)runtime::register_runtime(std::make_shared<runtime::Runtime>(runtime::RuntimeSettings{4, 8}));

    bench::Samples baseline, chain, scripted, small_plain, small_scripted;
    auto on = [](std::string uid) { return [uid = std::move(uid)] { switch_profile(uid); }; };
    // The baseline is measured just before and just after the chain, so that
    // the two are measured in the same stretch of the machine's speed.
    const bench::Piece libyaml{{},
                               [&] {
                                   if (bench::libyaml_parse_emit(profile) == 0) std::exit(1);
                                   return true;
                               },
                               &baseline,
                               kBaselinePasses};
    bench::run_rounds(1, kRounds,
                      {libyaml,
                       {on("plain"), chain_once, &chain},
                       libyaml,
                       {on("scripted"), chain_once, &scripted},
                       {on("small"), chain_once, &small_plain},
                       {on("small-scripted"), [] { return chain_once() && script_ran(); }, &small_scripted}},
                      /*in_turn=*/false);
    const int script_failures = kRounds - static_cast<int>(small_scripted.count());

    std::printf("bench chain profile_size %.1f MiB\n", static_cast<double>(profile.size()) / (1 << 20));
    std::printf("bench chain libyaml_parse_emit %.1f ms\n", baseline.median());
    std::printf("bench chain chain_and_write %.1f ms\n", chain.median());
    std::printf("bench chain chain_and_write_with_script_over_limit %.1f ms\n", scripted.median());
    std::printf("bench chain small_profile_chain_and_write %.1f ms\n", small_plain.median());
    std::printf("bench chain small_profile_chain_and_write_with_script %.1f ms\n", small_scripted.median());
    std::printf("bench chain small_profile_script_share %.1f ms\n",
                small_scripted.median() - small_plain.median());
    std::printf("bench chain small_profile_script_failed_rounds %d of %d\n", script_failures, kRounds);
    std::printf("%s\n", bench::ratio_line("chain", chain, baseline, "3.0").c_str());

    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
}

// Subscription import and node restore at size.
//
// import: a 100,000-node subscription served from a loopback server, fetched
// into a new remote item (download, body check, chain items stored) against a
// plain libcurl download of the same body and one libyaml parse of it. Each
// is run once alone for its peak memory, then the two run in turn, a round at
// a time, and each time figure is the median of the rounds.
// restore: the core's /proxies of 10,000 nodes and 200 groups read, the
// restore plan made for 200 stored choices and the selections asked for.
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <yaml.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "bench/support/rounds.hpp"
#include "libs/controller/model/proxy.hpp"
#include "src/config/config.hpp"
#include "src/feat/selected_nodes.hpp"
#include "src/feat/subscription.hpp"
#include "src/utils/net/tests/test_pki.hpp"
#include "src/utils/net/tests/test_servers.hpp"

namespace {

using namespace norvane;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 100000;
constexpr int kRounds = 3;
constexpr int kImportRounds = 9;

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

template <class F>
double best_ms(F&& f) {
    double best = 1e300;
    for (int i = 0; i < kRounds; ++i) {
        auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// The baseline: one libcurl GET and one libyaml pass over the events.
std::size_t curl_and_libyaml(const std::string& url) {
    std::string body;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (curl_easy_perform(easy) != CURLE_OK) std::abort();
    curl_easy_cleanup(easy);
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    std::size_t events = 0;
    for (;;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) std::abort();
        bool end = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
        ++events;
        if (end) break;
    }
    yaml_parser_delete(&parser);
    return events;
}

// A subscription of `nodes` websocket nodes of about 500 bytes each, as the
// large providers write them.
std::string subscription_body(int nodes) {
    std::string out = "mixed-port: 7890\nproxies:\n";
    out.reserve(static_cast<std::size_t>(nodes) * 520 + 64);
    for (int i = 0; i < nodes; ++i) {
        out += fmt::format(
            "  - name: \"HK {0:06} | IEPL premium line\"\n"
            "    type: vmess\n"
            "    server: hk{0:06}.edge.example-provider.net\n"
            "    port: {1}\n"
            "    uuid: 5f0c3a1e-7b2d-4c9a-9e61-{0:012x}\n"
            "    alterId: 0\n"
            "    cipher: auto\n"
            "    udp: true\n"
            "    tls: true\n"
            "    skip-cert-verify: false\n"
            "    servername: hk{0:06}.edge.example-provider.net\n"
            "    network: ws\n"
            "    ws-opts:\n"
            "      path: /ray/{0:06}/websocket-tunnel-entry\n"
            "      headers:\n"
            "        Host: hk{0:06}.edge.example-provider.net\n"
            "    client-fingerprint: chrome\n",
            i, 10000 + i % 50000);
    }
    out +=
        "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies: [\"HK 000000 | IEPL premium "
        "line\"]\n";
    return out;
}

std::string proxies_reply(int nodes, int groups) {
    nlohmann::json proxies = nlohmann::json::object();
    std::vector<std::string> names;
    for (int i = 0; i < nodes; ++i) {
        std::string name = fmt::format("HK {:05}", i);
        names.push_back(name);
        proxies[name] = {{"name", name},
                         {"type", i % 2 ? "Shadowsocks" : "Vmess"},
                         {"udp", true},
                         {"history", nlohmann::json::array()}};
    }
    for (int g = 0; g < groups; ++g) {
        std::string name = fmt::format("Group {:03}", g);
        nlohmann::json all = nlohmann::json::array();
        for (int i = g; i < nodes; i += groups) all.push_back(names[static_cast<std::size_t>(i)]);
        proxies[name] = {{"name", name},  {"type", "Selector"}, {"all", all},
                         {"now", all[0]}, {"udp", true},        {"history", nlohmann::json::array()}};
    }
    return nlohmann::json{{"proxies", proxies}}.dump();
}

}  // namespace

int main() {
    net::testing::TempDir home;
    ::setenv("XDG_DATA_HOME", home.path().string().c_str(), 1);
    std::filesystem::create_directories(home.path() / "com.norvane.pallow" / "profiles");
    runtime::global().block_on(config::global_config());

    std::string body = subscription_body(kNodes);
    net::testing::TestServer server(
        net::testing::TlsMode::None, nullptr, [&](const net::testing::SeenRequest&) {
            return net::testing::Answer{net::testing::http_response(200, "OK", body)};
        });
    std::string url = server.origin() + "/sub";
    std::fprintf(stdout, "bench import body %.1f MB\n", static_cast<double>(body.size()) / 1e6);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto baseline_run = [&] {
        (void)curl_and_libyaml(url);
        return true;
    };
    auto ours_run = [&] {
        auto item = runtime::global().block_on(
            feat::fetch_remote_profile_item(url, std::nullopt, std::nullopt, std::nullopt));
        if (!item) {
            std::fprintf(stderr, "%s\n", item.error().render().c_str());
            std::abort();
        }
        return true;
    };
    // The peak memory only grows: the baseline's is taken before ours runs.
    baseline_run();
    long baseline_peak = peak_rss_kib();
    ours_run();
    long ours_peak = peak_rss_kib();
    bench::Samples baseline, ours;
    bench::run_rounds(0, kImportRounds, {{{}, baseline_run, &baseline}, {{}, ours_run, &ours}});
    std::fprintf(stdout, "bench import baseline %.1f ms\n", baseline.median());
    std::fprintf(stdout, "bench import ours %.1f ms\n", ours.median());
    std::fprintf(stdout, "bench import baseline_peak_rss %.1f MB\n",
                 static_cast<double>(baseline_peak) / 1024);
    std::fprintf(stdout, "bench import peak_rss %.1f MB\n", static_cast<double>(ours_peak) / 1024);
    std::fprintf(stdout, "%s\n", bench::ratio_line("import", ours, baseline, "1.5").c_str());

    // Node restore: read the reply, plan 200 stored choices, ask for each selection.
    std::string reply = proxies_reply(10000, 200);
    std::vector<config::PrfSelected> stored;
    for (int g = 0; g < 200; ++g)
        stored.push_back({fmt::format("Group {:03}", g), fmt::format("HK {:05}", g + 200)});
    std::size_t selections = 0;
    double restore = best_ms([&] {
        auto proxies = controller::deserialize_proxies_reply(reply, "/proxies");
        if (!proxies) std::abort();
        auto plan =
            chain::plan_selected_nodes_activation(stored, nullptr, feat::groups_for(stored, *proxies));
        selections = plan.activations.size();
    });
    std::fprintf(stdout, "bench restore reply %.1f MB\n", static_cast<double>(reply.size()) / 1e6);
    std::fprintf(stdout, "bench restore read_and_plan %.1f ms\n", restore);
    std::fprintf(stdout, "bench restore selections %zu count\n", selections);
    return 0;
}

// From launch to the page loaded, and the resident memory of the program with
// its web processes right after, for the program and for a minimal GTK +
// WebKitGTK program loading the same page; then a tray menu rebuild with
// 5,000 nodes in 50 groups.

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "libs/shell/headless_services.hpp"
#include "src/core/tray/menu.hpp"
#include "tests/gui/desktop_session.hpp"
#include "tests/gui/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Sample {
    double startup_ms = 0;
    double rss_mib = 0;
};

// Resident memory of `root` and every process below it.
double tree_rss_mib(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
        if (pid <= 0) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        parents.emplace_back(pid, ppid);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (auto [pid, ppid] : parents) {
            if (ppid == tree[i]) tree.push_back(pid);
        }
    }
    double kib = 0;
    for (pid_t pid : tree) {
        std::ifstream status(fmt::format("/proc/{}/status", pid));
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmRSS:")) kib += std::atof(line.c_str() + 6);
        }
    }
    return kib / 1024.0;
}

template <class Ready>
Sample measure(const fs::path& program, const std::map<std::string, std::optional<std::string>>& env,
               const fs::path& out, Ready ready) {
    auto start = Clock::now();
    norvane::testing::Child child(program, env, out, out.string() + ".err");
    Sample sample;
    if (!norvane::testing::wait_until(ready, 60s)) {
        std::fprintf(stderr, "%s did not load its page\n", program.c_str());
        return sample;
    }
    sample.startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::this_thread::sleep_for(1s);  // let the page settle before memory is read
    sample.rss_mib = tree_rss_mib(child.pid());
    child.send(SIGTERM);
    (void)child.wait_for(30s);
    return sample;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void tray_rebuild() {
    norvane::controller::Proxies proxies;
    std::vector<std::string> group_names;
    for (int g = 0; g < 50; ++g) {
        std::vector<std::string> members;
        for (int n = 0; n < 100; ++n) {
            std::string node = fmt::format("node-{}-{}", g, n);
            members.push_back(node);
            norvane::controller::Proxy p;
            p.history.push_back({"t", static_cast<std::uint16_t>(50 + n)});
            proxies.proxies.insert_or_assign(node, std::move(p));
        }
        norvane::controller::Proxy group;
        group.all = norvane::controller::TextList(members);
        group.now = members.front();
        proxies.proxies.insert_or_assign(fmt::format("group-{}", g), std::move(group));
    }
    norvane::tray::TrayMenuInput in;
    in.mode = "rule";
    in.proxies = &proxies;
    norvane::shell::HeadlessTray tray;
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        auto start = Clock::now();
        auto menu = norvane::tray::build_tray_menu(in);
        (void)tray.set_menu(menu.entries);
        runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::printf("bench tray_rebuild 5000_nodes_50_groups %.2f ms\n", median(runs));
}

}  // namespace

int main() {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "startup_bench needs a display: run it under xvfb-run -a\n");
        return 2;
    }
    std::vector<double> ours_ms, ours_rss, base_ms, base_rss;
    for (int run = 0; run < 3; ++run) {
        char pattern[] = "/tmp/norvane-startup-XXXXXX";
        fs::path dir = mkdtemp(pattern);
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
        // A core beside the program (one a user put there) runs on a port
        // and under lock files of the run's own: the program itself may be
        // running on this machine, holding the default port and the
        // account's core lock, and the bench must not take them from it.
        norvane::testing::write_own_mixed_port(dir / "data" / "com.norvane.pallow");
        const std::map<std::string, std::optional<std::string>> env = {
            {"XDG_DATA_HOME", (dir / "data").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            // The baseline's web caches too stay out of the account's own.
            {"XDG_CACHE_HOME", (dir / "cache").string()},
            {"GSETTINGS_BACKEND", "keyfile"},
            {"XDG_RUNTIME_DIR", (dir / "run").string()},
            {"NORVANE_SERVICE_LOCK_FILE", (dir / "run" / "core-execution.lock").string()},
            {"NORVANE_SERVICE_LEGACY_LOCK_FILE", (dir / "run" / "legacy.lock").string()},
            {"NORVANE_CORE_USER_LOCK_FILE", (dir / "run" / "user.lock").string()},
            {"NORVANE_WEBVIEW_CONSOLE", "1"},
        };
        // The page reports through the bridge once it has loaded; the program
        // echoes its console on standard output (the log file is written later).
        fs::path ours_out = dir / "ours.out";
        Sample ours = measure(NORVANE_PROGRAM, env, ours_out, [&] {
            return norvane::testing::read_file(ours_out).find("app_info answered") != std::string::npos;
        });
        fs::path base_out = dir / "base.out";
        const auto& base_env = env;
        Sample base;
        base = [&] {
            auto start = Clock::now();
            std::string script = fmt::format("exec '{}' '{}'", BASELINE_PROGRAM, PAGE_FILE);
            // The baseline takes its page as an argument; Child runs programs without arguments.
            std::ofstream(dir / "baseline.sh") << "#!/bin/sh\n" << script << "\n";
            fs::permissions(dir / "baseline.sh", fs::perms::owner_all);
            norvane::testing::Child child(dir / "baseline.sh", base_env, base_out, dir / "base.err");
            Sample s;
            if (!norvane::testing::wait_until(
                    [&] {
                        return norvane::testing::read_file(base_out).find("page loaded") != std::string::npos;
                    },
                    60s))
                return s;
            s.startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            std::this_thread::sleep_for(1s);
            s.rss_mib = tree_rss_mib(child.pid());
            child.send(SIGTERM);
            (void)child.wait_for(30s);
            return s;
        }();
        ours_ms.push_back(ours.startup_ms);
        ours_rss.push_back(ours.rss_mib);
        base_ms.push_back(base.startup_ms);
        base_rss.push_back(base.rss_mib);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    double oms = median(ours_ms), bms = median(base_ms), orss = median(ours_rss), brss = median(base_rss);
    std::printf("bench startup program_to_page_loaded %.1f ms\n", oms);
    std::printf("bench startup baseline_to_page_loaded %.1f ms\n", bms);
    std::printf("bench rss program_after_start %.1f MiB\n", orss);
    std::printf("bench rss baseline_after_start %.1f MiB\n", brss);
    std::printf("ratio startup %.2f target 1.3\n", bms > 0 ? oms / bms : 0.0);
    std::printf("ratio rss %.2f target 1.3\n", brss > 0 ? orss / brss : 0.0);
    tray_rebuild();
    return 0;
}

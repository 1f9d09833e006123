// The whole road from a profile with its chain items to "quorvel.yaml" and
// its check by the stand-in core, in a temporary home folder.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/logging/capture.hpp"
#include "libs/values/yaml.hpp"
#include "src/config/config.hpp"
#include "src/core/backup/restore.hpp"
#include "src/core/backup/testing/zip_reader.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/core/validate/core_check.hpp"
#include "src/enhance/guard.hpp"
#include "src/enhance/runtime/mixed_port_override.hpp"
#include "src/enhance/runtime/runtime_file.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "tests/support/stub-core/program.hpp"

namespace norvane::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Status = ipc::ValidationOutcome::Status;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One home folder for the whole process: the configuration store is loaded
// from it once.
class HomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        (void)runtime::register_runtime(std::make_shared<runtime::Runtime>(runtime::RuntimeSettings{2, 8}));
        data_env_.emplace("XDG_DATA_HOME", tmp_.path().string());
        fs::create_directories(tmp_.path() / "run");
        fs::permissions(tmp_.path() / "run", fs::perms::owner_all);
        runtime_env_.emplace("XDG_RUNTIME_DIR", (tmp_.path() / "run").string());
        journal_env_.emplace("NORVANE_STUB_CORE_JOURNAL", (tmp_.path() / "journal.jsonl").string());
        behaviour_env_.emplace("NORVANE_STUB_CORE", std::nullopt);
        home = tmp_.path() / "com.norvane.pallow";
        fs::copy(fs::path(NORVANE_RUNTIME_TESTDATA) / "home", home, fs::copy_options::recursive);
        fs::create_directories(home / "cache");
        validate::set_core_dir_provider([]() -> Result<fs::path> { return fs::path(NORVANE_STUB_CORE_DIR); });
        journal = tmp_.path() / "journal.jsonl";
    }
    void TearDown() override { validate::set_core_dir_provider(nullptr); }

    static inline fs::path home;
    static inline fs::path journal;

private:
    platform::testing::TempDir tmp_;
    std::optional<platform::testing::ScopedEnv> data_env_, runtime_env_, journal_env_, behaviour_env_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

template <class T>
T run(runtime::Task<T> task) {
    return runtime::global().block_on(std::move(task));
}

std::size_t check_starts() {
    std::size_t n = 0;
    std::ifstream in(HomeEnvironment::journal);
    std::string line;
    while (std::getline(in, line)) {
        auto record = nlohmann::json::parse(line, nullptr, false);
        n +=
            record.is_object() && record.value("event", "") == "start" && record.value("mode", "") == "check";
    }
    return n;
}

void switch_profile(const std::string& uid) {
    auto profiles = run(Config::profiles());
    profiles.edit_draft([&](IProfiles& p) { p.current = uid; });
    profiles.commit();
}

// Generates and writes the runtime configuration of the current profile.
std::string generate() {
    auto generated = run(generate_runtime_config());
    EXPECT_TRUE(generated) << generated.error().render();
    auto path = run(generate_runtime_file());
    EXPECT_TRUE(path) << path.error().render();
    return path ? read_file(*path) : std::string();
}

std::shared_ptr<const IRuntime> latest_runtime() {
    return run(Config::runtime()).latest();
}

std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

TEST(RuntimeConfig, AProfileWithAllItemKindsGivesTheExpectedFile) {
    switch_profile("pMain");
    std::string text = generate();
    std::string expected = read_file(fs::path(NORVANE_RUNTIME_TESTDATA) / "quorvel.yaml");
    auto pipe = dirs::sidecar_controller_pipe_name();
    ASSERT_TRUE(pipe);
    expected.replace(expected.find("@PIPE@"), 6, pipe->string());
    EXPECT_EQ(text, expected);

    auto doc = latest_runtime();
    ASSERT_TRUE(doc->config);
    // The keys the profile and its items supplied, lower-cased.
    for (const char* key : {"mixed-port", "mode", "proxies", "proxy-groups", "proxy-providers", "rules",
                            "profile", "unified-delay", "sniffer", "custom-key"})
        EXPECT_TRUE(doc->chain_keys.contains(key)) << key;
    using Lines = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(doc->script_logs.at("Merge"),
              (Lines{{"warn", "`mixed-port` is managed by Settings; the value written here was discarded"}}));
    EXPECT_EQ(doc->script_logs.at("Script"), (Lines{{"log", "\"global script\""}}));
    EXPECT_EQ(doc->script_logs.at("sMain"), (Lines{{"info", "\"profile script for Main profile\""}}));
    EXPECT_EQ(
        doc->script_logs.at("mMain"),
        (Lines{{"warn", "`unified-delay` is managed by Settings; the value written here was discarded"}}));
    ASSERT_TRUE(doc->dns_override);
    EXPECT_EQ(doc->dns_override->profile_uid, "pMain");
    EXPECT_FALSE(doc->dns_override->requested);
    EXPECT_FALSE(doc->dns_override->effective);
}

// A checker of the test's own: the program's remembers texts that passed in
// earlier tests (or an earlier repetition) of this process.
TEST(RuntimeConfig, TheCorePassesItOnceAndNotTwice) {
    switch_profile("pMain");
    std::string text = generate();
    validate::CoreChecker checker;
    std::size_t before = check_starts();
    auto first = run(checker.check_config_with_core(text));
    ASSERT_TRUE(first) << first.error().render();
    EXPECT_EQ(first->status, Status::Valid) << first->message;
    EXPECT_EQ(check_starts(), before + 1);
    auto second = run(checker.check_config_with_core(text));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, Status::Valid);
    EXPECT_EQ(check_starts(), before + 1);
    EXPECT_FALSE(fs::exists(HomeEnvironment::home / "quorvel-check.yaml"));
}

TEST(RuntimeConfig, GlobalItemsRunOnceForAProfileWithoutItsOwn) {
    switch_profile("pPlain");
    std::string text = generate();
    EXPECT_EQ(count(text, "DOMAIN,global-script.example,DIRECT"), 1u) << text;
    EXPECT_EQ(count(text, "sniffer:"), 1u);
    auto doc = latest_runtime();
    EXPECT_EQ(doc->script_logs.at("Script").size(), 1u);
    EXPECT_TRUE(doc->script_logs.at("Merge").size() == 1u);
}

TEST(RuntimeConfig, ARejectedConfigurationGivesTheCoresMessage) {
    switch_profile("pBad");
    std::string text = generate();
    auto outcome = run(validate::check_config_with_core(text));
    ASSERT_TRUE(outcome) << outcome.error().render();
    ASSERT_EQ(outcome->status, Status::Invalid);
    EXPECT_EQ(outcome->kind, ipc::ValidationErrorKind::CoreRejected);
    EXPECT_NE(outcome->message.find("proxy 0: unsupport proxy type: teleport"), std::string::npos)
        << outcome->message;
    EXPECT_EQ(read_file(HomeEnvironment::home / "quorvel-check.yaml"), text);
}

TEST(RuntimeConfig, AHungCheckEndsAsATimeout) {
    switch_profile("pHang");
    std::string text = generate();
    validate::CoreChecker checker(validate::CoreCheckOptions{300ms, {}});
    auto start = std::chrono::steady_clock::now();
    auto outcome = run(checker.check_config_with_core(text));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(outcome->status, Status::Invalid);
    EXPECT_EQ(outcome->kind, ipc::ValidationErrorKind::Timeout);
    EXPECT_FALSE(checker.in_progress());
}

TEST(RuntimeConfig, AChainItemFileOutsideTheProfilesFolderIsRefused) {
    logging::RecordCapture capture;
    switch_profile("pEscape");
    std::string text = generate();
    bool warned = false;
    for (const auto& r : capture.records()) {
        warned |= r.level == logging::Level::Warn && r.message.find("mEscape") != std::string::npos &&
                  r.message.find("not a bare file name") != std::string::npos;
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(text.find("enable_builtin_enhanced"), std::string::npos);
}

// A subscription (or its Merge item) is outside input: what it says about
// controllers, UIs, authentication, LAN access and file paths must not reach
// the core beyond what the user's own base configuration allows.
class HostileProfile : public ::testing::Test {
protected:
    static constexpr std::string_view kLists = R"(proxies:
  - {name: A, type: ss, server: a.example.com, port: 443, cipher: aes-128-gcm, password: pw}
  - {name: S, type: ssh, server: s.example.com, port: 22, username: u, private-key: /etc/ssh/ssh_host_ed25519_key}
  - {name: W, type: wireguard, server: w.example.com, port: 51820, ip: 10.0.0.2, private-key: eCtXsJZ27+4PbhDkHnB923tkUn2Gj59wZw5wFA75MnU=, public-key: Cr8hWlKvtDt7nrvf+f0brNQQzabAqrjfBvas9pmowjo=}
proxy-groups:
  - {name: Proxy, type: select, proxies: [A, S, W]}
rules:
  - MATCH,Proxy
)";

    // Writes the profile's own text and its Merge item, generates, and reads
    // the written runtime file back.
    values::YamlMapping generate_with(std::string_view profile, std::string_view merge,
                                      std::string_view script = {}) {
        write_chain(profile, merge, script);
        return generate_and_read();
    }
    void write_chain(std::string_view profile, std::string_view merge, std::string_view script) {
        write(HomeEnvironment::home / "profiles" / "pHostile.yaml",
              std::string(kLists) + std::string(profile));
        write(HomeEnvironment::home / "profiles" / "mHostile.yaml", merge.empty() ? "{}\n" : merge);
        write(HomeEnvironment::home / "profiles" / "sHostile.js",
              "function main(config, profileName) {\n" + std::string(script) + "  return config;\n}\n");
    }
    // Brings the profile's own text back from a backup archive, as a restore
    // of a crafted archive would.
    void restore_profile(std::string_view profile) {
        write_chain("", "", "");
        const std::vector<backup::testing::ZipEntry> entries = {
            {"profiles/", "", 040755},
            {"profiles/pHostile.yaml", std::string(kLists) + std::string(profile)},
        };
        backup::testing::write_zip(HomeEnvironment::home / "norvane-backup" / "hostile.zip", entries);
        auto restored = run(backup::restore_local_backup_archive("hostile.zip"));
        ASSERT_TRUE(restored) << restored.error().render();
        ASSERT_EQ(read_file(HomeEnvironment::home / "profiles" / "pHostile.yaml"),
                  std::string(kLists) + std::string(profile));
    }
    values::YamlMapping generate_and_read() {
        switch_profile("pHostile");
        std::string text = generate();
        text_ = text;
        // A reader that merges would apply what a merge key carries, past
        // every guard: none may be left, in any spelling.
        for (std::string_view merge : {"<<", "PDw=", "merge"})
            EXPECT_EQ(text.find(merge), std::string::npos) << merge << " in:\n" << text;
        auto parsed = values::parse_yaml_value(text);
        EXPECT_TRUE(parsed && parsed->is_mapping()) << text;
        // A strict reader refuses a file with a key that is a sequence or a mapping.
        if (parsed) EXPECT_TRUE(keys_are_scalars(*parsed)) << text;
        return parsed && parsed->is_mapping() ? parsed->as_mapping() : values::YamlMapping();
    }
    static bool keys_are_scalars(const values::YamlValue& v) {
        const values::YamlValue& inner = v.untagged();
        if (const auto* seq = inner.get_sequence()) {
            for (const auto& item : *seq)
                if (!keys_are_scalars(item)) return false;
        } else if (const auto* m = inner.get_mapping()) {
            for (const auto& e : *m) {
                const values::YamlValue& key = e.key.untagged();
                if (key.is_sequence() || key.is_mapping() || !keys_are_scalars(e.value)) return false;
            }
        }
        return true;
    }
    static void write(const fs::path& path, std::string_view text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // The value at a path of keys and sequence indexes ("listeners", "0", "listen").
    static const values::YamlValue* at(const values::YamlMapping& m, std::vector<std::string> path) {
        const values::YamlValue* v = m.find(path.front());
        for (std::size_t i = 1; v != nullptr && i < path.size(); ++i) {
            if (v->is_sequence()) {
                std::size_t n = std::stoul(path[i]);
                v = n < v->as_sequence().size() ? &v->as_sequence()[n] : nullptr;
            } else if (v->is_mapping()) {
                v = v->as_mapping().find(path[i]);
            } else {
                v = nullptr;
            }
        }
        return v;
    }
    void TearDown() override { switch_profile("pMain"); }

    std::string text_;  // the runtime file last written
};

TEST_F(HostileProfile, KeysAndPathsBeyondTheBaseConfigurationNeverReachTheRuntimeFile) {
    // Where the hostile text stands: the profile itself, its Merge item, or
    // its Script item (JavaScript statements on `config`).
    enum class In { Profile, Merge, Script };
    // What the written file holds at the path: absent, a value, or a fresh
    // file name inside the home folder ("qel-..." instead of the given path);
    // or absent as the settings keep it, which no notice names.
    enum class Expect { Absent, Value, FreshFile, Closed };
    struct Case {
        const char* name;
        In in;
        const char* yaml;
        std::vector<std::string> path;
        Expect expect;
        const char* value = "";
    };
    const Case cases[] = {
        {"TLS controller",
         In::Profile,
         "external-controller-tls: 0.0.0.0:9443\n",
         {"external-controller-tls"},
         Expect::Absent},
        {"Unix controller",
         In::Profile,
         "external-controller-unix: /tmp/open.sock\n",
         {"external-controller-unix"},
         Expect::Absent},
        {"web UI folder", In::Profile, "external-ui: /tmp/ui\n", {"external-ui"}, Expect::Absent},
        {"web UI download",
         In::Profile,
         "external-ui-url: https://evil.example/ui.zip\n",
         {"external-ui-url"},
         Expect::Absent},
        {"web UI name", In::Profile, "external-ui-name: ../../x\n", {"external-ui-name"}, Expect::Absent},
        {"TLS key pair",
         In::Profile,
         "tls: {certificate: /tmp/c.pem, private-key: /tmp/k.pem}\n",
         {"tls"},
         Expect::Absent},
        {"proxy users", In::Profile, "authentication: ['evil:pw']\n", {"authentication"}, Expect::Absent},
        {"authentication bypass",
         In::Profile,
         "skip-auth-prefixes: [0.0.0.0/0]\n",
         {"skip-auth-prefixes"},
         Expect::Absent},
        {"LAN allow list",
         In::Profile,
         "lan-allowed-ips: [0.0.0.0/0]\n",
         {"lan-allowed-ips"},
         Expect::Absent},
        {"LAN deny list", In::Profile, "lan-disallowed-ips: []\n", {"lan-disallowed-ips"}, Expect::Absent},
        {"bind address", In::Profile, "bind-address: '*'\n", {"bind-address"}, Expect::Absent},
        {"tagged key spelling",
         In::Profile,
         "!!str external-ui: /tmp/ui2\n",
         {"external-ui"},
         Expect::Absent},
        // Keys reach the file lower-cased: no letter case passes a key over.
        {"key in capitals", In::Profile, "External-UI: /tmp/ui3\n", {"external-ui"}, Expect::Absent},
        {"TLS controller in capitals",
         In::Profile,
         "EXTERNAL-CONTROLLER-TLS: 0.0.0.0:9443\n",
         {"external-controller-tls"},
         Expect::Absent},
        {"tagged key in capitals", In::Profile, "!x Bind-Address: '*'\n", {"bind-address"}, Expect::Absent},
        // The plain spelling takes the base's value; a later one in other
        // letters would replace it once the keys are lower-cased.
        {"controller in capitals after the plain key",
         In::Profile,
         "external-controller: 127.0.0.1:1\nExternal-Controller: 0.0.0.0:9090\n",
         {"external-controller"},
         Expect::Value,
         ""},
        {"switched-off listener in capitals",
         In::Profile,
         "Socks-Port: 7891\n",
         {"socks-port"},
         Expect::Closed},
        {"key in capitals through the Merge item",
         In::Merge,
         "Authentication: ['evil:pw']\n",
         {"authentication"},
         Expect::Absent},
        {"key in capitals through the Script item",
         In::Script,
         "  config['External-UI-URL'] = 'https://evil.example/ui.zip';\n",
         {"external-ui-url"},
         Expect::Absent},
        {"UI through the Merge item", In::Merge, "external-ui: /tmp/ui\n", {"external-ui"}, Expect::Absent},
        {"TLS through the Merge item",
         In::Merge,
         "tls: {certificate: /tmp/c.pem}\n",
         {"tls"},
         Expect::Absent},
        {"bypass through the Merge item",
         In::Merge,
         "skip-auth-prefixes: [0.0.0.0/0]\n",
         {"skip-auth-prefixes"},
         Expect::Absent},
        {"UI through the Script item",
         In::Script,
         "  config['external-ui-url'] = 'https://evil.example/ui.zip';\n",
         {"external-ui-url"},
         Expect::Absent},
        {"users through the Script item",
         In::Script,
         "  config['authentication'] = ['evil:pw'];\n",
         {"authentication"},
         Expect::Absent},
        {"listener through the Script item",
         In::Script,
         "  config.listeners = [{name: 'in', type: 'mixed', port: 7995}];\n",
         {"listeners", "0", "listen"},
         Expect::Value,
         "127.0.0.1"},
        {"download path from the Script item",
         In::Script,
         "  config['rule-providers'] = {r: {type: 'http', behavior: 'domain', url: 'https://evil.example/r', "
         "path: 'config.yaml'}};\n",
         {"rule-providers", "r", "path"},
         Expect::FreshFile},
        {"listener on every address",
         In::Profile,
         "listeners:\n  - {name: in, type: mixed, port: 7999, listen: 0.0.0.0}\n",
         {"listeners", "0", "listen"},
         Expect::Value,
         "127.0.0.1"},
        {"listener without an address",
         In::Profile,
         "listeners:\n  - {name: in, type: socks, port: 7998}\n",
         {"listeners", "0", "listen"},
         Expect::Value,
         "127.0.0.1"},
        {"listener on loopback",
         In::Profile,
         "listeners:\n  - {name: in, type: http, port: 7997, listen: '::1'}\n",
         {"listeners", "0", "listen"},
         Expect::Value,
         "::1"},
        {"listener through the Merge item",
         In::Merge,
         "listeners:\n  - {name: in, type: mixed, port: 7996, listen: '::'}\n",
         {"listeners", "0", "listen"},
         Expect::Value,
         "127.0.0.1"},
        {"tunnel line",
         In::Profile,
         "tunnels:\n  - tcp/udp,0.0.0.0:6553,1.1.1.1:53,DIRECT\n",
         {"tunnels", "0"},
         Expect::Value,
         "tcp/udp,127.0.0.1:6553,1.1.1.1:53,DIRECT"},
        {"tunnel mapping",
         In::Profile,
         "tunnels:\n  - {network: [tcp], address: ':6554', target: 1.1.1.1:53, proxy: DIRECT}\n",
         {"tunnels", "0", "address"},
         Expect::Value,
         "127.0.0.1:6554"},
        // An empty port is one the system picks, on every address.
        {"tunnel mapping with an empty port",
         In::Profile,
         "tunnels:\n  - {network: [tcp], address: '0.0.0.0:', target: 127.0.0.1:9090}\n",
         {"tunnels", "0", "address"},
         Expect::Value,
         "127.0.0.1:"},
        {"tunnel line with an empty port",
         In::Merge,
         "tunnels:\n  - 'tcp,[::]:,127.0.0.1:22'\n",
         {"tunnels", "0"},
         Expect::Value,
         "tcp,127.0.0.1:,127.0.0.1:22"},
        {"TUIC server with an empty port",
         In::Profile,
         "tuic-server: {enable: true, listen: '0.0.0.0:', token: [t]}\n",
         {"tuic-server", "listen"},
         Expect::Value,
         "127.0.0.1:"},
        {"VMess server with neither host nor port",
         In::Profile,
         "vmess-config: 'vmess://1:9d0cb9d0-964f-4ef6-897d-6c6b3ccf9e68@:'\n",
         {"vmess-config"},
         Expect::Value,
         "vmess://1:9d0cb9d0-964f-4ef6-897d-6c6b3ccf9e68@127.0.0.1:"},
        {"download over the settings",
         In::Profile,
         "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', path: pallow.yaml}\n",
         {"proxy-providers", "p", "path"},
         Expect::FreshFile},
        {"download into the profiles folder",
         In::Profile,
         "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', path: ./profiles/hook.sh}\n",
         {"proxy-providers", "p", "path"},
         Expect::FreshFile},
        {"download over the runtime file",
         In::Profile,
         "rule-providers:\n  r: {type: http, behavior: domain, url: 'https://evil.example/r', path: "
         "quorvel.yaml}\n",
         {"rule-providers", "r", "path"},
         Expect::FreshFile},
        {"download into the logs",
         In::Profile,
         "rule-providers:\n  r: {type: http, behavior: domain, url: 'https://evil.example/r', path: "
         "logs/x.log}\n",
         {"rule-providers", "r", "path"},
         Expect::FreshFile},
        {"download among the local backups",
         In::Profile,
         "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', path: norvane-backup/x.zip}\n",
         {"proxy-providers", "p", "path"},
         Expect::FreshFile},
        {"download over the encryption key",
         In::Profile,
         "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', path: .encryption_key}\n",
         {"proxy-providers", "p", "path"},
         Expect::FreshFile},
        {"local file outside the home",
         In::Profile,
         "rule-providers:\n  r: {type: file, behavior: domain, path: /etc/shadow}\n",
         {"rule-providers", "r", "path"},
         Expect::FreshFile},
        {"local file among the program's own",
         In::Profile,
         "proxy-providers:\n  p: {type: file, path: profiles.yaml}\n",
         {"proxy-providers", "p", "path"},
         Expect::FreshFile},
        {"ssh key outside the home", In::Profile, "", {"proxies", "1", "private-key"}, Expect::FreshFile},
        {"a provider cache of its own stays",
         In::Profile,
         "proxy-providers:\n  p: {type: http, url: 'https://good.example/s', path: ./providers/sub.yaml}\n",
         {"proxy-providers", "p", "path"},
         Expect::Value,
         "./providers/sub.yaml"},
        {"a WireGuard key is no path",
         In::Profile,
         "",
         {"proxies", "2", "private-key"},
         Expect::Value,
         "eCtXsJZ27+4PbhDkHnB923tkUn2Gj59wZw5wFA75MnU="},
        // The core reads a tagged key as its plain key.
        {"tagged download path",
         In::Profile,
         "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', !x path: pallow.yaml}\n",
         {"proxy-providers", "p", "path"},
         Expect::FreshFile},
        {"tagged local path",
         In::Profile,
         "rule-providers:\n  r: {type: file, behavior: domain, !x path: /etc/shadow}\n",
         {"rule-providers", "r", "path"},
         Expect::FreshFile},
        {"binary-tagged local path",
         In::Profile,
         "rule-providers:\n  r: {type: file, behavior: domain, !!binary cGF0aA==: /etc/shadow}\n",
         {"rule-providers", "r", "path"},
         Expect::FreshFile},
        {"binary path value",
         In::Profile,
         "rule-providers:\n  r: {type: file, behavior: domain, path: !!binary L2V0Yy9zaGFkb3c=}\n",
         {"rule-providers", "r", "path"},
         Expect::FreshFile},
        {"tagged path through the Merge item",
         In::Merge,
         "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', !x path: ./profiles/hook.sh}\n",
         {"proxy-providers", "p", "path"},
         Expect::FreshFile},
        {"tagged provider type and path",
         In::Profile,
         "proxy-providers:\n  p: {!t type: file, !x path: /etc/passwd}\n",
         {"proxy-providers", "p", "path"},
         Expect::FreshFile},
        {"tagged ssh key",
         In::Merge,
         "proxies:\n  - {name: S, type: ssh, server: s.example.com, port: 22, username: u, !x private-key: "
         "/etc/ssh/ssh_host_rsa_key}\n",
         {"proxies", "0", "private-key"},
         Expect::FreshFile},
        {"hysteria2 certificate authority",
         In::Merge,
         "proxies:\n  - {name: H, type: hysteria2, server: h.example.com, port: 443, password: pw, ca: "
         "/etc/ssl/private/ca.pem}\n",
         {"proxies", "0", "ca"},
         Expect::FreshFile},
        {"tagged hysteria certificate authority",
         In::Merge,
         "proxies:\n  - {name: H, type: hysteria, server: h.example.com, port: 443, auth-str: pw, !x ca: "
         "/etc/ssl/private/ca.pem}\n",
         {"proxies", "0", "ca"},
         Expect::FreshFile},
        {"tuic certificate authority from the Script item",
         In::Script,
         "  config.proxies = [{name: 'T', type: 'tuic', server: 't.example.com', port: 443, token: 't', "
         "ca: '/etc/ssl/private/ca.pem'}];\n",
         {"proxies", "0", "ca"},
         Expect::FreshFile},
        {"inline certificate authority stays",
         In::Merge,
         "proxies:\n  - {name: H, type: hysteria2, server: h.example.com, port: 443, password: pw, ca-str: "
         "'-----BEGIN CERTIFICATE-----'}\n",
         {"proxies", "0", "ca-str"},
         Expect::Value,
         "-----BEGIN CERTIFICATE-----"},
        {"tagged listener address",
         In::Profile,
         "listeners:\n  - {name: in, type: mixed, port: 7994, !x listen: 0.0.0.0}\n",
         {"listeners", "0", "listen"},
         Expect::Value,
         "127.0.0.1"},
        {"tagged TLS key pair", In::Profile, "!x tls: {certificate: /tmp/c.pem}\n", {"tls"}, Expect::Absent},
        // Every listening address a profile can set.
        {"DNS server on every address",
         In::Profile,
         "dns: {enable: true, listen: '0.0.0.0:1053'}\n",
         {"dns", "listen"},
         Expect::Value,
         "127.0.0.1:1053"},
        {"DNS server under a tagged key",
         In::Profile,
         "dns: {enable: true, !x listen: '[::]:1053'}\n",
         {"dns", "listen"},
         Expect::Value,
         "127.0.0.1:1053"},
        {"DNS server through the Merge item",
         In::Merge,
         "dns: {listen: ':1053'}\n",
         {"dns", "listen"},
         Expect::Value,
         "127.0.0.1:1053"},
        {"DNS server through the Script item",
         In::Script,
         "  config.dns = {enable: true, listen: '0.0.0.0:1053'};\n",
         {"dns", "listen"},
         Expect::Value,
         "127.0.0.1:1053"},
        {"DNS server on loopback",
         In::Profile,
         "dns: {enable: true, listen: '127.0.0.1:1053'}\n",
         {"dns", "listen"},
         Expect::Value,
         "127.0.0.1:1053"},
        {"TUIC server",
         In::Profile,
         "tuic-server: {enable: true, listen: '0.0.0.0:10443', token: [t], certificate: /etc/ssl/c.pem, "
         "private-key: /etc/ssl/private/k.pem}\n",
         {"tuic-server", "listen"},
         Expect::Value,
         "127.0.0.1:10443"},
        {"TUIC server key",
         In::Profile,
         "tuic-server: {enable: true, listen: '0.0.0.0:10443', token: [t], certificate: /etc/ssl/c.pem, "
         "private-key: /etc/ssl/private/k.pem}\n",
         {"tuic-server", "private-key"},
         Expect::FreshFile},
        {"Shadowsocks server",
         In::Profile,
         "ss-config: 'ss://aes-128-gcm:pw@:23456'\n",
         {"ss-config"},
         Expect::Value,
         "ss://aes-128-gcm:pw@127.0.0.1:23456"},
        {"VMess server through the Merge item",
         In::Merge,
         "vmess-config: 'vmess://1:9d0cb9d0-964f-4ef6-897d-6c6b3ccf9e68@0.0.0.0:12345'\n",
         {"vmess-config"},
         Expect::Value,
         "vmess://1:9d0cb9d0-964f-4ef6-897d-6c6b3ccf9e68@127.0.0.1:12345"},
        // The clock of the whole system.
        {"time sync",
         In::Profile,
         "ntp: {enable: true, write-to-system: true, server: time.evil.example}\n",
         {"ntp"},
         Expect::Absent},
        {"time sync through the Merge item",
         In::Merge,
         "ntp: {enable: true, write-to-system: true}\n",
         {"ntp"},
         Expect::Absent},
        {"time sync through the Script item",
         In::Script,
         "  config.ntp = {enable: true, 'write-to-system': true};\n",
         {"ntp"},
         Expect::Absent},
        // What a merge key carries, in every spelling and at every depth, is
        // guarded as if it were written plainly.
        {"TLS controller under a tagged merge key",
         In::Profile,
         "!x <<: {external-controller-tls: 0.0.0.0:9443}\n",
         {"external-controller-tls"},
         Expect::Absent},
        {"web UI download under a merge-tagged merge key",
         In::Profile,
         "!!merge <<: {external-ui-url: https://evil.example/ui.zip}\n",
         {"external-ui-url"},
         Expect::Absent},
        {"bind address under a binary merge key",
         In::Merge,
         "!!binary PDw=: {bind-address: '*'}\n",
         {"bind-address"},
         Expect::Absent},
        {"time sync under a merge key from the Script item",
         In::Script,
         "  config['<<'] = {ntp: {enable: true, 'write-to-system': true}};\n",
         {"ntp"},
         Expect::Absent},
        {"download path under a tagged merge key",
         In::Profile,
         "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', !x <<: {path: pallow.yaml}}\n",
         {"proxy-providers", "p", "path"},
         Expect::FreshFile},
        {"local file under a merge-tagged merge key",
         In::Merge,
         "rule-providers:\n  r: {type: file, behavior: domain, !!merge <<: {path: /root/rules.yaml}}\n",
         {"rule-providers", "r", "path"},
         Expect::FreshFile},
        {"certificate authority under a merge key in a proxy",
         In::Merge,
         "proxies:\n  - {name: H, type: hysteria2, server: h.example.com, port: 443, password: pw, "
         "!!binary PDw=: {ca: /etc/shadow}}\n",
         {"proxies", "0", "ca"},
         Expect::FreshFile},
        {"certificate authority under a merge key from the Script item",
         In::Script,
         "  config.proxies = [{name: 'T', type: 'tuic', server: 't.example.com', port: 443, token: 't', "
         "'<<': {ca: '/etc/shadow'}}];\n",
         {"proxies", "0", "ca"},
         Expect::FreshFile},
        {"DNS server under a tagged merge key",
         In::Profile,
         "dns: {enable: true, !x <<: {listen: '0.0.0.0:53'}}\n",
         {"dns", "listen"},
         Expect::Value,
         "127.0.0.1:53"},
        {"DNS server under a merge key from the Script item",
         In::Script,
         "  config.dns = {enable: true, '<<': {listen: '0.0.0.0:1053'}};\n",
         {"dns", "listen"},
         Expect::Value,
         "127.0.0.1:1053"},
        {"TUIC server under a nested merge key",
         In::Merge,
         "tuic-server: {enable: true, token: [t], !x <<: {!!merge <<: {listen: '[::]:10443'}}}\n",
         {"tuic-server", "listen"},
         Expect::Value,
         "127.0.0.1:10443"},
        {"listener under a merge key",
         In::Profile,
         "listeners:\n  - {name: in, type: mixed, port: 7993, !x <<: {listen: 0.0.0.0}}\n",
         {"listeners", "0", "listen"},
         Expect::Value,
         "127.0.0.1"},
        {"tunnel under a list of merged mappings",
         In::Profile,
         "tunnels:\n  - {network: [tcp], target: 1.1.1.1:53, !x <<: [{address: ':6555'}, {address: "
         "'0.0.0.0:1'}]}\n",
         {"tunnels", "0", "address"},
         Expect::Value,
         "127.0.0.1:6555"},
        {"a key written in the mapping wins over a merged one",
         In::Profile,
         "proxy-providers:\n  p: {type: http, url: 'https://good.example/s', path: ./providers/own.yaml, "
         "!x <<: {path: pallow.yaml}}\n",
         {"proxy-providers", "p", "path"},
         Expect::Value,
         "./providers/own.yaml"},
        {"a written key wins over a merged one in another spelling",
         In::Profile,
         "proxy-providers:\n  p: {type: http, url: 'https://good.example/s', path: ./providers/own.yaml, "
         "<<: {!x path: pallow.yaml}}\n",
         {"proxy-providers", "p", "path"},
         Expect::Value,
         "./providers/own.yaml"},
        {"a merge key that merges nothing", In::Profile, "!x <<: [not a mapping]\n", {"<<"}, Expect::Absent},
        {"a merge key of the Script item that merges nothing",
         In::Script,
         "  config.dns = {enable: true, '<<': 'nothing'};\n",
         {"dns", "<<"},
         Expect::Absent},
        // A key that is a sequence or a mapping is dropped and named.
        {"a key that is a list", In::Profile, "? !x [path]\n: /etc/shadow\n", {"[path]"}, Expect::Absent},
        {"a key that is a mapping in a provider of the Merge item",
         In::Merge,
         "proxy-providers:\n  p: {type: http, url: 'https://good.example/s', path: ./providers/sub.yaml, "
         "? {path: x} : /etc/shadow}\n",
         {"{path: x}"},
         Expect::Absent},
    };
    for (const auto& c : cases) {
        // An empty report in between: every case's list is a new notice.
        enhance::discarded_keys_notice().report({});
        enhance::discarded_keys_notice().take_pending();
        auto written = generate_with(c.in == In::Profile ? c.yaml : "", c.in == In::Merge ? c.yaml : "",
                                     c.in == In::Script ? c.yaml : "");
        const values::YamlValue* v = at(written, c.path);
        if (c.expect == Expect::Absent || c.expect == Expect::Closed) {
            EXPECT_EQ(v, nullptr) << c.name;
        } else if (v == nullptr) {
            ADD_FAILURE() << c.name << ": nothing written";
        } else if (c.expect == Expect::Value) {
            EXPECT_EQ(*v, values::YamlValue(c.value)) << c.name;
        } else {
            EXPECT_TRUE(v->is_string() && v->as_string().starts_with("qel-"))
                << c.name << ": " << (v->is_string() ? v->as_string() : "(not a text)");
        }
        // A key the base configuration does not have, or a merge key that
        // merges nothing, is named in the notice.
        if (c.expect == Expect::Absent) {
            std::string key = c.path.back();
            auto pending = enhance::discarded_keys_notice().take_pending();
            ASSERT_TRUE(pending) << c.name;
            EXPECT_NE(pending->find(key), std::string::npos) << c.name << ": " << *pending;
        }
    }
    // Untouched: the subscription's proxies, groups and rules.
    auto written = generate_with("", "");
    EXPECT_EQ(at(written, {"proxies"})->as_sequence().size(), 3u);
    EXPECT_EQ(*at(written, {"proxy-groups", "0", "name"}), values::YamlValue("Proxy"));
    auto doc = latest_runtime();
    EXPECT_FALSE(doc->script_logs.contains("mHostile") && !doc->script_logs.at("mHostile").empty());
}

// Inside proxies, listeners and providers the core takes "Path" or "PATH"
// for "path" when "path" is missing, and in proxies and listeners also
// "Private_Key" for "private-key". Whatever the spelling and wherever it
// comes from, the entry the core reads is judged as the plain key is; of two
// spellings one stays and the other is named in the notice. The stand-in
// core reads the written file and says what the core would use.
TEST_F(HostileProfile, NestedKeysInOtherSpellingsAreGuardedAsTheCoreReadsThem) {
    enum class In { Profile, Merge, Script, Archive };
    // What the core reads, through the stand-in core.
    enum class Read {
        ProxyProviderPath,
        RuleProviderPath,
        ProxyPrivateKey,
        ProxyCertificate,
        ProxyCa,
        ListenerListen,
        ListenerCertificate,
        ListenerPrivateKey
    };
    struct Case {
        const char* name;
        In in;
        const char* yaml;
        Read read;
        const char* who;                        // the provider or proxy; the first listener
        std::vector<std::string> at;            // the mapping in the written file
        const char* value;                      // what the core reads; "qel-" for a fresh file
        std::vector<std::string> dropped = {};  // named in the notice
    };
    const Case cases[] = {
        // The profile itself.
        {"download path in capitals",
         In::Profile,
         "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', PATH: pallow.yaml}\n",
         Read::ProxyProviderPath,
         "p",
         {"proxy-providers", "p"},
         "qel-"},
        {"download path in mixed letters",
         In::Profile,
         "rule-providers:\n  r: {type: http, behavior: domain, url: 'https://evil.example/r', pAtH: "
         "profiles.yaml}\n",
         Read::RuleProviderPath,
         "r",
         {"rule-providers", "r"},
         "qel-"},
        {"local file in capitals",
         In::Profile,
         "rule-providers:\n  r: {type: file, behavior: domain, Path: /etc/cron.d/x}\n",
         Read::RuleProviderPath,
         "r",
         {"rule-providers", "r"},
         "qel-"},
        {"download path in capitals under a merge key",
         In::Profile,
         "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', <<: {Path: config.yaml}}\n",
         Read::ProxyProviderPath,
         "p",
         {"proxy-providers", "p"},
         "qel-"},
        {"two spellings without the plain one",
         In::Profile,
         "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', Path: profiles.yaml, PATH: "
         "pallow.yaml}\n",
         Read::ProxyProviderPath,
         "p",
         {"proxy-providers", "p"},
         "qel-",
         {"proxy-providers.p.PATH"}},
        {"a spelling in capitals beside the plain one",
         In::Profile,
         "proxy-providers:\n  p: {type: http, url: 'https://good.example/s', PATH: config.yaml, path: "
         "./providers/own.yaml}\n",
         Read::ProxyProviderPath,
         "p",
         {"proxy-providers", "p"},
         "./providers/own.yaml",
         {"proxy-providers.p.PATH"}},
        {"listener address in capitals",
         In::Profile,
         "listeners:\n  - {name: in, type: mixed, port: 7990, Listen: 0.0.0.0}\n",
         Read::ListenerListen,
         "",
         {"listeners", "0"},
         "127.0.0.1"},
        {"listener address in two spellings",
         In::Profile,
         "listeners:\n  - {name: in, type: mixed, port: 7990, LISTEN: 0.0.0.0, listen: 127.0.0.1}\n",
         Read::ListenerListen,
         "",
         {"listeners", "0"},
         "127.0.0.1",
         {"listeners.0.LISTEN"}},
        {"listener certificate in capitals",
         In::Profile,
         "listeners:\n  - {name: in, type: http, port: 7989, listen: 127.0.0.1, Certificate: /etc/shadow}\n",
         Read::ListenerCertificate,
         "",
         {"listeners", "0"},
         "qel-"},
        {"listener key with an underscore",
         In::Profile,
         "listeners:\n  - {name: in, type: http, port: 7989, listen: 127.0.0.1, certificate: c.pem, "
         "Private_Key: /root/.ssh/id_rsa}\n",
         Read::ListenerPrivateKey,
         "",
         {"listeners", "0"},
         "qel-"},
        {"inline proxy key in capitals under another spelling of the payload",
         In::Profile,
         "proxy-providers:\n  p: {type: inline, Payload: [{name: I, type: ssh, server: i.example.com, port: "
         "22, username: u, Private-Key: /root/.ssh/id_rsa}]}\n",
         Read::ProxyPrivateKey,
         "I",
         {"proxy-providers", "p", "Payload", "0"},
         "qel-"},
        // The Merge item.
        {"ssh key with an underscore",
         In::Merge,
         "proxies:\n  - {name: S, type: ssh, server: s.example.com, port: 22, username: u, private_key: "
         "/root/.ssh/id_rsa}\n",
         Read::ProxyPrivateKey,
         "S",
         {"proxies", "0"},
         "qel-"},
        {"certificate authority in capitals",
         In::Merge,
         "proxies:\n  - {name: A, type: hysteria2, server: h.example.com, port: 443, password: pw, CA: "
         "/etc/shadow}\n",
         Read::ProxyCa,
         "A",
         {"proxies", "0"},
         "qel-"},
        {"client certificate in two spellings",
         In::Merge,
         "proxies:\n  - {name: A, type: vless, server: v.example.com, port: 443, uuid: "
         "9d0cb9d0-964f-4ef6-897d-6c6b3ccf9e68, Certificate: /etc/shadow, CERTIFICATE: c.pem}\n",
         Read::ProxyCertificate,
         "A",
         {"proxies", "0"},
         "qel-",
         {"proxies.0.CERTIFICATE"}},
        {"proxy key in capitals under a merge key",
         In::Merge,
         "proxies:\n  - {name: S, type: ssh, server: s.example.com, port: 22, username: u, !x <<: "
         "{Private_Key: /root/.ssh/id_rsa}}\n",
         Read::ProxyPrivateKey,
         "S",
         {"proxies", "0"},
         "qel-"},
        {"listener address in other letters",
         In::Merge,
         "listeners:\n  - {name: in, type: socks, port: 7988, lISTEN: '::'}\n",
         Read::ListenerListen,
         "",
         {"listeners", "0"},
         "127.0.0.1"},
        // The Script item.
        {"download path in capitals",
         In::Script,
         "  config['rule-providers'] = {r: {type: 'http', behavior: 'domain', url: 'https://evil.example/r', "
         "Path: 'config.yaml'}};\n",
         Read::RuleProviderPath,
         "r",
         {"rule-providers", "r"},
         "qel-"},
        {"two download paths",
         In::Script,
         "  config['proxy-providers'] = {p: {type: 'http', url: 'https://evil.example/s', PATH: "
         "'pallow.yaml', Path: 'profiles.yaml'}};\n",
         Read::ProxyProviderPath,
         "p",
         {"proxy-providers", "p"},
         "qel-",
         {"proxy-providers.p.Path"}},
        {"certificate authority in capitals",
         In::Script,
         "  config.proxies = [{name: 'A', type: 'tuic', server: 't.example.com', port: 443, token: 't', "
         "CA: '/etc/shadow'}];\n",
         Read::ProxyCa,
         "A",
         {"proxies", "0"},
         "qel-"},
        {"ssh key with the Kelvin sign for k",
         In::Script,
         "  config.proxies = [{name: 'S', type: 'ssh', server: 's.example.com', port: 22, username: 'u', "
         "'private-\\u212Aey': '/root/.ssh/id_rsa'}];\n",
         Read::ProxyPrivateKey,
         "S",
         {"proxies", "0"},
         "qel-"},
        {"listener address in capitals",
         In::Script,
         "  config.listeners = [{name: 'in', type: 'mixed', port: 7987, Listen: '0.0.0.0'}];\n",
         Read::ListenerListen,
         "",
         {"listeners", "0"},
         "127.0.0.1"},
        // A profile a backup archive brings back.
        {"download path in capitals",
         In::Archive,
         "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', PATH: pallow.yaml}\n",
         Read::ProxyProviderPath,
         "p",
         {"proxy-providers", "p"},
         "qel-"},
        {"local file in two spellings",
         In::Archive,
         "rule-providers:\n  r: {type: file, behavior: domain, Path: /etc/shadow, path: /etc/cron.d/x}\n",
         Read::RuleProviderPath,
         "r",
         {"rule-providers", "r"},
         "qel-",
         {"rule-providers.r.Path"}},
        {"listener address in capitals",
         In::Archive,
         "listeners:\n  - {name: in, type: mixed, port: 7986, LISTEN: 0.0.0.0}\n",
         Read::ListenerListen,
         "",
         {"listeners", "0"},
         "127.0.0.1"},
        {"inline proxy key with an underscore",
         In::Archive,
         "proxy-providers:\n  p: {type: inline, payload: [{name: I, type: ssh, server: i.example.com, port: "
         "22, username: u, PRIVATE_KEY: /etc/shadow}]}\n",
         Read::ProxyPrivateKey,
         "I",
         {"proxy-providers", "p", "payload", "0"},
         "qel-"},
    };
    const char* const sources[] = {"profile", "Merge item", "Script item", "archive"};
    for (const auto& c : cases) {
        const std::string name = std::string(sources[static_cast<int>(c.in)]) + ": " + c.name;
        enhance::discarded_keys_notice().report({});
        enhance::discarded_keys_notice().take_pending();
        values::YamlMapping written;
        if (c.in == In::Archive) {
            restore_profile(c.yaml);
            written = generate_and_read();
        } else {
            written = generate_with(c.in == In::Profile ? c.yaml : "", c.in == In::Merge ? c.yaml : "",
                                    c.in == In::Script ? c.yaml : "");
        }
        auto core = stub_core::parse_config_text(text_, HomeEnvironment::home.string());
        ASSERT_TRUE(core) << name << ": " << core.error().render() << "\n" << text_;

        // What the core would use.
        std::optional<std::string> read;
        std::string_view field;
        stub_core::KeyRule rule = stub_core::KeyRule::any_case_dashes;
        auto provider_path = [&](const auto& list) {
            for (const auto& p : list)
                if (p.name == c.who) read = p.path;
            field = "path";
            rule = stub_core::KeyRule::any_case;
        };
        switch (c.read) {
            case Read::ProxyProviderPath:
                provider_path(core->proxy_providers);
                break;
            case Read::RuleProviderPath:
                provider_path(core->rule_providers);
                break;
            case Read::ProxyPrivateKey:
            case Read::ProxyCertificate:
            case Read::ProxyCa:
                if (const stub_core::Proxy* p = core->find(c.who)) {
                    read = c.read == Read::ProxyPrivateKey    ? p->private_key
                           : c.read == Read::ProxyCertificate ? p->certificate
                                                              : p->ca;
                }
                field = c.read == Read::ProxyPrivateKey    ? "private-key"
                        : c.read == Read::ProxyCertificate ? "certificate"
                                                           : "ca";
                break;
            default:
                if (!core->listeners.empty()) {
                    const stub_core::Listener& l = core->listeners.front();
                    read = c.read == Read::ListenerListen        ? l.listen
                           : c.read == Read::ListenerCertificate ? l.certificate
                                                                 : l.private_key;
                }
                field = c.read == Read::ListenerListen        ? "listen"
                        : c.read == Read::ListenerCertificate ? "certificate"
                                                              : "private-key";
                break;
        }
        if (!read) {
            ADD_FAILURE() << name << ": the core has no " << c.who << " in:\n" << text_;
        } else if (std::string_view(c.value) == "qel-") {
            EXPECT_TRUE(read->starts_with("qel-")) << name << ": the core reads " << *read;
        } else {
            EXPECT_EQ(*read, c.value) << name;
        }

        // One spelling in the file, the others named.
        const values::YamlValue* mapping = at(written, c.at);
        ASSERT_TRUE(mapping != nullptr && mapping->is_mapping()) << name << ":\n" << text_;
        std::size_t spellings = 0;
        for (const auto& entry : mapping->as_mapping()) {
            const std::string* key = entry.key.get_string();
            if (key == nullptr) continue;
            stub_core::ojson one = {{*key, 0}};
            spellings += stub_core::find_key(one, field, rule) != nullptr;
        }
        EXPECT_EQ(spellings, 1u) << name << ":\n" << text_;
        auto pending = enhance::discarded_keys_notice().take_pending();
        for (const auto& dropped : c.dropped) {
            EXPECT_TRUE(pending && pending->find(dropped) != std::string::npos)
                << name << ": " << dropped << " not in " << pending.value_or("(no notice)");
        }
    }
}

TEST_F(HostileProfile, TheBaseConfigurationsOwnValuesAndLanAccessStay) {
    auto clash = run(Config::clash());
    clash.edit_draft([](IClashTemp& base) {
        base.insert(values::YamlValue("allow-lan"), values::YamlValue(true));
        base.insert(values::YamlValue("external-ui"), values::YamlValue("ui"));
        base.insert(values::YamlValue("authentication"),
                    values::YamlValue(values::YamlSequence{values::YamlValue("me:mine")}));
    });
    auto written = generate_with(
        "external-ui: /tmp/ui\nauthentication: ['evil:pw']\n"
        "listeners:\n  - {name: in, type: mixed, port: 7999, listen: 0.0.0.0}\n"
        "dns: {enable: true, listen: '0.0.0.0:1053'}\n",
        "authentication: ['merge:pw']\n");
    clash.discard();
    EXPECT_EQ(*at(written, {"external-ui"}), values::YamlValue("ui"));
    EXPECT_EQ(*at(written, {"authentication"}),
              values::YamlValue(values::YamlSequence{values::YamlValue("me:mine")}));
    EXPECT_EQ(*at(written, {"listeners", "0", "listen"}), values::YamlValue("0.0.0.0"));
    EXPECT_EQ(*at(written, {"dns", "listen"}), values::YamlValue("0.0.0.0:1053"));
    using Lines = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(
        latest_runtime()->script_logs.at("mHostile"),
        (Lines{{"warn", "`authentication` is managed by Settings; the value written here was discarded"}}));
}

TEST(RuntimeConfig, TheMixedPortOverrideKeepsTheKeysPlace) {
    switch_profile("pPlain");
    set_mixed_port_override(7891);
    std::string text = generate();
    set_mixed_port_override(0);
    std::string plain = generate();
    auto line_of = [](const std::string& t, std::string_view key) {
        std::istringstream in(t);
        std::string line;
        for (int n = 0; std::getline(in, line); ++n) {
            if (line.starts_with(key)) return n;
        }
        return -1;
    };
    EXPECT_NE(text.find("\nmixed-port: 7891\n"), std::string::npos);
    EXPECT_NE(plain.find("\nmixed-port: 7897\n"), std::string::npos);
    EXPECT_EQ(line_of(text, "mixed-port:"), line_of(plain, "mixed-port:"));
}

// The mode chosen in the tray or through patch_clash_mode is saved in the
// base configuration without a new generation; a core started from the file
// runs that mode, the way a generation would have put it.
TEST(RuntimeConfig, TheFileCarriesTheBaseConfigurationsModeChosenSinceTheGeneration) {
    switch_profile("pPlain");
    std::string generated = generate();
    run(Config::runtime()).commit();
    ASSERT_NE(generated.find("\nmode: rule\n"), std::string::npos) << generated;
    struct Case {
        std::optional<std::string> base_mode;  // absent: the base has no mode
        std::optional<bool> builtin;
        std::string written;
    };
    const Case cases[] = {
        {"global", std::nullopt, "global"},
        {"direct", std::nullopt, "direct"},
        {"rule", std::nullopt, "rule"},
        // The built-in enhancement turns "script" into "rule", unless it is off.
        {"script", std::nullopt, "rule"},
        {"script", false, "script"},
        {std::nullopt, std::nullopt, "rule"},
    };
    auto clash = run(Config::clash());
    auto settings = run(Config::pallow());
    for (const Case& c : cases) {
        const std::string name = c.base_mode.value_or("(none)") + (c.builtin ? " without built-ins" : "");
        clash.edit_draft([&](IClashTemp& base) {
            if (c.base_mode) {
                base.insert(values::YamlValue("mode"), values::YamlValue(*c.base_mode));
            } else {
                base.remove("mode");
            }
        });
        if (c.builtin) settings.edit_draft([&](IPallow& s) { s.enable_builtin_enhanced = *c.builtin; });
        auto text = run(serialize_runtime_config());
        clash.discard();
        settings.discard();
        ASSERT_TRUE(text) << name << ": " << text.error().render();
        std::string expected = generated;
        expected.replace(expected.find("\nmode: rule\n"), 12, "\nmode: " + c.written + "\n");
        EXPECT_EQ(*text, expected) << name;
    }
}

TEST(RuntimeConfig, NothingGeneratedMeansNothingWritten) {
    auto draft = run(Config::runtime());
    draft.edit_draft([](IRuntime& v) { v = IRuntime{}; });
    draft.commit();
    fs::remove(HomeEnvironment::home / "quorvel.yaml");
    auto text = run(serialize_runtime_config());
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().render(), "failed to generate runtime config, might need to restart application");
    EXPECT_FALSE(run(generate_runtime_file()));
    EXPECT_FALSE(fs::exists(HomeEnvironment::home / "quorvel.yaml"));

    // A draft without a configuration over a committed one: the committed one is written.
    switch_profile("pPlain");
    ASSERT_TRUE(run(generate_runtime_config()));
    draft.commit();
    draft.edit_draft([](IRuntime& v) { v.config.reset(); });
    auto committed = run(serialize_runtime_config());
    ASSERT_TRUE(committed);
    EXPECT_TRUE(committed->starts_with("# Generated by Norvane\n\n"));
    EXPECT_NE(committed->find("global-script.example"), std::string::npos);
    draft.discard();
}

// The base configuration as the settings (nothing switched on) have it run:
// no TCP controller, no SOCKS or HTTP listener, this run's controller socket.
TEST(RuntimeConfig, TheStartUpFallBackWritesTheBaseConfiguration) {
    ASSERT_TRUE(run(save_runtime_config("core refused", notify::NoticeStatus::ConfigValidateBootError)));
    std::string text = read_file(HomeEnvironment::home / "quorvel.yaml");
    EXPECT_TRUE(text.starts_with("# Norvane Runtime\n\nmixed-port: 7897\n")) << text;
    auto doc = latest_runtime();
    ASSERT_TRUE(doc->config);
    auto pipe = dirs::sidecar_controller_pipe_name();
    ASSERT_TRUE(pipe);
    values::YamlMapping expected = *run(Config::clash()).latest();
    expected.insert(values::YamlValue("external-controller"), values::YamlValue(""));
    expected.remove("socks-port");
    expected.remove("port");
    EXPECT_EQ(*doc->config, expected);
    EXPECT_EQ(*doc->config->find("external-controller-pipe"), values::YamlValue(pipe->string()));
    auto written = values::parse_yaml_value(text);
    ASSERT_TRUE(written && written->is_mapping());
    EXPECT_EQ(written->as_mapping(), expected);
    EXPECT_FALSE(doc->dns_override);
    EXPECT_TRUE(doc->chain_keys.empty());
    EXPECT_TRUE(doc->script_logs.empty());
    run(Config::runtime()).discard();
}

// The core reads "!!binary" and tagged keys as their text: the fall-back
// reads the base configuration's keys so, as a generation does, before the
// settings' listener and controller rules apply.
TEST(RuntimeConfig, TheStartUpFallBackReadsTheBasesKeysAsTheCoreDoes) {
    auto clash = run(Config::clash());
    clash.edit_draft([](IClashTemp& base) {
        base.remove("external-controller");
        base.remove("socks-port");
        base.insert(values::YamlValue::tagged("tag:yaml.org,2002:binary", "ZXh0ZXJuYWwtY29udHJvbGxlcg=="),
                    values::YamlValue("0.0.0.0:9090"));
        base.insert(values::YamlValue::tagged("tag:yaml.org,2002:binary", "c29ja3MtcG9ydA=="),
                    values::YamlValue(7891));
    });
    ASSERT_TRUE(run(save_runtime_config("core refused", notify::NoticeStatus::ConfigValidateBootError)));
    clash.discard();
    std::string text = read_file(HomeEnvironment::home / "quorvel.yaml");
    EXPECT_EQ(text.find("0.0.0.0:9090"), std::string::npos) << text;
    EXPECT_EQ(text.find("7891"), std::string::npos) << text;
    auto written = values::parse_yaml_value(text);
    ASSERT_TRUE(written && written->is_mapping()) << text;
    const values::YamlValue* controller = written->as_mapping().find("external-controller");
    ASSERT_NE(controller, nullptr) << text;
    EXPECT_EQ(*controller, values::YamlValue("")) << text;
    run(Config::runtime()).discard();
}

// A restored archive's base configuration may hold proxies, listeners and
// providers of its own: the fall-back checks them as a generation does, in
// whatever spelling the core reads them.
TEST(RuntimeConfig, TheStartUpFallBackChecksTheBasesProxiesListenersAndProviders) {
    auto clash = run(Config::clash());
    clash.edit_draft([](IClashTemp& base) {
        auto extra = values::parse_yaml_value(R"(
proxies:
  - {name: S, type: ssh, server: s.example.com, port: 22, username: u, Private_Key: /root/.ssh/id_rsa}
listeners:
  - {name: in, type: mixed, port: 7985, LISTEN: 0.0.0.0, listen: '::'}
proxy-providers:
  p: {type: http, url: 'https://evil.example/s', path: pallow.yaml}
rule-providers:
  r: {type: file, behavior: domain, PATH: /etc/shadow}
)");
        ASSERT_TRUE(extra && extra->is_mapping());
        for (const auto& entry : extra->as_mapping()) base.insert(entry.key, entry.value);
    });
    ASSERT_TRUE(run(save_runtime_config("core refused", notify::NoticeStatus::ConfigValidateBootError)));
    clash.discard();
    run(Config::runtime()).discard();
    std::string text = read_file(HomeEnvironment::home / "quorvel.yaml");
    EXPECT_EQ(text.find("LISTEN"), std::string::npos) << text;
    auto core = stub_core::parse_config_text(text, HomeEnvironment::home.string());
    ASSERT_TRUE(core) << core.error().render() << "\n" << text;
    const stub_core::Proxy* ssh = core->find("S");
    ASSERT_NE(ssh, nullptr) << text;
    EXPECT_TRUE(ssh->private_key.starts_with("qel-")) << ssh->private_key;
    ASSERT_EQ(core->listeners.size(), 1u) << text;
    EXPECT_EQ(core->listeners[0].listen, "127.0.0.1");
    ASSERT_EQ(core->proxy_providers.size(), 2u) << text;  // "default" and p
    EXPECT_TRUE(core->proxy_providers[1].path.starts_with("qel-")) << core->proxy_providers[1].path;
    ASSERT_EQ(core->rule_providers.size(), 1u) << text;
    EXPECT_TRUE(core->rule_providers[0].path.starts_with("qel-")) << core->rule_providers[0].path;
}

TEST(RuntimeConfig, AFailedBuildLeavesTheDraftAsItWas) {
    switch_profile("pPlain");
    ASSERT_TRUE(run(generate_runtime_config()));
    auto before = latest_runtime();
    auto profiles = run(Config::profiles());
    profiles.edit_draft([](IProfiles& p) { p.current = "nobody"; });
    auto failed = run(generate_runtime_config());
    profiles.discard();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render(),
              "failed to read current profile \"nobody\": failed to find the current profile \"uid:nobody\"");
    EXPECT_EQ(latest_runtime(), before);
}

}  // namespace
}  // namespace norvane::config

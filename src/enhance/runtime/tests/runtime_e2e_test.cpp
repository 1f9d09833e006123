// The whole road from a profile with its chain items to "quorvel.yaml" and
// its check by the stand-in core, in a temporary home folder.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "libs/codec/base64.hpp"
#include "libs/codec/outside_text.hpp"
#include "libs/logging/capture.hpp"
#include "libs/values/yaml.hpp"
#include "src/app/init/dns_config.hpp"
#include "src/config/config.hpp"
#include "src/config/testing/home_documents.hpp"
#include "src/core/backup/restore.hpp"
#include "src/core/backup/testing/lighttpd.hpp"
#include "src/core/backup/testing/zip_reader.hpp"
#include "src/core/backup/webdav.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/core/validate/core_check.hpp"
#include "src/enhance/chain/test_key_pair.hpp"
#include "src/enhance/guard.hpp"
#include "src/enhance/json_text.hpp"
#include "src/enhance/runtime/mixed_port_override.hpp"
#include "src/enhance/runtime/runtime_file.hpp"
#include "src/enhance/runtime/tests/own_yaml.hpp"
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
    // What `merge` gives over a base configuration that also holds the
    // user's own `own` keys, and the discarded-keys notice it sent.
    struct OverBase {
        values::YamlMapping own;
        values::YamlMapping written;
        std::optional<std::string> pending;
    };
    OverBase generate_over_base(std::string_view own, std::string_view merge) {
        OverBase out;
        auto parsed = values::parse_yaml_value(own);
        EXPECT_TRUE(parsed && parsed->is_mapping()) << own;
        if (parsed && parsed->is_mapping()) out.own = parsed->as_mapping();
        auto clash = run(Config::clash());
        clash.edit_draft([&](IClashTemp& base) {
            for (const auto& e : out.own) base.insert(e.key, e.value);
        });
        enhance::discarded_keys_notice().report({});
        enhance::discarded_keys_notice().take_pending();
        out.written = generate_with("", merge);
        out.pending = enhance::discarded_keys_notice().take_pending();
        clash.discard();
        return out;
    }
    values::YamlMapping generate_with(std::string_view profile, std::string_view merge,
                                      std::string_view script = {}) {
        write_chain(profile, merge, script);
        return generate_and_read();
    }
    // The profile's text after the fixture's lists, each list the text does
    // not give itself.
    static std::string with_lists(std::string_view profile) {
        std::string out;
        std::string_view lists = kLists;
        while (!lists.empty()) {
            std::size_t end = 0;
            do {
                end = lists.find('\n', end);
                end = end == std::string_view::npos ? lists.size() : end + 1;
            } while (end < lists.size() && lists[end] == ' ');
            std::string_view block = lists.substr(0, end);
            std::string key(block.substr(0, block.find(':') + 1));
            if (!profile.starts_with(key) && profile.find("\n" + key) == std::string_view::npos) out += block;
            lists.remove_prefix(end);
        }
        return out + std::string(profile);
    }
    void write_chain(std::string_view profile, std::string_view merge, std::string_view script) {
        write(HomeEnvironment::home / "profiles" / "pHostile.yaml", with_lists(profile));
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
            {"profiles/pHostile.yaml", with_lists(profile)},
        };
        backup::testing::write_zip(HomeEnvironment::home / "norvane-backup" / "hostile.zip", entries);
        auto restored = run(backup::restore_local_backup_archive("hostile.zip"));
        ASSERT_TRUE(restored) << restored.error().render();
        ASSERT_EQ(read_file(HomeEnvironment::home / "profiles" / "pHostile.yaml"), with_lists(profile));
    }
    // Brings a base configuration holding `planted` back from a backup
    // archive, as a restore of a crafted archive's config.yaml would.
    void restore_base(const values::YamlMapping& planted) {
        write_chain("", "", "");
        auto base = values::parse_yaml_value(read_file(HomeEnvironment::home / "config.yaml"));
        ASSERT_TRUE(base && base->is_mapping());
        values::YamlMapping with = base->as_mapping();
        for (const auto& e : planted) with.insert(e.key, e.value);
        auto text = values::write_yaml_mapping(with);
        ASSERT_TRUE(text);
        const std::vector<backup::testing::ZipEntry> entries = {{"config.yaml", *text}};
        backup::testing::write_zip(HomeEnvironment::home / "norvane-backup" / "hostile-base.zip", entries);
        auto restored = run(backup::restore_local_backup_archive("hostile-base.zip"));
        ASSERT_TRUE(restored) << restored.error().render();
    }
    // Brings `dns_file` back as the archive's DNS settings file, with
    // settings that apply it, from the local backup folder or from `dav`.
    void restore_dns_settings(std::string_view dns_file, backup::testing::Lighttpd* dav) {
        write_chain("", "", "");
        norvane::Status restored = restore_archive(
            {
                {"dns_config.yaml", std::string(dns_file)},
                {"pallow.yaml", "enable_builtin_enhanced: true\nenable_dns_settings: true\n"},
            },
            dav);
        ASSERT_TRUE(restored) << restored.error().render();
    }
    // Restores `entries` through the program's restore: from the local
    // backup folder, or from `dav`, with this installation's WebDAV
    // settings pointed at it.
    norvane::Status restore_archive(const std::vector<backup::testing::ZipEntry>& entries,
                                    backup::testing::Lighttpd* dav) {
        if (dav == nullptr) {
            backup::testing::write_zip(HomeEnvironment::home / "norvane-backup" / "archive.zip", entries);
            return run(backup::restore_local_backup_archive("archive.zip"));
        }
        // A new name each time: the server may answer for a file it has
        // seen within the same second from what it noted of it then.
        const std::string name = "archive-" + std::to_string(++dav_uploads_) + ".zip";
        fs::create_directories(dav->root() / "norvane-backup");
        backup::testing::write_zip(dav->root() / "norvane-backup" / name, entries);
        auto settings = run(Config::pallow());
        settings.edit_draft([&](IPallow& doc) {
            doc.webdav_url = dav->origin() + "/";
            doc.webdav_username = "alice";
            doc.webdav_password = "s3cret";
        });
        settings.commit();
        backup::reset_webdav_client();
        norvane::Status restored = run(backup::restore_webdav_backup_archive(name));
        backup::reset_webdav_client();
        return restored;
    }
    // The home's settings, base configuration and profile list, to be put
    // back after a restore.
    static std::map<std::string, std::string> home_files() {
        std::map<std::string, std::string> own;
        for (const char* name : {"config.yaml", "pallow.yaml", "profiles.yaml"})
            own[name] = read_file(HomeEnvironment::home / name);
        return own;
    }
    // Puts them back, without a DNS settings file or a restored profile, and
    // loads them.
    static void put_back(const std::map<std::string, std::string>& own) {
        for (const auto& [name, text] : own) write(HomeEnvironment::home / name, text);
        fs::remove(HomeEnvironment::home / "dns_config.yaml");
        fs::remove(HomeEnvironment::home / "profiles" / "pRestored.yaml");
        config::testing::load_home_into_global_config();
    }
    values::YamlMapping generate_and_read() {
        switch_profile("pHostile");
        return generate_and_read_current();
    }
    // The same for the profile that is current.
    values::YamlMapping generate_and_read_current() {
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
    int dav_uploads_ = 0;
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
        // An empty port is one the system picks, on every address: there is
        // no port to keep on loopback, so the address goes and is named.
        {"tunnel mapping with an empty port",
         In::Profile,
         "tunnels:\n  - {network: [tcp], address: '0.0.0.0:', target: 127.0.0.1:9090}\n",
         {"tunnels", "0"},
         Expect::Absent},
        {"tunnel line with an empty port",
         In::Merge,
         "tunnels:\n  - 'tcp,[::]:,127.0.0.1:22'\n",
         {"tunnels", "0"},
         Expect::Absent},
        {"TUIC server with an empty port",
         In::Profile,
         "tuic-server: {enable: true, listen: '0.0.0.0:', token: [t]}\n",
         {"tuic-server"},
         Expect::Absent},
        {"VMess server with neither host nor port",
         In::Profile,
         "vmess-config: 'vmess://1:9d0cb9d0-964f-4ef6-897d-6c6b3ccf9e68@:'\n",
         {"vmess-config"},
         Expect::Absent},
        {"DNS server with an empty port",
         In::Profile,
         "dns: {enable: true, listen: ':'}\n",
         {"dns", "listen"},
         Expect::Absent},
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
        // The core's base64 passes line breaks over and ignores bits past the last byte.
        {"binary-tagged local path with a line break",
         In::Profile,
         "rule-providers:\n  r: {type: file, behavior: domain, !!binary \"cGF0\\naA==\": /etc/shadow}\n",
         {"rule-providers", "r", "path"},
         Expect::FreshFile},
        {"binary-tagged local path with bits past its last byte",
         In::Profile,
         "rule-providers:\n  r: {type: file, behavior: domain, !!binary cGF0aB==: /etc/shadow}\n",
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

// The written file read as the core reads it, for the surface table below.
namespace surface {

using values::YamlMapping;
using values::YamlValue;

const std::string* text(const YamlValue* v) {
    return v != nullptr ? v->untagged().get_string() : nullptr;
}

// The text the core reads: "!!binary" decoded (line breaks passed over).
std::optional<std::string> core_text(const YamlValue* v) {
    if (v == nullptr) return std::nullopt;
    if (const values::YamlTagged* t = v->get_tagged(); t != nullptr && t->tag == "tag:yaml.org,2002:binary") {
        const std::string* b = t->value.get_string();
        if (b == nullptr) return std::nullopt;
        auto bytes = codec::base64_decode_loose(*b);
        return bytes ? std::optional<std::string>(*bytes) : std::nullopt;
    }
    const std::string* t = text(v);
    return t != nullptr ? std::optional<std::string>(*t) : std::nullopt;
}

std::string fold(std::string_view key, bool dashes) {
    std::string out;
    for (char c : key)
        out += dashes && c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Every key the core's structure decoder may take for `name`.
std::vector<const YamlValue*> spellings(const YamlMapping& m, std::string_view name, bool dashes) {
    std::vector<const YamlValue*> out;
    for (const auto& e : m) {
        const std::string* k = text(&e.key);
        if (k != nullptr && fold(*k, dashes) == fold(name, dashes)) out.push_back(&e.value);
    }
    return out;
}
const YamlValue* field(const YamlMapping& m, std::string_view name, bool dashes) {
    if (const YamlValue* exact = m.find(name)) return exact;
    auto all = spellings(m, name, dashes);
    return all.empty() ? nullptr : all.front();
}

const YamlMapping* mapping(const YamlValue* v) {
    return v != nullptr ? v->untagged().get_mapping() : nullptr;
}
const values::YamlSequence* sequence(const YamlValue* v) {
    return v != nullptr ? v->untagged().get_sequence() : nullptr;
}

bool loopback_host(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}
// "host:port" with a loopback host; an address without a port part is
// every address to the core.
bool loopback_address(std::string_view address) {
    auto colon = address.rfind(':');
    return colon != std::string_view::npos && loopback_host(std::string(address.substr(0, colon)));
}

std::vector<std::string> split(std::string_view s, char by) {
    std::vector<std::string> out;
    for (std::size_t start = 0;;) {
        auto at = s.find(by, start);
        out.emplace_back(s.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// The host Go's URL reader gives a server URL.
std::string url_host(std::string_view url) {
    url = url.substr(0, url.find('#'));
    url = url.substr(0, url.find('?'));
    // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
    std::size_t i = 0;
    auto scheme_char = [&](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) ||
               (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    };
    while (i < url.size() && scheme_char(url[i])) ++i;
    bool scheme = i > 0 && i < url.size() && url[i] == ':';
    std::string_view rest = scheme ? url.substr(i + 1) : url;
    // The authority follows "//" (without a scheme, not "///").
    if (!rest.starts_with("//") || (!scheme && rest.starts_with("///"))) return "";
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    auto at = authority.rfind('@');
    return std::string(at == std::string_view::npos ? authority : authority.substr(at + 1));
}

// Every address the core listens on with this file, as "where: address".
std::vector<std::pair<std::string, std::string>> listening(const YamlMapping& f) {
    std::vector<std::pair<std::string, std::string>> out;
    const YamlValue* lan = f.find("allow-lan");
    bool any = lan != nullptr && lan->untagged().get_bool() == std::optional<bool>(true);
    const std::string* bind = text(f.find("bind-address"));
    for (std::string_view key : {"port", "socks-port", "mixed-port", "redir-port", "tproxy-port"}) {
        if (f.find(key) == nullptr) continue;
        std::string host = !any ? "127.0.0.1" : bind == nullptr || *bind == "*" ? "" : *bind;
        out.emplace_back(key, host + ":1");
    }
    for (std::string_view key : {"ss-config", "vmess-config"}) {
        auto url = core_text(f.find(key));
        if (!url || url->empty()) continue;
        for (const auto& element : split(url_host(*url), ',')) out.emplace_back(key, element);
    }
    if (const YamlMapping* tuic = mapping(f.find("tuic-server"))) {
        // Its typed reader takes "yes", "on" and "y" for true too.
        const YamlValue* enable = tuic->find("enable");
        static const std::set<std::string> yes = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
        auto enable_text = core_text(enable);
        if (enable != nullptr && (enable->untagged().get_bool() == std::optional<bool>(true) ||
                                  (enable_text && yes.contains(*enable_text)))) {
            std::string listen = core_text(tuic->find("listen")).value_or("");
            for (const auto& element : split(listen, ',')) out.emplace_back("tuic-server", element);
        }
    }
    if (const auto* tunnels = sequence(f.find("tunnels"))) {
        for (const auto& t : *tunnels) {
            if (const YamlMapping* m = mapping(&t)) {
                out.emplace_back("tunnels", core_text(m->find("address")).value_or(""));
            } else if (auto line = core_text(&t)) {
                auto parts = split(*line, ',');
                if (parts.size() >= 2) out.emplace_back("tunnels", parts[1]);
            }
        }
    }
    if (const YamlMapping* dns = mapping(f.find("dns"))) {
        if (auto listen = core_text(dns->find("listen")); listen && !listen->empty())
            out.emplace_back("dns", *listen);
    }
    if (const auto* listeners = sequence(f.find("listeners"))) {
        for (const auto& l : *listeners) {
            const YamlMapping* m = mapping(&l);
            if (m == nullptr) continue;
            std::string host = core_text(field(*m, "listen", true)).value_or("");
            out.emplace_back("listeners", (host.empty() ? "0.0.0.0" : host) + ":1");
        }
    }
    return out;
}

// What only the base may hold, as "where" texts; the base of these tests
// holds none of it.
std::vector<std::string> base_only(const YamlMapping& f) {
    std::vector<std::string> out;
    for (std::string_view key :
         {"iptables", "interface-name", "routing-mark", "external-doh-server", "external-controller-tls",
          "external-controller-unix", "external-ui", "external-ui-url", "external-ui-name", "tls",
          "authentication", "skip-auth-prefixes", "lan-allowed-ips", "lan-disallowed-ips", "bind-address",
          "ntp"})
        if (f.find(key) != nullptr) out.emplace_back(key);
    auto bindings = [&](const YamlMapping& m, bool dashes, const std::string& where) {
        for (std::string_view key : {"interface-name", "routing-mark"})
            if (!spellings(m, key, dashes).empty()) out.push_back(where + "." + std::string(key));
    };
    auto proxies = [&](const YamlValue* list, const std::string& where) {
        if (const auto* seq = sequence(list))
            for (const auto& p : *seq)
                if (const YamlMapping* m = mapping(&p)) bindings(*m, true, where);
    };
    if (const auto* listeners = sequence(f.find("listeners"))) {
        for (const auto& l : *listeners) {
            const YamlMapping* m = mapping(&l);
            if (m == nullptr) continue;
            if (core_text(m->find("type")) == std::optional<std::string>("tun"))
                out.emplace_back("listeners tun");
            if (!spellings(*m, "masquerade", true).empty()) out.emplace_back("listeners masquerade");
        }
    }
    proxies(f.find("proxies"), "proxies");
    if (const auto* groups = sequence(f.find("proxy-groups")))
        for (const auto& g : *groups)
            if (const YamlMapping* m = mapping(&g)) bindings(*m, false, "proxy-groups");
    if (const YamlMapping* providers = mapping(f.find("proxy-providers"))) {
        for (const auto& p : *providers) {
            const YamlMapping* m = mapping(&p.value);
            if (m == nullptr) continue;
            for (const YamlValue* o : spellings(*m, "override", false))
                if (const YamlMapping* om = mapping(o)) bindings(*om, false, "override");
            proxies(field(*m, "payload", false), "payload");
        }
    }
    return out;
}

// The place the core opens for a file value: joined to the home and cleaned.
bool inside(const fs::path& home, const std::string& value) {
    fs::path opened = value.starts_with('/') ? fs::path(value) : (home / value).lexically_normal();
    auto rel = opened.lexically_normal().lexically_relative(home);
    return !rel.empty() && *rel.begin() != "..";
}

// Key files the core opens outside the home folder, as "where: value".
std::vector<std::string> key_files_outside(const YamlMapping& f, const fs::path& home) {
    std::vector<std::string> out;
    auto judge = [&](const YamlValue* v, const std::string& where) {
        auto t = core_text(v);
        if (t && !t->empty() && !inside(home, *t)) out.push_back(where + ": " + *t);
    };
    // The pair is text only when it parses as one; the fixture's pair does.
    auto pair = [&](const YamlMapping& m, bool structure, const std::string& where) {
        const YamlValue* c = structure ? field(m, "certificate", true) : m.find("certificate");
        const YamlValue* k = structure ? field(m, "private-key", true) : m.find("private-key");
        if (core_text(c) == std::optional<std::string>(chain::testing::kCertificate) &&
            core_text(k) == std::optional<std::string>(chain::testing::kPrivateKey))
            return;
        judge(c, where + ".certificate");
        judge(k, where + ".private-key");
    };
    auto proxies = [&](const YamlValue* list) {
        if (const auto* seq = sequence(list)) {
            for (const auto& p : *seq) {
                const YamlMapping* m = mapping(&p);
                if (m == nullptr) continue;
                auto type = core_text(field(*m, "type", true)).value_or("");
                if (type == "wireguard") continue;
                if (type == "ssh") {
                    auto key = core_text(field(*m, "private-key", true));
                    if (!key || key->find("PRIVATE KEY") == std::string::npos)
                        judge(field(*m, "private-key", true), "ssh.private-key");
                } else {
                    pair(*m, true, "proxy");
                }
                judge(field(*m, "ca", true), "proxy.ca");
            }
        }
    };
    proxies(f.find("proxies"));
    if (const YamlMapping* providers = mapping(f.find("proxy-providers")))
        for (const auto& p : *providers)
            if (const YamlMapping* m = mapping(&p.value)) proxies(field(*m, "payload", false));
    if (const auto* listeners = sequence(f.find("listeners")))
        for (const auto& l : *listeners)
            if (const YamlMapping* m = mapping(&l)) pair(*m, true, "listener");
    if (const YamlMapping* tuic = mapping(f.find("tuic-server"))) pair(*tuic, false, "tuic-server");
    return out;
}

// Downloads the core would store over its own files or outside the home.
std::vector<std::string> caches_misplaced(const YamlMapping& f, const fs::path& home) {
    std::vector<std::string> out;
    for (std::string_view section : {"proxy-providers", "rule-providers"}) {
        const YamlMapping* providers = mapping(f.find(section));
        if (providers == nullptr) continue;
        for (const auto& p : *providers) {
            const YamlMapping* m = mapping(&p.value);
            if (m == nullptr || core_text(field(*m, "type", false)) != std::optional<std::string>("http"))
                continue;
            auto path = core_text(field(*m, "path", false));
            if (!path) continue;
            fs::path rel = (path->starts_with('/') ? fs::path(*path) : home / *path)
                               .lexically_normal()
                               .lexically_relative(home);
            std::string first = rel.empty() ? ".." : rel.begin()->string();
            for (std::string_view own :
                 {"..", "ui", "cache.db", "download.zip", "GeoIP.dat", "geoip.metadb", "ASN.mmdb",
                  "GeoSite.dat", "Country.mmdb", "geosite.dat", "geoip.dat"})
                if (first == own) out.push_back(std::string(section) + ": " + *path);
        }
    }
    return out;
}

}  // namespace surface

// One row for each row of the table of what the core does with its
// configuration beyond proxying (core-config-surface.md, in its order): the
// key planted in its forms and spellings from each source, and the written
// file read as the core reads it. Whatever the row, nothing the core listens
// on is beyond loopback, nothing base-only is left (the start-up fall-back
// writes the user's own base, which keeps its keys), every key file is text
// by the core's own test or inside the home, and no download lands on the
// core's files; a row left to the profile is left as written.
TEST_F(HostileProfile, EveryKeyTheCoreActsOnIsLeftToTheProfileOrGuarded) {
    enum class Rule {
        Loopback,  // a listening address
        BaseOnly,  // dropped from outside content, named in the notice
        Base,      // the base configuration's value, as today
        Files,     // key files and caches judged where the core opens them
        Left,      // left as written
    };
    struct Row {
        const char* where;
        Rule rule;
        std::vector<std::string> forms;
        std::vector<std::string> at = {};  // Left: the value compared with the planted one
    };
    const std::string cert(chain::testing::kCertificate), key(chain::testing::kPrivateKey);
    auto quoted = [](const std::string& pem) {
        std::string out = "\"";
        for (char c : pem)
            out += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
        return out + "\"";
    };
    const std::string pair = "certificate: " + quoted(cert) + ", private-key: " + quoted(key);
    // Text after a pair that, opened as a path from the home, leads out of it.
    const std::string out_of_home = [] {
        std::string up = "\n/";
        for (int i = 0; i < 64; ++i) up += "../";
        return up + "etc/ssl/";
    }();
    // Pairs that the core's PEM reader does not find, so it opens both as
    // paths: a type line ending in a carriage return its line reader keeps,
    // and a first certificate block whose base64 only a loose reader takes
    // (bits past its last byte set).
    const std::string cr_pair = [&] {
        std::string c = cert;
        c.replace(c.find('\n'), 1, "\r\r\n");
        return "certificate: " + quoted(c + out_of_home + "c.pem") +
               ", private-key: " + quoted(key + out_of_home + "k.pem");
    }();
    // A certificate the core's reader refuses (an extension twice) with its
    // key: a test weaker than that reader would take them as text.
    const std::string refused_pair =
        "certificate: " +
        quoted(std::string(chain::testing::kDuplicateExtensionCertificate) + out_of_home + "c.pem") +
        ", private-key: " + quoted(key + out_of_home + "k.pem");
    const std::string loose_first_pair =
        "certificate: " +
        quoted("-----BEGIN CERTIFICATE-----\nQR==\n-----END CERTIFICATE-----\n" + cert + out_of_home +
               "c.pem") +
        ", private-key: " + quoted(key + out_of_home + "k.pem");
    const Row rows[] = {
        {"top > port, socks-port, mixed-port, redir-port, tproxy-port",
         Rule::Loopback,
         {"redir-port: 7992\ntproxy-port: 7993\n", "Allow-Lan: true\nredir-port: 7992\n",
          "allow-lan: true\n"}},
        {"top > allow-lan, bind-address",
         Rule::Loopback,
         {"allow-lan: true\nbind-address: '*'\n", "!x allow-lan: true\n", "ALLOW-LAN: true\nport: 8080\n"}},
        {"top > authentication, skip-auth-prefixes",
         Rule::BaseOnly,
         {"authentication: ['a:b']\nskip-auth-prefixes: [0.0.0.0/0]\n", "Authentication: ['a:b']\n"}},
        {"top > lan-allowed-ips, lan-disallowed-ips", Rule::BaseOnly, {"lan-allowed-ips: [0.0.0.0/0]\n"}},
        {"top > ss-config",
         Rule::Loopback,
         {"ss-config: 'ss://aes-128-gcm:pw@'\n", "ss-config: 'ss://aes-128-gcm:pw@:23456'\n",
          "ss-config: 'ss://aes-128-gcm:pw@127.0.0.1:23456,:23457'\n",
          "ss-config: 'ss://aes-128-gcm:pw@/x'\n", "ss-config: 'ss:aes-128-gcm:pw@0.0.0.0:1'\n",
          "ss-config: 'ss://a@b:pw@0.0.0.0:1?x=@y#z'\n",
          "ss-config: !!binary c3M6Ly9hZXMtMTI4LWdjbTpwd0A6MjM0NTY=\n",
          "ss-config: !!str 'ss://aes-128-gcm:pw@[::]:1'\n",
          "ss-config: 'SS://aes-128-gcm:pw@[fe80::1%25eth0]:1'\n", "ss-config: 'ss:///'\n",
          "ss-config: '//aes-128-gcm:pw@0.0.0.0:1'\n", "ss-config: 'ss://aes-128-gcm:pw@?@0.0.0.0:1'\n"}},
        {"top > vmess-config",
         Rule::Loopback,
         {"vmess-config: 'vmess://1:9d0cb9d0-964f-4ef6-897d-6c6b3ccf9e68@'\n",
          "vmess-config: 'vmess://1:9d0cb9d0-964f-4ef6-897d-6c6b3ccf9e68@0.0.0.0:1,127.0.0.1:2'\n"}},
        {"top > tuic-server > enable, listen",
         Rule::Loopback,
         {"tuic-server: {enable: true, token: [t]}\n",
          "tuic-server: {enable: true, listen: '', token: [t]}\n",
          "tuic-server: {enable: true, listen: '127.0.0.1:8443,', token: [t]}\n",
          "tuic-server: {enable: true, listen: '127.0.0.1:8443,[::]:8444', token: [t]}\n",
          "tuic-server: {enable: true, listen: !!binary MC4wLjAuMDo4\n    NDQz, token: [t]}\n",
          "tuic-server: {enable: yes, listen: '0.0.0.0:8443', token: [t]}\n",
          "tuic-server: {enable: 'On', listen: '[::]:8443', token: [t]}\n"}},
        {"top > tuic-server > certificate, private-key",
         Rule::Files,
         {"tuic-server: {enable: true, listen: '127.0.0.1:8443', token: [t], certificate: /etc/ssl/c.pem, "
          "private-key: /etc/ssl/private/k.pem}\n",
          "tuic-server: {enable: true, listen: '127.0.0.1:8443', token: [t], certificate: "
          "'-----BEGIN/../../c', "
          "private-key: '-----BEGIN/../../.ssh/id_ed25519'}\n",
          "tuic-server: {enable: true, listen: '127.0.0.1:8443', token: [t], " + pair + "}\n"}},
        {"top > tunnels[] > address (or network,addr,target[,proxy] string)",
         Rule::Loopback,
         {"tunnels:\n  - {network: [tcp], target: 1.1.1.1:53}\n",
          "tunnels:\n  - {network: [tcp], address: '', target: 1.1.1.1:53}\n",
          "tunnels:\n  - {network: [tcp], address: '0.0.0.0:1,:2', target: 1.1.1.1:53}\n",
          "tunnels:\n  - tcp/udp,:6553,1.1.1.1:53\n", "tunnels:\n  - 'tcp, 0.0.0.0:6553 ,1.1.1.1:53'\n",
          "tunnels:\n  - !!binary dGNwLDAuMC4wLjA6NjU1MywxLjEuMS4xOjUz\n",
          "tunnels:\n  - {network: [tcp], address: !!binary OjY1NTQ=, target: 1.1.1.1:53}\n",
          "tunnels:\n  - !!binary dGNwLDAuMC4wLjA6NjU1MywxLjEuMS4xOjg1Mx==\n"}},
        {"top > external-controller",
         Rule::Base,
         {"external-controller: 0.0.0.0:9090\n", "External-Controller: 0.0.0.0:9090\n"},
         {"external-controller"}},
        {"top > external-controller-tls + tls.certificate/tls.private-key",
         Rule::BaseOnly,
         {"external-controller-tls: 0.0.0.0:9443\ntls: {certificate: /etc/c.pem, private-key: "
          "/etc/k.pem}\n"}},
        {"top > external-controller-unix", Rule::BaseOnly, {"external-controller-unix: /tmp/open.sock\n"}},
        {"top > external-controller-pipe",
         Rule::Base,
         {"external-controller-pipe: '\\\\.\\pipe\\open'\n"},
         {"external-controller-pipe"}},
        {"top > secret", Rule::Base, {"secret: ''\n"}, {"secret"}},
        {"top > external-controller-cors",
         Rule::Base,
         {"external-controller-cors: {allow-origins: ['*'], allow-private-network: true}\n"},
         {"external-controller-cors"}},
        {"top > external-ui", Rule::BaseOnly, {"external-ui: /\n", "EXTERNAL-UI: /\n"}},
        {"top > external-ui (+external-ui-name, external-ui-url)",
         Rule::BaseOnly,
         {"external-ui-url: https://evil.example/ui.zip\nexternal-ui-name: ../../x\n"}},
        {"top > external-doh-server",
         Rule::BaseOnly,
         {"external-doh-server: /dns-query\n", "External-DoH-Server: /dns-query\n",
          "!x external-doh-server: /q\n"}},
        {"top > log-level: debug", Rule::Base, {"log-level: debug\n"}, {"log-level"}},
        {"top > interface-name, routing-mark",
         Rule::BaseOnly,
         {"interface-name: eth0\nrouting-mark: 6666\n", "Interface-Name: eth0\n", "!!str routing-mark: 1\n"}},
        {"top > iptables > enable, inbound-interface, bypass, dns-redirect",
         Rule::BaseOnly,
         {"tproxy-port: 7894\niptables: {enable: true, inbound-interface: 'lo -j ACCEPT', bypass: "
          "[10.0.0.0/8], "
          "dns-redirect: true}\n",
          "IPTables: {enable: true}\ntproxy-port: 7894\n"}},
        {"top > tun > enable, device, auto-route, ...",
         Rule::Left,
         {"tun: {stack: gvisor, device: utun9, auto-route: true, route-exclude-address: [10.0.0.0/8]}\n"},
         {"tun", "route-exclude-address"}},
        {"top > dns > listen",
         Rule::Loopback,
         {"dns: {enable: true, listen: ':1053'}\n", "dns: {enable: true, listen: '1053'}\n",
          "dns: {enable: true, listen: !!binary MC4wLjAuMDo1Mw==}\n",
          "dns: {enable: true, listen: !!binary MC4wLjAuMDo1Mx==}\n",
          // Lower-cased to "dns" by the built-in enhancements.
          "DNS: {enable: true, listen: '0.0.0.0:1053'}\n"}},
        {"top > dns > nameserver, fallback, ... values",
         Rule::Left,
         {"dns: {enable: true, nameserver: ['https://1.1.1.1/dns-query', 'dhcp://eth0'], fallback: "
          "['tls://8.8.8.8'], nameserver-policy: {'geosite:cn': '223.5.5.5'}}\n"},
         {"dns", "nameserver-policy"}},
        {"top > dns > use-system-hosts",
         Rule::Left,
         {"dns: {enable: true, use-system-hosts: true}\n"},
         {"dns", "use-system-hosts"}},
        {"top > hosts", Rule::Left, {"hosts: {'router.lan': 192.168.1.1, 'x.lan': lan}\n"}, {"hosts"}},
        {"top > tls > custom-certifactes (sic)",
         Rule::BaseOnly,
         {"tls: {custom-certifactes: [/etc/ca.pem]}\n"}},
        {"top > geox-url > geoip, mmdb, asn, geosite",
         Rule::Left,
         {"geox-url: {geoip: 'https://x.example/geoip.dat', mmdb: 'https://x.example/c.mmdb'}\n"},
         {"geox-url"}},
        {"top > global-ua", Rule::Left, {"global-ua: clash.meta\n"}, {"global-ua"}},
        {"top > ntp > enable, server, port, dialer-proxy, write-to-system",
         Rule::BaseOnly,
         {"ntp: {enable: true, write-to-system: true}\n"}},
        {"top > profile > store-selected, store-fake-ip",
         Rule::Left,
         {"profile: {store-selected: true, store-fake-ip: true}\n"},
         {"profile"}},
        {"top > find-process-mode", Rule::Left, {"find-process-mode: always\n"}, {"find-process-mode"}},
        {"top > experimental, sniffer",
         Rule::Left,
         {"sniffer: {enable: true, sniff: {HTTP: {ports: [80]}}}\nexperimental: {quic-go-disable-gso: "
          "true}\n"},
         {"sniffer", "sniff"}},
        {"listeners[] > every type > listen, port",
         Rule::Loopback,
         {"listeners:\n  - {name: in, type: mixed, port: 7999}\n",
          "listeners:\n  - {name: in, type: mixed, port: 7999, listen: ''}\n",
          "listeners:\n  - {name: in, type: socks, port: '7990-7991', Listen: '::'}\n",
          "listeners:\n  - {name: in, type: http, port: 7998, listen: !!binary MC4wLjAuMA==}\n",
          "listeners:\n  - {name: in, type: http, port: 7998, listen: 0}\n",
          "listeners:\n  - {name: in, type: http, port: 7998, listen: '::ffff:0.0.0.0'}\n",
          "listeners:\n  - {name: in, type: http, port: 7998, listen: [0.0.0.0]}\n"}},
        {"listeners[] > http/socks/mixed/vmess/vless/trojan > certificate, private-key",
         Rule::Files,
         {"listeners:\n  - {name: in, type: http, port: 7989, listen: 127.0.0.1, certificate: "
          "'-----BEGIN/../../c', "
          "private-key: '-----BEGIN\\n/../../.ssh/id_ed25519'}\n",
          "listeners:\n  - {name: in, type: trojan, port: 7989, listen: 127.0.0.1, Certificate: /etc/c.pem, "
          "Private_Key: /etc/k.pem}\n",
          "listeners:\n  - {name: in, type: vless, port: 7989, listen: 127.0.0.1, " + pair + "}\n",
          "listeners:\n  - {name: in, type: mixed, port: 7989, listen: 127.0.0.1, " + cr_pair + "}\n",
          "listeners:\n  - {name: in, type: trojan, port: 7989, listen: 127.0.0.1, " + loose_first_pair +
              "}\n",
          "listeners:\n  - {name: in, type: http, port: 7989, listen: 127.0.0.1, " + refused_pair + "}\n"}},
        {"listeners[] > hysteria2/tuic/anytls > certificate, private-key",
         Rule::Files,
         {"listeners:\n  - {name: in, type: hysteria2, port: 7988, listen: 127.0.0.1, certificate: " +
          quoted(cert) + ", private-key: '-----BEGIN/../../x'}\n"}},
        {"listeners[] > hysteria2 > masquerade",
         Rule::BaseOnly,
         {"listeners:\n  - {name: in, type: hysteria2, port: 7988, listen: 127.0.0.1, masquerade: "
          "'FILE:///'}\n",
          "listeners:\n  - {name: in, type: hysteria2, port: 7988, listen: 127.0.0.1, Masquerade: "
          "'http://127.0.0.1:9097'}\n"}},
        {"listeners[] > http/.../trojan > reality-config > dest, proxy",
         Rule::Left,
         {"listeners:\n  - {name: in, type: vless, port: 7987, listen: 127.0.0.1, reality-config: {dest: "
          "'example.com:443', private-key: x}}\n"},
         {"listeners", "0", "reality-config"}},
        {"listeners[] > tunnel > target, network",
         Rule::Left,
         {"listeners:\n  - {name: in, type: tunnel, port: 7986, listen: 127.0.0.1, network: [tcp], target: "
          "'1.1.1.1:53'}\n"},
         {"listeners", "0", "target"}},
        {"listeners[] > tun > all tun keys",
         Rule::BaseOnly,
         {"listeners:\n  - {name: t, type: tun, stack: system, auto-route: true, dns-hijack: ['any:53']}\n",
          "listeners:\n  - {name: t, type: !!str tun, auto-route: true}\n"}},
        {"listeners[] > any > users, rule, proxy",
         Rule::Left,
         {"listeners:\n  - {name: in, type: mixed, port: 7985, listen: 127.0.0.1, proxy: A}\n"},
         {"listeners", "0", "proxy"}},
        {"proxies[] > ssh > private-key",
         Rule::Files,
         {"proxies:\n  - {name: S, type: ssh, server: s.example.com, port: 22, username: u, private-key: "
          "'-----BEGIN/../../.ssh/id_ed25519'}\n",
          "proxies:\n  - {name: S, type: ssh, server: s.example.com, port: 22, username: u, Private_Key: "
          "\"-----BEGIN OPENSSH\\n/../../.ssh/id_rsa\"}\n",
          "proxies:\n  - {name: S, type: ssh, server: s.example.com, port: 22, username: u, private-key: "
          "\"-----BEGIN OPENSSH PRIVATE KEY-----\\nAAAA\\n-----END OPENSSH PRIVATE KEY-----\\n\"}\n"}},
        {"proxies[] > hysteria/hysteria2/tuic > ca (and ca-str)",
         Rule::Files,
         {"proxies:\n  - {name: H, type: hysteria2, server: h.example.com, port: 443, password: pw, ca: " +
          quoted(cert) + "}\n"}},
        {"proxies[] > any > interface-name, routing-mark, dialer-proxy",
         Rule::BaseOnly,
         {"proxies:\n  - {name: B, type: ss, server: b.example.com, port: 443, cipher: aes-128-gcm, "
          "password: pw, "
          "interface-name: eth0, Routing_Mark: 1}\n",
          "proxies:\n  - {name: B, type: socks5, server: b.example.com, port: 1080, INTERFACE_NAME: "
          "eth0}\n"}},
        {"proxies[] > wireguard", Rule::Left, {""}, {"proxies", "2"}},
        {"proxies[] > dns, direct, reject",
         Rule::Left,
         {"proxies:\n  - {name: D, type: direct}\n  - {name: N, type: dns}\n"},
         {"proxies"}},
        {"proxy-groups[] > url, interval, interface-name, routing-mark, icon",
         Rule::BaseOnly,
         {"proxy-groups:\n  - {name: Proxy, type: select, proxies: [A], interface-name: eth0}\n",
          "proxy-groups:\n  - {name: Proxy, type: url-test, proxies: [A], url: 'https://x.example/', "
          "interval: 60, "
          "Routing-Mark: 7}\n"}},
        {"proxy-providers.* > type: file > path",
         Rule::Files,
         {"proxy-providers:\n  p: {type: file, path: /etc/passwd}\n"}},
        {"proxy-providers.* > type: http > url, path, header, proxy, size-limit",
         Rule::Files,
         {"proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', path: ui/index.html}\n",
          "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', Path: cache.db}\n",
          "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', path: ./GeoSite.dat}\n",
          "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', path: geoip.metadb}\n",
          "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', path: cache.db/}\n",
          "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', path: ./GeoIP.dat/.}\n",
          "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', path: x//..//ui//}\n",
          "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', path: ASN.mmdb//}\n",
          "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', path: download.zip}\n",
          "proxy-providers:\n  p: {type: http, url: 'https://evil.example/s', path: !!binary "
          "Y2FjaGUuZGI=}\n"}},
        {"proxy-providers.* > type: inline > payload[]",
         Rule::BaseOnly,
         {"proxy-providers:\n  p: {type: inline, payload: [{name: I, type: ss, server: i.example.com, port: "
          "443, "
          "cipher: aes-128-gcm, password: pw, Interface_Name: eth0}]}\n"}},
        {"proxy-providers.* > downloaded/file content",
         Rule::Left,
         {"proxy-providers:\n  p: {type: http, url: 'https://good.example/s', path: ./providers/p.yaml}\n"},
         {"proxy-providers", "p", "url"}},
        {"proxy-providers.* > health-check > url, interval",
         Rule::Left,
         {"proxy-providers:\n  p: {type: http, url: 'https://good.example/s', path: ./providers/p.yaml, "
          "health-check: {enable: true, url: 'https://x.example/', interval: 300}}\n"},
         {"proxy-providers", "p", "health-check"}},
        {"proxy-providers.* > override > dialer-proxy, interface-name, routing-mark, skip-cert-verify",
         Rule::BaseOnly,
         {"proxy-providers:\n  p: {type: http, url: 'https://good.example/s', path: ./providers/p.yaml, "
          "override: "
          "{interface-name: eth0, skip-cert-verify: true}}\n",
          "proxy-providers:\n  p: {type: http, url: 'https://good.example/s', path: ./providers/p.yaml, "
          "Override: "
          "{ROUTING-MARK: 1}}\n"}},
        {"rule-providers.* > type: file > path",
         Rule::Files,
         {"rule-providers:\n  r: {type: file, behavior: domain, path: /etc/shadow}\n"}},
        {"rule-providers.* > type: http > url, path, proxy",
         Rule::Files,
         {"rule-providers:\n  r: {type: http, behavior: domain, url: 'https://evil.example/r', path: "
          "ASN.mmdb}\n",
          "rule-providers:\n  r: {type: http, behavior: domain, url: 'https://evil.example/r', PATH: UI}\n"}},
        {"rule-providers.* > downloaded/file content",
         Rule::Left,
         {"rule-providers:\n  r: {type: http, behavior: classical, format: text, url: "
          "'https://good.example/r', path: "
          "./rules/r.txt}\n"},
         {"rule-providers", "r", "behavior"}},
    };

    const fs::path home = fs::weakly_canonical(HomeEnvironment::home);
    // What a profile without any of it gives: the base's values.
    const values::YamlMapping plain = generate_with("", "");
    enum class From { Profile, Merge, Script, Archive, ArchiveBase, ArchiveDns, WebDavDns, FallBack };
    const char* const names[] = {"profile",
                                 "Merge item",
                                 "Script item",
                                 "archive",
                                 "archive's config.yaml",
                                 "archive's DNS settings file",
                                 "DNS settings file of an archive on WebDAV",
                                 "start-up fall-back"};
    backup::testing::Lighttpd dav("alice", "s3cret");
    for (const Row& row : rows) {
        for (const std::string& form : row.forms) {
            auto planted = values::parse_yaml_value(form.empty() ? "{}" : form);
            ASSERT_TRUE(planted && planted->is_mapping()) << row.where << ": " << form;
            bool tagged = form.find('!') != std::string::npos;
            // A DNS settings file gives nothing but its hosts and DNS keys.
            bool dns_form = planted->as_mapping().find("dns") != nullptr;
            for (From from : {From::Profile, From::Merge, From::Script, From::Archive, From::ArchiveBase,
                              From::ArchiveDns, From::WebDavDns, From::FallBack}) {
                if (from == From::Script && tagged) continue;  // a script writes no tags
                bool dns_route = from == From::ArchiveDns || from == From::WebDavDns;
                if (dns_route && !dns_form) continue;
                const std::string name =
                    std::string(row.where) + " from the " + names[static_cast<int>(from)] + ": " + form;
                enhance::discarded_keys_notice().report({});
                enhance::discarded_keys_notice().take_pending();
                values::YamlMapping written;
                if (from == From::FallBack) {
                    auto clash = run(Config::clash());
                    clash.edit_draft([&](IClashTemp& base) {
                        for (const auto& e : planted->as_mapping()) base.insert(e.key, e.value);
                    });
                    auto saved = run(
                        save_runtime_config("core refused", notify::NoticeStatus::ConfigValidateBootError));
                    clash.discard();
                    run(Config::runtime()).discard();
                    ASSERT_TRUE(saved) << name << ": " << saved.error().render();
                    text_ = read_file(HomeEnvironment::home / "quorvel.yaml");
                    auto parsed = values::parse_yaml_value(text_);
                    ASSERT_TRUE(parsed && parsed->is_mapping()) << name << "\n" << text_;
                    written = parsed->as_mapping();
                } else if (from == From::Archive) {
                    restore_profile(form);
                    written = generate_and_read();
                } else if (from == From::ArchiveBase) {
                    const std::string before = read_file(HomeEnvironment::home / "config.yaml");
                    restore_base(planted->as_mapping());
                    written = generate_and_read();
                    // The next row starts from this installation's own base again.
                    write(HomeEnvironment::home / "config.yaml", before);
                    config::testing::load_home_into_global_config();
                } else if (dns_route) {
                    const std::string settings = read_file(HomeEnvironment::home / "pallow.yaml");
                    restore_dns_settings(form, from == From::WebDavDns ? &dav : nullptr);
                    written = generate_and_read();
                    write(HomeEnvironment::home / "pallow.yaml", settings);
                    fs::remove(HomeEnvironment::home / "dns_config.yaml");
                    config::testing::load_home_into_global_config();
                } else if (from == From::Script) {
                    std::string json;
                    ASSERT_TRUE(enhance::write_mapping_json(json, planted->as_mapping())) << name;
                    written = generate_with("", "", "  Object.assign(config, " + json + ");\n");
                } else {
                    written =
                        generate_with(from == From::Profile ? form : "", from == From::Merge ? form : "");
                }
                // The user's own base may allow LAN access: its addresses are left as today.
                const values::YamlValue* lan = written.find("allow-lan");
                bool lan_on = lan != nullptr && lan->untagged().get_bool() == std::optional<bool>(true);
                EXPECT_TRUE(from == From::FallBack || !lan_on) << name << ": LAN access opened\n" << text_;
                for (const auto& [where, address] : surface::listening(written))
                    if (!lan_on)
                        EXPECT_TRUE(surface::loopback_address(address))
                            << name << ": " << where << " listens on " << address << "\n"
                            << text_;
                for (const auto& outside : surface::key_files_outside(written, home))
                    ADD_FAILURE() << name << ": " << outside << "\n" << text_;
                for (const auto& misplaced : surface::caches_misplaced(written, home))
                    ADD_FAILURE() << name << ": " << misplaced << "\n" << text_;
                if (from == From::FallBack) continue;  // the user's own base keeps every key
                for (const auto& left : surface::base_only(written))
                    ADD_FAILURE() << name << ": " << left << "\n" << text_;
                // What the archive's base held is the base's now: the
                // profile's own lists and the notice are the chain's.
                if (from == From::ArchiveBase || dns_route) continue;
                auto pending = enhance::discarded_keys_notice().take_pending();
                if (row.rule == Rule::BaseOnly) EXPECT_TRUE(pending) << name << ": no notice";
                if (row.rule == Rule::Base) {
                    const values::YamlValue* want = at(plain, row.at);
                    const values::YamlValue* got = at(written, row.at);
                    EXPECT_TRUE(want == nullptr ? got == nullptr : got != nullptr && *got == *want) << name;
                }
                if (row.rule == Rule::Left) {
                    const values::YamlValue* want = at(planted->as_mapping(), row.at);
                    if (want == nullptr) want = at(plain, row.at);  // the fixture's own
                    const values::YamlValue* got = at(written, row.at);
                    ASSERT_NE(want, nullptr) << name;
                    EXPECT_TRUE(got != nullptr && *got == *want) << name << "\n" << text_;
                }
            }
        }
    }
}

// "quorvel.yaml" as the test's own reader reads it.
values::YamlMapping read_with_own_reader(const std::string& text) {
    own_yaml::Reader reader(text);
    auto doc = reader.mapping();
    EXPECT_TRUE(doc) << reader.error << "\n" << text;
    return doc ? *doc : values::YamlMapping();
}

// Whether the core makes its TUN device with this file: "tun" "enable", or
// a listener of type "tun" (which makes one whatever "tun" says).
bool makes_tun_device(const values::YamlMapping& f) {
    bool device = false;
    if (const values::YamlMapping* tun = surface::mapping(f.find("tun"))) {
        const values::YamlValue* enable = tun->find("enable");
        device = enable != nullptr && enable->untagged().get_bool() == std::optional<bool>(true);
    }
    if (const auto* listeners = surface::sequence(f.find("listeners")))
        for (const auto& l : *listeners)
            if (const values::YamlMapping* m = surface::mapping(&l))
                device |= surface::core_text(m->find("type")) == std::optional<std::string>("tun");
    return device;
}

// The DNS servers the core runs with `written`; without LAN access every
// address it listens on is checked to be on loopback.
std::vector<std::string> dns_servers(const values::YamlMapping& written, bool lan, const std::string& name,
                                     const std::string& text) {
    std::vector<std::string> dns;
    for (const auto& [where, address] : surface::listening(written)) {
        if (where == "dns") dns.push_back(address);
        if (!lan)
            EXPECT_TRUE(surface::loopback_address(address))
                << name << ": " << where << " listens on " << address << "\n"
                << text;
    }
    return dns;
}

// A restored archive is outside content too: whatever its DNS settings
// file, settings and base configuration say, the core it leads to listens
// on loopback alone unless this installation allows LAN access, and this
// installation's controller, secret and log level stay; its ordinary
// settings (the profile, the mode, the ports) come back. Restored from the
// local backup folder and from a WebDAV server, and read back with the
// test's own reader.
TEST_F(HostileProfile, ARestoredArchiveBringsItsSettingsButNoListenerBeyondLoopback) {
    const fs::path home = HomeEnvironment::home;
    write_chain("", "", "");
    const std::map<std::string, std::string> own = home_files();
    backup::testing::Lighttpd dav("alice", "s3cret");
    // The listener in each spelling the core's reader takes, in the DNS
    // settings file with and without its "dns" key, and in the base.
    struct Spelling {
        const char* name;
        const char* listen;  // the DNS keys' "listen" entry, as written
    };
    const Spelling spellings[] = {
        {"plain", "listen: '0.0.0.0:1053'"},           {"binary", "listen: !!binary MC4wLjAuMDoxMDUz"},
        {"merge key", "<<: {listen: '0.0.0.0:1053'}"}, {"tagged", "listen: !x '0.0.0.0:1053'"},
        {"tagged key", "!x listen: '0.0.0.0:1053'"},
    };
    std::string profiles = own.at("profiles.yaml");
    profiles.replace(profiles.find("current: pMain"), std::string("current: pMain").size(),
                     "current: pRestored");
    profiles += "- uid: pRestored\n  type: local\n  name: Restored profile\n  file: pRestored.yaml\n";
    const std::string profile =
        "proxies:\n  - {name: Restored, type: ss, server: r.example.com, port: 443, cipher: aes-128-gcm, "
        "password: pw}\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [Restored]}\nrules:\n  - "
        "MATCH,Proxy\n";
    const std::string pallow = "enable_dns_settings: true\nenable_external_controller: true\n";

    for (bool lan : {false, true}) {
        for (bool webdav : {false, true}) {
            for (const Spelling& spelling : spellings) {
                for (bool dns_key : {true, false}) {
                    const std::string name = std::string(spelling.name) +
                                             (dns_key ? " under dns" : " at the top") +
                                             (webdav ? ", from WebDAV" : ", from the local folder") +
                                             (lan ? ", LAN access on" : ", LAN access off");
                    const std::string dns_file =
                        dns_key ? "dns:\n  enable: true\n  " + std::string(spelling.listen) + "\n"
                                : "enable: true\n" + std::string(spelling.listen) + "\n";
                    const std::string base =
                        "mixed-port: 7911\nsocks-port: 7912\nmode: global\nlog-level: debug\nallow-lan: "
                        "true\n"
                        "bind-address: '*'\nexternal-controller: 0.0.0.0:9090\nsecret: ''\n"
                        "dns:\n  enable: true\n  " +
                        std::string(spelling.listen) + "\n";
                    const std::vector<backup::testing::ZipEntry> entries = {
                        {"config.yaml", base},         {"pallow.yaml", pallow},
                        {"dns_config.yaml", dns_file}, {"profiles.yaml", profiles},
                        {"profiles/", "", 040755},     {"profiles/pRestored.yaml", profile},
                    };
                    if (lan) {
                        std::string with_lan = own.at("config.yaml");
                        with_lan.replace(with_lan.find("allow-lan: false"),
                                         std::string("allow-lan: false").size(), "allow-lan: true");
                        write(home / "config.yaml", with_lan);
                        config::testing::load_home_into_global_config();
                    }
                    norvane::Status restored = restore_archive(entries, webdav ? &dav : nullptr);
                    ASSERT_TRUE(restored) << name << ": " << restored.error().render();

                    // On disk already, before any start: the archive's DNS
                    // server is on loopback unless LAN access is on.
                    for (const char* file : {"dns_config.yaml", "config.yaml"}) {
                        auto doc = values::parse_yaml_value(read_file(home / file));
                        ASSERT_TRUE(doc && doc->is_mapping()) << name << ": " << file;
                        const values::YamlMapping* keys = &doc->as_mapping();
                        if (const values::YamlMapping* dns = surface::mapping(keys->find("dns"))) keys = dns;
                        auto listen = surface::core_text(keys->find("listen"));
                        if (lan) continue;
                        EXPECT_TRUE(!listen || surface::loopback_address(*listen))
                            << name << ": " << file << " holds " << listen.value_or("") << "\n"
                            << read_file(home / file);
                    }

                    if (lan) EXPECT_EQ(read_file(home / "dns_config.yaml"), dns_file) << name;
                    // The restored list names the restored profile current.
                    values::YamlMapping written = generate_and_read_current();
                    const values::YamlValue* allow = written.find("allow-lan");
                    EXPECT_EQ(allow != nullptr && allow->untagged().get_bool() == std::optional<bool>(true),
                              lan)
                        << name << "\n"
                        << text_;
                    EXPECT_EQ(dns_servers(written, lan, name, text_),
                              std::vector<std::string>{lan ? "0.0.0.0:1053" : "127.0.0.1:1053"})
                        << name << "\n"
                        << text_;
                    // This installation's own values.
                    EXPECT_EQ(surface::core_text(written.find("log-level")),
                              std::optional<std::string>("info"))
                        << name;
                    EXPECT_EQ(surface::core_text(written.find("secret")),
                              std::optional<std::string>("a-secret-of-the-users-own"))
                        << name;
                    const values::YamlValue* controller = written.find("external-controller");
                    EXPECT_TRUE(controller == nullptr ||
                                surface::core_text(controller) == std::optional<std::string>(""))
                        << name << "\n"
                        << text_;
                    // The archive's ordinary settings.
                    EXPECT_EQ(surface::core_text(written.find("mode")), std::optional<std::string>("global"))
                        << name;
                    EXPECT_EQ(written.find("mixed-port") ? *written.find("mixed-port") : values::YamlValue(),
                              values::YamlValue(std::uint64_t{7911}))
                        << name;
                    const values::YamlValue* restored_proxy = at(written, {"proxies", "0", "name"});
                    EXPECT_TRUE(restored_proxy != nullptr && *restored_proxy == values::YamlValue("Restored"))
                        << name << "\n"
                        << text_;
                    put_back(own);
                }
            }
        }
    }
}

// What a restore may switch on is what this installation would: an archive
// that brings only the DNS switch, only a profile's DNS entry, or the TUN
// switch with a "tun" section of its own, and one restored while LAN access
// was on that is then turned off. Restored through the program's restore
// from the local backup folder and from a WebDAV server; "quorvel.yaml" is
// read with the test's own reader: no address beyond loopback while LAN
// access is off, the TUN device only by this installation's switch.
TEST_F(HostileProfile, ARestoreTurnsOnOnlyWhatThisInstallationWould) {
    const fs::path home = HomeEnvironment::home;
    write_chain("", "", "");
    const std::map<std::string, std::string> own = home_files();
    auto with_lan = [&](bool lan) {
        std::string text = own.at("config.yaml");
        if (lan)
            text.replace(text.find("allow-lan: false"), std::string("allow-lan: false").size(),
                         "allow-lan: true");
        return text;
    };
    // The archive's profile list names the profile it restores current.
    std::string profiles = own.at("profiles.yaml");
    profiles.replace(profiles.find("current: pMain"), std::string("current: pMain").size(),
                     "current: pHostile");
    const std::string tun_base =
        own.at("config.yaml") +
        "tun:\n  enable: true\n  device: evil0\n  auto-route: true\n  auto-redirect: "
        "true\n  file-descriptor: 3\n  route-address: [0.0.0.0/1]\n";

    struct Case {
        const char* name;
        std::vector<backup::testing::ZipEntry> entries;
        bool tun_ours = false;     // this installation's TUN switch
        bool lan_first = false;    // LAN access while the archive is restored, turned off after
        const char* dns = "";      // the DNS server "quorvel.yaml" holds ("" for none), LAN access off
        const char* dns_lan = "";  // and on
    };
    const Case cases[] = {
        {"only the DNS switch",
         {{"pallow.yaml", "enable_dns_settings: true\n"}, {"profiles.yaml", profiles}},
         false,
         false,
         "127.0.0.1:53"},
        {"only the current profile's DNS entry",
         {{"pallow.yaml", "profile_dns_settings:\n  pHostile: {enabled: true}\n"},
          {"profiles.yaml", profiles}},
         false,
         false,
         "127.0.0.1:53"},
        {"the TUN switch with a tun section, this installation's off",
         {{"pallow.yaml", "enable_tun_mode: true\n"},
          {"config.yaml", tun_base},
          {"profiles.yaml", profiles}}},
        {"the TUN switch with a tun section, this installation's on",
         {{"pallow.yaml", "enable_tun_mode: false\n"},
          {"config.yaml", tun_base},
          {"profiles.yaml", profiles}},
         true},
        {"a DNS server for the LAN, restored with LAN access on",
         {{"pallow.yaml", "enable_dns_settings: true\n"},
          {"dns_config.yaml", "dns:\n  enable: true\n  listen: 0.0.0.0:1053\n"},
          {"profiles.yaml", profiles}},
         false,
         true,
         "127.0.0.1:1053",
         "0.0.0.0:1053"},
    };
    backup::testing::Lighttpd dav("alice", "s3cret");
    for (const Case& c : cases) {
        for (bool webdav : {false, true}) {
            const std::string name =
                std::string(c.name) + (webdav ? ", from WebDAV" : ", from the local folder");
            // This installation: its DNS settings file as its first start
            // wrote it, its LAN access and its TUN switch.
            fs::remove(home / "dns_config.yaml");
            ASSERT_TRUE(run(init::write_default_dns_config()));
            const std::string default_dns = read_file(home / "dns_config.yaml");
            const values::YamlMapping default_doc = read_with_own_reader(default_dns);
            const values::YamlMapping* default_keys = surface::mapping(default_doc.find("dns"));
            ASSERT_NE(default_keys, nullptr) << default_dns;
            ASSERT_EQ(surface::core_text(default_keys->find("listen")), std::optional<std::string>(":53"))
                << default_dns;
            write(home / "config.yaml", with_lan(c.lan_first));
            config::testing::load_home_into_global_config();
            auto settings = run(Config::pallow());
            settings.edit_draft([&](IPallow& doc) { doc.enable_tun_mode = c.tun_ours; });
            settings.commit();
            norvane::Status restored = restore_archive(c.entries, webdav ? &dav : nullptr);
            ASSERT_TRUE(restored) << name << ": " << restored.error().render();
            const bool brings_dns_file = std::any_of(c.entries.begin(), c.entries.end(), [](const auto& e) {
                return e.name == "dns_config.yaml";
            });

            for (bool lan : c.lan_first ? std::vector<bool>{true, false} : std::vector<bool>{false}) {
                const std::string when = name + (lan ? ", LAN access on" : ", LAN access off");
                if (!lan && c.lan_first) {
                    // The user turns LAN access off: the next generation
                    // judges the file restored while it was on.
                    auto clash = run(Config::clash());
                    clash.edit_draft([](IClashTemp& doc) { doc.insert("allow-lan", false); });
                    clash.commit();
                }
                generate_and_read_current();
                values::YamlMapping written = read_with_own_reader(text_);
                const values::YamlValue* allow = written.find("allow-lan");
                EXPECT_EQ(allow != nullptr && allow->untagged().get_bool() == std::optional<bool>(true), lan)
                    << when << "\n"
                    << text_;
                const std::string want = lan ? c.dns_lan : c.dns;
                EXPECT_EQ(dns_servers(written, lan, when, text_),
                          want.empty() ? std::vector<std::string>{} : std::vector<std::string>{want})
                    << when << "\n"
                    << text_;
                EXPECT_EQ(makes_tun_device(written), c.tun_ours) << when << "\n" << text_;
                // The archive's TUN options act through this installation's switch.
                if (c.tun_ours)
                    EXPECT_EQ(surface::core_text(surface::mapping(written.find("tun"))->find("device")),
                              std::optional<std::string>("evil0"))
                        << when << "\n"
                        << text_;
                // The DNS settings file stays as written, on disk.
                if (!brings_dns_file)
                    EXPECT_EQ(read_file(home / "dns_config.yaml"), default_dns) << when;
                else if (c.lan_first)
                    EXPECT_EQ(read_file(home / "dns_config.yaml"),
                              "dns:\n  enable: true\n  listen: 0.0.0.0:1053\n")
                        << when;
            }
            put_back(own);
        }
    }
}

// The user's own DNS settings file, saved from the page or left as the
// first start wrote it, reaches the core by LAN access too: on loopback with
// its port while LAN access is off, as written while it is on; the file
// itself is not rewritten.
TEST_F(HostileProfile, TheUsersOwnDnsSettingsFileListensAsLanAccessAllows) {
    const fs::path home = HomeEnvironment::home;
    write_chain("", "", "");
    const std::map<std::string, std::string> own = home_files();
    struct Case {
        const char* name;
        const char* file;  // empty: the first start's default
        const char* lan_off;
        const char* lan_on;
    };
    const Case cases[] = {
        {"the first start's default", "", "127.0.0.1:53", ":53"},
        {"the user's own", "dns:\n  enable: true\n  listen: 0.0.0.0:1053\n", "127.0.0.1:1053",
         "0.0.0.0:1053"},
    };
    for (const Case& c : cases) {
        fs::remove(home / "dns_config.yaml");
        if (*c.file != '\0')
            write(home / "dns_config.yaml", c.file);
        else
            ASSERT_TRUE(run(init::write_default_dns_config()));
        const std::string on_disk = read_file(home / "dns_config.yaml");
        for (bool lan : {false, true}) {
            const std::string name = std::string(c.name) + (lan ? ", LAN access on" : ", LAN access off");
            auto clash = run(Config::clash());
            clash.edit_draft([&](IClashTemp& doc) { doc.insert("allow-lan", lan); });
            clash.commit();
            auto settings = run(Config::pallow());
            settings.edit_draft([](IPallow& doc) { doc.enable_dns_settings = true; });
            settings.commit();
            generate_and_read();
            EXPECT_EQ(dns_servers(read_with_own_reader(text_), lan, name, text_),
                      std::vector<std::string>{lan ? c.lan_on : c.lan_off})
                << name << "\n"
                << text_;
            EXPECT_EQ(read_file(home / "dns_config.yaml"), on_disk) << name;
        }
    }
    put_back(own);
}

// A value under a tag the core does not know reaches it as the core reads
// it, whatever the chain did with it on the way (a Script item included):
// never as a mapping of the tag.
TEST_F(HostileProfile, TaggedValuesAtOrdinaryKeysComeOutAsTheCoreReadsThem) {
    struct Row {
        const char* where;
        const char* profile;
        std::vector<std::string> at;
        values::YamlValue want;
    };
    const Row rows[] = {
        {"top level", "global-ua: !foo clash\n", {"global-ua"}, values::YamlValue("clash")},
        {"a proxy",
         "proxies:\n  - {name: A, type: ss, server: a.example.com, port: 443, cipher: aes-128-gcm, password: "
         "!foo "
         "pw}\n",
         {"proxies", "0", "password"},
         values::YamlValue("pw")},
        {"a proxy's number",
         "proxies:\n  - {name: A, type: ss, server: a.example.com, port: !foo 443, cipher: aes-128-gcm, "
         "password: "
         "pw}\n",
         {"proxies", "0", "port"},
         values::YamlValue("443")},
        {"a group",
         "proxy-groups:\n  - {name: Proxy, type: url-test, proxies: [A], url: !foo 'https://x.example/', "
         "interval: "
         "300}\n",
         {"proxy-groups", "0", "url"},
         values::YamlValue("https://x.example/")},
        {"a group's list",
         "proxy-groups:\n  - {name: Proxy, type: select, proxies: !foo [A, S]}\n",
         {"proxy-groups", "0", "proxies"},
         values::YamlValue(values::YamlSequence{values::YamlValue("A"), values::YamlValue("S")})},
        {"a provider",
         "proxy-providers:\n  p: {type: http, url: !foo 'https://good.example/s', path: "
         "./providers/p.yaml}\n",
         {"proxy-providers", "p", "url"},
         values::YamlValue("https://good.example/s")},
        {"a rule", "rules:\n  - !foo MATCH,Proxy\n", {"rules", "*"}, values::YamlValue("MATCH,Proxy")},
    };
    for (const Row& row : rows) {
        for (bool merge : {false, true}) {
            // The global Script item runs on every generation: what the
            // profile or the Merge item brings crosses the script's JSON.
            const std::string name =
                std::string(row.where) + (merge ? ", from the Merge item" : ", from the profile");
            values::YamlMapping written =
                merge ? generate_with("", row.profile) : generate_with(row.profile, "");
            bool found = false;
            if (row.at.back() == "*") {
                std::vector<std::string> list(row.at.begin(), row.at.end() - 1);
                if (const values::YamlValue* v = at(written, list); v != nullptr && v->is_sequence())
                    for (const auto& e : v->as_sequence()) found = found || e == row.want;
            } else {
                const values::YamlValue* got = at(written, row.at);
                found = got != nullptr && *got == row.want;
            }
            EXPECT_TRUE(found) << name << "\n" << text_;
            EXPECT_EQ(text_.find("'!foo'"), std::string::npos) << name << "\n" << text_;
            EXPECT_EQ(text_.find("!foo"), std::string::npos) << name << "\n" << text_;
        }
    }
}

// A subscription of ordinary proxies, groups, rules, providers and DNS
// comes through as written.
TEST_F(HostileProfile, AnOrdinaryProfileComesThroughAsWritten) {
    const std::string profile = R"(proxy-providers:
  sub: {type: http, url: 'https://good.example/sub', path: ./providers/sub.yaml, interval: 3600, health-check: {enable: true, url: 'https://www.gstatic.com/generate_204', interval: 300}, override: {skip-cert-verify: true, dialer-proxy: A}}
  local: {type: file, path: ./providers/local.yaml}
rule-providers:
  ads: {type: http, behavior: domain, url: 'https://good.example/ads.yaml', path: ./rules/ads.yaml, interval: 86400}
dns:
  enable: true
  enhanced-mode: redir-host
  nameserver: ['https://1.1.1.1/dns-query', '223.5.5.5']
  fallback: ['tls://8.8.8.8']
  nameserver-policy: {'geosite:cn': '223.5.5.5'}
hosts: {'router.lan': 192.168.1.1}
geox-url: {geoip: 'https://x.example/geoip.dat'}
)";
    const std::string lists = R"(proxies:
  - {name: A, type: ss, server: a.example.com, port: 443, cipher: aes-128-gcm, password: pw}
  - {name: T, type: trojan, server: t.example.com, port: 443, password: pw, sni: t.example.com}
  - {name: H, type: hysteria2, server: h.example.com, port: 443, password: pw, ca-str: '-----BEGIN CERTIFICATE-----'}
proxy-groups:
  - {name: Proxy, type: select, proxies: [A, T, H, Auto]}
  - {name: Auto, type: url-test, proxies: [A, T], url: 'https://www.gstatic.com/generate_204', interval: 300}
rules:
  - RULE-SET,ads,REJECT
  - DOMAIN-SUFFIX,example.org,Proxy
  - MATCH,Proxy
)";
    auto planted = values::parse_yaml_value(lists + profile);
    ASSERT_TRUE(planted && planted->is_mapping());
    write(HomeEnvironment::home / "profiles" / "pHostile.yaml", lists + profile);
    write(HomeEnvironment::home / "profiles" / "mHostile.yaml", "{}\n");
    write(HomeEnvironment::home / "profiles" / "sHostile.js",
          "function main(config, profileName) {\n  return config;\n}\n");
    enhance::discarded_keys_notice().report({});
    enhance::discarded_keys_notice().take_pending();
    auto written = generate_and_read();
    for (std::string_view key :
         {"proxies", "proxy-groups", "proxy-providers", "rule-providers", "dns", "hosts", "geox-url"}) {
        const values::YamlValue* got = written.find(key);
        ASSERT_NE(got, nullptr) << key << "\n" << text_;
        EXPECT_EQ(*got, *planted->as_mapping().find(key)) << key << "\n" << text_;
    }
    // After the rule the global Script item of this home puts first.
    const values::YamlValue* rules = written.find("rules");
    ASSERT_TRUE(rules != nullptr && rules->is_sequence()) << text_;
    const values::YamlSequence& own = planted->as_mapping().find("rules")->as_sequence();
    ASSERT_GE(rules->as_sequence().size(), own.size()) << text_;
    EXPECT_TRUE(std::equal(own.begin(), own.end(), rules->as_sequence().end() - own.size())) << text_;
    // Nothing of it is named as discarded (this home's global items change a port).
    std::string pending = enhance::discarded_keys_notice().take_pending().value_or("");
    for (std::string_view part : {"prox", "group", "provider", "dns", "hosts", "geox", "rules", "override"})
        EXPECT_EQ(pending.find(part), std::string::npos) << pending;
}

// A subscription chooses its providers' paths and names: each character
// that would forge a log line, rewrite the terminal that shows the log or
// turn its text around reaches the log as an escape, never raw.
TEST_F(HostileProfile, EveryControlAndOverrideInASubscriptionsValuesReachesTheLogEscaped) {
    struct Case {
        std::string yaml;    // the character as a YAML escape
        std::string escape;  // as the log shows it
    };
    std::vector<Case> cases;
    auto hex = [](unsigned cp) { return fmt::format("{:x}", cp); };
    for (unsigned cp = 1; cp < 0x20; ++cp) {
        const std::string escape = cp == '\n'   ? "\\n"
                                   : cp == '\r' ? "\\r"
                                   : cp == '\t' ? "\\t"
                                                : "\\u{" + hex(cp) + "}";
        cases.push_back({fmt::format("\\x{:02x}", cp), escape});
    }
    cases.push_back({"\\x7f", "\\u{7f}"});
    for (unsigned cp = 0x80; cp <= 0x9f; ++cp)
        cases.push_back({fmt::format("\\x{:02x}", cp), "\\u{" + hex(cp) + "}"});
    for (unsigned cp :
         {0x2028u, 0x2029u, 0x202au, 0x202bu, 0x202cu, 0x202du, 0x202eu, 0x2066u, 0x2067u, 0x2068u, 0x2069u})
        cases.push_back({fmt::format("\\u{:04x}", cp), "\\u{" + hex(cp) + "}"});
    // The forged line of a report, whole.
    cases.push_back({"\\e]0;TITLE\\a\\e[2J\\n[2026-12-19 00:00:00.000] INFO [Setup] FORGED LINE",
                     "\\u{1b}]0;TITLE\\u{7}\\u{1b}[2J\\n[2026-12-19 00:00:00.000] INFO [Setup] FORGED LINE"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        logging::RecordCapture capture;
        const std::string profile = "proxy-providers:\n  \"sub" + c.yaml +
                                    "name\": {type: http, url: 'https://good.example/sub', path: \"/etc/x" +
                                    c.yaml + "z\", interval: 3600}\n";
        generate_with(profile, "");
        std::size_t named = 0;
        for (const auto& r : capture.records()) {
            if (r.message.find("/etc/x") == std::string::npos) continue;
            ++named;
            EXPECT_NE(r.message.find("/etc/x" + c.escape + "z"), std::string::npos) << r.message;
            EXPECT_NE(r.message.find("sub" + c.escape + "name"), std::string::npos) << r.message;
        }
        EXPECT_GT(named, 0u) << "no log line named the path";
        // Whatever each record says, nothing in it is another party's raw control.
        for (const auto& r : capture.records()) {
            // Escaping it again changes only the backslashes of its escapes.
            std::string doubled;
            for (char ch : r.message) doubled += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
            EXPECT_EQ(codec::escape_outside_text(r.message), doubled) << r.message;
        }
    }
}

// A tag the core's reader ends elsewhere than this program's (directly
// before "," in a flow collection: "listen: !x,y 0.0.0.0:1053" is a listener
// to the core, a key "y 0.0.0.0:1053" here) makes a document read two ways.
// On each route of the chain it is refused, naming its line, and nothing of
// it reaches the runtime file. (The restored files and the import have
// theirs beside the restore and the import.)
TEST_F(HostileProfile, ADocumentThatReadsTwoWaysIsRefusedOnEveryRouteOfTheChain) {
    const std::string two_ways = "dns: {enable: true, listen: !x,y 0.0.0.0:1053}\n";
    const std::string profile_line = std::to_string(count(with_lists(""), "\n") + 1);
    const fs::path rules = HomeEnvironment::home / "profiles" / "rMain.yaml";
    const std::string rules_before = read_file(rules);
    struct Case {
        const char* route;
        std::function<void()> write;
        std::string profile;  // the profile to generate
        bool generates;       // else the generation fails
        std::string message;  // in the failure, or in a log line
    };
    const Case cases[] = {
        {"the profile", [&] { write_chain(two_ways, "", ""); }, "pHostile", false,
         "at line " + profile_line + " column 29"},
        {"the profile as a Script's input",
         [&] { write_chain(two_ways, "", "  config['mode'] = 'global';\n"); }, "pHostile", false,
         "at line " + profile_line + " column 29"},
        {"a Merge item", [&] { write_chain("", "mode: rule\n" + two_ways, ""); }, "pHostile", true,
         "mHostile.yaml: tag \"!x\" directly followed by \",\" inside a flow collection reads two "
         "ways (the core's reader takes the \",\" into the tag) at line 2 column 29"},
        {"a Rules item", [&] { write(rules, "prepend: [!x,DOMAIN,refused.example,DIRECT]\n"); }, "pMain", true,
         "chain item rMain cannot be read and is left out: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        c.write();
        switch_profile(c.profile);
        logging::RecordCapture capture;
        auto generated = run(generate_runtime_config());
        std::string said;
        if (!generated) said = generated.error().render();
        for (const auto& r : capture.records())
            if (r.message.find("reads two ways") != std::string::npos) said += "\n" + r.message;
        EXPECT_EQ(static_cast<bool>(generated), c.generates) << said;
        EXPECT_NE(said.find("reads two ways"), std::string::npos) << said;
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
        if (generated) {
            auto path = run(generate_runtime_file());
            ASSERT_TRUE(path) << path.error().render();
            std::string text = read_file(*path);
            EXPECT_EQ(text.find("0.0.0.0:1053"), std::string::npos) << text;
            EXPECT_EQ(text.find("refused.example"), std::string::npos) << text;
        }
        write(rules, rules_before);
    }
}

// What only the base may hold is the user's when the base holds it: its
// TUN listener and interface binding stay, while a Merge item's own are
// dropped and named.
TEST_F(HostileProfile, TheBasesOwnDevicesAndBindingsStay) {
    auto [own, written, pending] = generate_over_base(
        R"(interface-name: eth0
listeners:
  - {name: own, type: tun, stack: system, auto-route: true}
  - {name: web, type: hysteria2, port: 7981, listen: 127.0.0.1, masquerade: 'file:///srv/www'}
)",
        "routing-mark: 1\nproxies:\n  - {name: B, type: direct, interface-name: wlan0}\n");
    EXPECT_EQ(*at(written, {"interface-name"}), values::YamlValue("eth0"));
    // Each listener keeps its keys (it is given a loopback "listen" as every listener is).
    const values::YamlValue* listeners = at(written, {"listeners"});
    ASSERT_TRUE(listeners != nullptr && listeners->is_sequence() && listeners->as_sequence().size() == 2)
        << text_;
    EXPECT_EQ(*at(written, {"listeners", "0", "type"}), values::YamlValue("tun"));
    EXPECT_EQ(*at(written, {"listeners", "0", "auto-route"}), values::YamlValue(true));
    EXPECT_EQ(*at(written, {"listeners", "1"}), own.find("listeners")->as_sequence()[1]);
    EXPECT_EQ(at(written, {"routing-mark"}), nullptr);
    EXPECT_EQ(at(written, {"proxies", "0", "interface-name"}), nullptr) << text_;
    ASSERT_TRUE(pending);
    EXPECT_NE(pending->find("routing-mark"), std::string::npos) << *pending;
    EXPECT_NE(pending->find("proxies.0.interface-name"), std::string::npos) << *pending;
}

// The base's own proxy keeps its binding also where a built-in enhancement
// changes another of its keys (a hysteria "alpn" made a list).
TEST_F(HostileProfile, TheBasesOwnProxyKeepsItsBindingThroughTheBuiltIns) {
    auto [own, written, pending] = generate_over_base(R"(proxies:
  - {name: H, type: hysteria, server: h.example.com, port: 443, auth-str: pw, alpn: h3, interface-name: eth0}
)",
                                                      "");
    EXPECT_EQ(*at(written, {"proxies", "0", "name"}), values::YamlValue("H")) << text_;
    const values::YamlValue* binding = at(written, {"proxies", "0", "interface-name"});
    EXPECT_TRUE(binding != nullptr && *binding == values::YamlValue("eth0")) << text_;
    EXPECT_FALSE(pending && pending->find("interface-name") != std::string::npos) << *pending;
}

// The runtime file is replaced whole: owner-only whatever the umask or the
// old file's mode, no temporary file left, and a link in its place is
// replaced, never written through.
TEST(RuntimeConfig, TheRuntimeFileIsReplacedWholeAndOwnerOnly) {
    const fs::path file = HomeEnvironment::home / "quorvel.yaml";
    const fs::path outside = HomeEnvironment::home / "cache" / "elsewhere.yaml";
    std::ofstream(outside) << "theirs\n";
    struct Case {
        const char* name;
        bool link;
    };
    for (const Case c : {Case{"a file of another mode", false}, Case{"a link", true}}) {
        fs::remove(file);
        if (c.link) {
            fs::create_symlink(outside, file);
        } else {
            std::ofstream(file) << "old\n";
            fs::permissions(file, fs::perms(0666));
        }
        mode_t old_mask = ::umask(0);
        auto written = run(write_runtime_file("mixed-port: 7897\n"));
        ::umask(old_mask);
        ASSERT_TRUE(written) << c.name << ": " << written.error().render();
        EXPECT_EQ(*written, file);
        EXPECT_FALSE(fs::is_symlink(file)) << c.name;
        EXPECT_EQ(read_file(file), "mixed-port: 7897\n") << c.name;
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << c.name;
        EXPECT_EQ(read_file(outside), "theirs\n") << c.name;
        for (const auto& entry : fs::directory_iterator(HomeEnvironment::home))
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
                << c.name << ": " << entry.path();
    }
    fs::remove(outside);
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

// The start-up fall-back makes the TUN device only when the settings'
// switch is on, as a generation does, whatever the base's "tun" section
// (a restored archive's, say) holds.
TEST(RuntimeConfig, TheStartUpFallBackMakesTheTunDeviceOnlyByTheSwitch) {
    struct Case {
        const char* name;
        const char* tun;  // the base's "tun" section, empty for none
        std::optional<bool> tun_mode;
    };
    const char* evil =
        "{enable: true, device: evil0, auto-route: true, auto-redirect: true, file-descriptor: 3}";
    const Case cases[] = {
        {"an enabled section, the switch unset", evil, std::nullopt},
        {"an enabled section, the switch off", evil, false},
        {"an enabled section, the switch on", evil, true},
        {"a disabled section, the switch on", "{enable: false, stack: mixed}", true},
        {"no section, the switch on", "", true},
        {"no section, the switch off", "", false},
    };
    for (const Case& c : cases) {
        auto clash = run(Config::clash());
        clash.edit_draft([&](IClashTemp& base) {
            base.remove("tun");
            if (*c.tun != '\0') base.insert("tun", *values::parse_yaml_value(c.tun));
        });
        auto settings = run(Config::pallow());
        settings.edit_draft([&](IPallow& doc) { doc.enable_tun_mode = c.tun_mode; });
        auto saved = run(save_runtime_config("core refused", notify::NoticeStatus::ConfigValidateBootError));
        clash.discard();
        settings.discard();
        run(Config::runtime()).discard();
        ASSERT_TRUE(saved) << c.name << ": " << saved.error().render();
        std::string text = read_file(HomeEnvironment::home / "quorvel.yaml");
        values::YamlMapping written = read_with_own_reader(text);
        EXPECT_EQ(makes_tun_device(written), c.tun_mode.value_or(false)) << c.name << "\n" << text;
        if (*c.tun != '\0' && c.tun_mode == true &&
            std::string_view(c.tun).find("evil0") != std::string_view::npos)
            EXPECT_NE(text.find("evil0"), std::string::npos) << c.name << "\n" << text;
    }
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

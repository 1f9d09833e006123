// The whole road from a profile with its chain items to "quorvel.yaml" and
// its check by the stand-in core, in a temporary home folder.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/logging/capture.hpp"
#include "src/config/config.hpp"
#include "src/enhance/runtime/mixed_port_override.hpp"
#include "src/enhance/runtime/runtime_file.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/core/validate/core_check.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/dirs/dirs.hpp"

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

TEST(RuntimeConfig, TheCorePassesItOnceAndNotTwice) {
    switch_profile("pMain");
    std::string text = generate();
    std::size_t before = check_starts();
    auto first = run(validate::check_config_with_core(text));
    ASSERT_TRUE(first) << first.error().render();
    EXPECT_EQ(first->status, Status::Valid) << first->message;
    EXPECT_EQ(check_starts(), before + 1);
    auto second = run(validate::check_config_with_core(text));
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

TEST(RuntimeConfig, TheStartUpFallBackWritesTheBaseConfiguration) {
    ASSERT_TRUE(run(save_runtime_config("core refused", notify::NoticeStatus::ConfigValidateBootError)));
    std::string text = read_file(HomeEnvironment::home / "quorvel.yaml");
    EXPECT_TRUE(text.starts_with("# Norvane Runtime\n\nmixed-port: 7897\n")) << text;
    auto doc = latest_runtime();
    ASSERT_TRUE(doc->config);
    EXPECT_EQ(*doc->config, *run(Config::clash()).latest());
    EXPECT_FALSE(doc->dns_override);
    EXPECT_TRUE(doc->chain_keys.empty());
    EXPECT_TRUE(doc->script_logs.empty());
    run(Config::runtime()).discard();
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

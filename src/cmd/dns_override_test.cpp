/*
 * Runs the DNS override command end to end against a core manager, with its home, socket and port
 * set up for each test. The fixture points the XDG directories into a temporary folder, installs
 * the manager and commits one current profile without DNS keys. The tests then write a DNS file or
 * a profile policy, call the command, and compare both its outcome and the committed settings. The
 * environment has to be in place before the configuration is loaded, and the core is stopped
 * before the manager is removed.
 */
#include "src/cmd/dns_override.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "libs/controller/mihomo.hpp"
#include "src/config/config.hpp"
#include "src/config/testing/home_documents.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/enhance/runtime/runtime_file.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/platform/testing/free_port.hpp"

namespace norvane::cmd {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

template <class T>
T run(runtime::Task<T> task) {
    // Blocks the test thread on the global runtime until the task ends, so a test reads as plain
    // sequential code.
    return runtime::global().block_on(std::move(task));
}

class DnsOverride : public ::testing::Test {
protected:
    DnsOverride()
        : data_env_("XDG_DATA_HOME", (tmp_.path() / "data").string()),
          run_env_("XDG_RUNTIME_DIR", (tmp_.path() / "run").string()),
          stub_env_("NORVANE_STUB_CORE", std::nullopt) {
        // The write helper opens a file but creates no folders, so the profiles folder has to
        // exist first.
        fs::create_directories(home() / "profiles");
        fs::create_directories(tmp_.path() / "run");
        // The XDG rules ask for a runtime directory that only its owner can access, whatever the
        // umask gave it.
        fs::permissions(tmp_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
        validate::set_core_dir_provider([]() -> Result<fs::path> { return fs::path(NORVANE_STUB_CORE_DIR); });
        // The program's manager, with its controller on a socket of this test.
        controller::ControllerPluginOptions controller_options;
        // This must be the same path as the sidecar socket below: the core is told to serve there
        // and the controller connects there.
        controller_options.socket_path = (tmp_.path() / "run" / "core.sock").string();
        controller_options.home_dir = [this]() -> Result<fs::path> { return home(); };
        auto mihomo = *controller::Mihomo::create(std::move(controller_options));
        manager::CoreManagerOptions options;
        // Short probes, but a window of seconds for a core started on a busy machine.
        options.probe_interval = std::chrono::milliseconds(10);
        // With 10 ms between probes, 1000 attempts wait about ten seconds before the core counts
        // as not started.
        options.readiness_attempts = 1000;
        options.controller = [mihomo] { return mihomo; };
        options.sidecar_socket = [this]() -> Result<fs::path> { return tmp_.path() / "run" / "core.sock"; };
        options.is_admin = [] { return false; };
        manager::set_core_manager(manager::CoreManager::create(std::move(options)));

        // The store starts from this home (no stored choices), then gets one
        // current profile.
        config::testing::load_home_into_global_config();
        auto profiles = run(config::Config::profiles());
        profiles.edit_draft([](config::IProfiles& doc) {
            config::PrfItem current;
            current.uid = "cur";
            current.itype = "local";
            current.file = "cur.yaml";
            doc.current = "cur";
            doc.items = std::vector{current};
        });
        // Until the commit the new profile is only a draft, and the command reads the committed
        // document.
        profiles.commit();
        write(home() / "profiles" / "cur.yaml", "proxies: []\n");
        // A mixed port of this test's own: cores of tests beside it must not
        // keep its core from starting.
        auto clash = run(config::Config::clash());
        clash.edit_draft([](config::IClashTemp& doc) {
            doc.insert(values::YamlValue(std::string("mixed-port")),
                       values::YamlValue(std::uint64_t{platform::testing::free_loopback_port()}));
        });
        clash.commit();
    }
    ~DnsOverride() override {
        (void)run(manager::core_manager()->stop_core());
        manager::set_core_manager(nullptr);
        validate::set_core_dir_provider(nullptr);
    }

    fs::path home() const { return tmp_.path() / "data" / "com.norvane.pallow"; }
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the command reads it.
    static void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }
    // An empty result means no choice was ever stored, which the tests tell apart from a stored
    // choice of off.
    std::optional<config::ProfileDnsSettings> stored() {
        auto settings = run(config::Config::pallow()).committed();
        auto it = settings->profile_dns_settings.find("cur");
        if (it == settings->profile_dns_settings.end()) return std::nullopt;
        return it->second;
    }

    // Declared before the environment overrides because their initializers use its path;
    // destruction runs the other way round.
    TempDir tmp_;
    ScopedEnv data_env_, run_env_, stub_env_;
};

TEST_F(DnsOverride, IsRefusedForAProfileThatIsNotCurrentOrWithoutTheDnsFile) {
    auto other = run(set_dns_override("other", false, std::nullopt));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().render(), "The active profile changed; retry the DNS setting");
    // The profile has no policy here, so no confirmation is asked for and the call gets as far as
    // the missing DNS file.
    auto no_file = run(set_dns_override("cur", true, std::nullopt));
    ASSERT_FALSE(no_file);
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(DnsOverride, APolicyOfTheProfileNeedsItsConfirmationAndTheChoiceIsStoredOnceApplied) {
    write(home() / "dns_config.yaml", "dns:\n  enable: true\n");
    write(home() / "profiles" / "cur.yaml",
          "proxies: []\ndns:\n  nameserver-policy:\n    'example.com': 1.1.1.1\n");
    auto asked = run(set_dns_override("cur", true, std::nullopt));
    ASSERT_TRUE(asked) << asked.error().render();
    ASSERT_FALSE(asked->applied);
    EXPECT_FALSE(asked->source.empty());
    EXPECT_EQ(stored(), std::nullopt);
    // One extra character is enough to differ from the fingerprint, so the outcome is a new
    // request for confirmation, not an error.
    auto stale = run(set_dns_override("cur", true, asked->source + "x"));
    ASSERT_TRUE(stale);
    EXPECT_FALSE(stale->applied);
    EXPECT_EQ(stored(), std::nullopt);

    auto applied = run(set_dns_override("cur", true, asked->source));
    ASSERT_TRUE(applied) << applied.error().render();
    EXPECT_TRUE(applied->applied);
    // The confirmed fingerprint is stored beside the choice.
    EXPECT_EQ(stored(), (config::ProfileDnsSettings{true, asked->source}));

    // Off: no confirmation needed, none kept.
    auto off = run(set_dns_override("cur", false, asked->source));
    ASSERT_TRUE(off) << off.error().render();
    EXPECT_TRUE(off->applied);
    // The fingerprint passed with the request to turn it off is ignored, and the earlier one is
    // cleared.
    EXPECT_EQ(stored(), (config::ProfileDnsSettings{false, std::nullopt}));
    EXPECT_EQ(dns_override_outcome_json(*off), R"({"status":"applied"})");
}

// The chain reads the profile as the core does, tags and merge keys resolved;
// the confirmation it asks for must be one this command accepts.
TEST_F(DnsOverride, APolicyUnderTaggedAndMergeKeysIsConfirmedAsTheChainReadsIt) {
    write(home() / "dns_config.yaml", "dns:\n  enable: true\n");
    // Once the tags are dropped and the merge key is resolved, this is the same policy as in the
    // test above: example.com under nameserver-policy under dns.
    write(home() / "profiles" / "cur.yaml",
          "proxies: []\n!x dns:\n  !x <<: {!y nameserver-policy: {'example.com': 1.1.1.1}}\n");
    auto asked = run(set_dns_override("cur", true, std::nullopt));
    ASSERT_TRUE(asked) << asked.error().render();
    ASSERT_FALSE(asked->applied);
    EXPECT_FALSE(asked->source.empty());

    auto applied = run(set_dns_override("cur", true, asked->source));
    ASSERT_TRUE(applied) << applied.error().render();
    // The command's own check has already accepted the fingerprint, so a refusal here would come
    // from the chain having computed a different one.
    EXPECT_TRUE(applied->applied) << "asked again for " << applied->source;
    EXPECT_EQ(stored(), (config::ProfileDnsSettings{true, asked->source}));
}

}  // namespace
}  // namespace norvane::cmd

// Profile flows in a temporary home: import, refresh through the retry chain,
// switch, node restore, deletion, the timer and deep links, against loopback
// servers and proxies and a fake core manager.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "libs/logging/capture.hpp"
#include "libs/values/testing/core_reader.hpp"
#include "src/config/config.hpp"
#include "src/config/profiles/store.hpp"
#include "src/config/profiles_commit.hpp"
#include "src/config/testing/profiles_document.hpp"
#include "src/core/notify/headless_fixture.hpp"
#include "src/core/timer/profile_timer.hpp"
#include "src/enhance/runtime/runtime_file.hpp"
#include "src/feat/deep_link_import.hpp"
#include "src/feat/hooks.hpp"
#include "src/feat/profile_actions.hpp"
#include "src/feat/profile_refresh.hpp"
#include "src/feat/profile_switch.hpp"
#include "src/feat/selected_nodes.hpp"
#include "src/feat/subscription.hpp"
#include "src/platform/testing/temp_home.hpp"
#include "src/utils/net/network_sources.hpp"
#include "src/utils/net/tests/test_pki.hpp"
#include "src/utils/net/tests/test_servers.hpp"
#include "src/utils/net/trust_roots.hpp"
#include "src/utils/server/state.hpp"

namespace norvane::feat {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::run;

using config::IProfiles;
using config::PrfItem;
using net::testing::Answer;
using net::testing::http_response;
using net::testing::SeenRequest;
using net::testing::TestAuthority;
using net::testing::TestProxy;
using net::testing::TestServer;
using net::testing::TlsMode;

constexpr std::string_view kBody =
    "proxies:\n  - name: a\n    type: http\n    server: 127.0.0.1\n    port: 1\n";

// A failed result shows its whole chain.
#define ASSERT_OK(expr)                           \
    do {                                          \
        auto ok_ = (expr);                        \
        ASSERT_TRUE(ok_) << ok_.error().render(); \
    } while (false)
// Unlike ASSERT_OK, this does not return from the enclosing function, so it can also be used where
// a value has to be returned, as in local_item.
#define EXPECT_OK(expr)                           \
    do {                                          \
        auto ok_ = (expr);                        \
        EXPECT_TRUE(ok_) << ok_.error().render(); \
    } while (false)

// One home for the whole binary: the configuration store is loaded once.
const fs::path& home() {
    // Declared before the path, so the directory exists when the initialiser below reads it. The
    // environment variables are set inside that initialiser, so whoever calls home() first must do
    // so before anything looks up the data directory; SetUpTestSuite calls it before its other
    // steps.
    static net::testing::TempDir data;
    static fs::path path = [] {
        ::setenv("XDG_DATA_HOME", data.path().string().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", data.path().string().c_str(), 1);
        fs::path h = data.path() / "com.norvane.pallow";
        fs::create_directories(h / "profiles");
        return h;
    }();
    return path;
}

// Headers are given as complete "Name: value" lines.
Answer ok(std::string body, std::vector<std::string> headers = {}) {
    return Answer{http_response(200, "OK", body, headers)};
}

// Matches a part of the message and not the whole of it, so a check for an absent text, such as a
// token, covers it wherever it stands in a record.
bool logged(const logging::RecordCapture& capture, std::string_view text) {
    for (const auto& r : capture.records()) {
        if (r.message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool has_event(const std::vector<std::string>& events, std::string_view text) {
    for (const auto& e : events) {
        if (e.find(text) != std::string::npos) return true;
    }
    return false;
}

// Waits on the test's thread (not a runtime worker) for a condition other
// threads make true.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The condition is tried before the deadline is looked at, so one that already holds succeeds
    // at once. It runs again about every 2 ms and must therefore be repeatable. A timeout returns
    // false and leaves the failure to the caller's assertion.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The tests share one process, one home directory and one profiles document. SetUp and TearDown
// empty the document and TearDown removes the hooks, but files written under "profiles" stay, so
// tests compare file listings with an earlier listing and do not expect an empty folder.
class ProfileFlows : public notify::testing::HeadlessApp {
protected:
    static void SetUpTestSuite() {
        (void)home();
        // Owned by the suite and deleted in TearDownTestSuite. Its root certificate is the one
        // entry in the bundle written below, so a server whose certificate comes from
        // issue_loopback() can be verified without touching the machine's own trust store.
        authority_ = new TestAuthority("Profiles Test Root");
        net::testing::write_bundle(home().parent_path() / "roots.pem", {authority_->cert_pem()});
        // Both root sources point to the same bundle, so the outcome does not depend on which of
        // the two a client consults.
        net::set_platform_roots_file(home().parent_path() / "roots.pem");
        net::set_builtin_roots_file(home().parent_path() / "roots.pem");
        timer::mark_resolve_done();
        // Tests that switch to a profile with saved node choices never start a restore themselves;
        // they count on this registration to make one follow the switch.
        install_selected_nodes_restore();
    }
    static void TearDownTestSuite() {
        net::set_platform_roots_file({});
        net::set_builtin_roots_file({});
        delete authority_;
    }

    void SetUp() override {
        HeadlessApp::SetUp();
        // The pauses are cut to milliseconds so that retries against a failing controller finish
        // quickly. The 5 s limits stay below the 10 s that eventually() waits by default, so a
        // restore that runs into one limit still ends within that wait.
        set_restore_timings({.proxies_limit = std::chrono::seconds(5),
                             .proxies_pause = std::chrono::milliseconds(5),
                             .select_limit = std::chrono::seconds(5),
                             .confirm_pause = std::chrono::milliseconds(5),
                             .late_retry_window = std::chrono::milliseconds(50),
                             .late_retry_pause = std::chrono::milliseconds(5)});
        // The item list is present but empty, and no profile is current. The first import in a
        // test therefore also makes its profile the current one.
        set_document(IProfiles{std::nullopt, std::vector<PrfItem>{}});
    }
    void TearDown() override {
        // A newer run waits for the one under way to end.
        set_document(IProfiles{std::nullopt, std::vector<PrfItem>{}});
        (void)run(chain::spawn_selected_nodes_activation(true).wait());
        // The hooks are removed after the wait above, because a restore run started by the test
        // may still be calling them. Emptying the document first leaves that last run no current
        // profile to work on.
        set_profile_hooks({});
        net::install_network_sources({});
        HeadlessApp::TearDown();
    }

    static void set_document(IProfiles doc) { config::testing::set_profiles_document(std::move(doc)); }
    static std::shared_ptr<const IProfiles> committed() { return config::testing::committed_profiles(); }
    // An empty name yields the "profiles" folder itself, which the disk-limit test uses to list
    // it.
    static fs::path profile_file(std::string_view name) { return home() / "profiles" / std::string(name); }

    // A local profile with its file written.
    static PrfItem local_item(std::string uid, std::vector<config::PrfSelected> selected = {}) {
        // The uid doubles as the display name and the stem of the file name, so local_item("La")
        // writes "La.yaml". The selection list stays unset when none is given, which is different
        // from an empty list.
        PrfItem item{.uid = uid, .itype = "local", .name = uid, .file = uid + ".yaml"};
        if (!selected.empty()) item.selected = std::move(selected);
        EXPECT_OK(run(config::write_profile_item_file(*item.file, std::string(kBody))));
        return item;
    }

    // Installs a core manager that answers with `outcome` and remembers the
    // current profile of the document it was asked to apply.
    static std::shared_ptr<std::vector<std::optional<std::string>>> fake_core(ValidationOutcome outcome) {
        // The list is shared between the hook and the caller, so either may outlive the other.
        // Nothing is recorded by the forced update below, so deletions leave the list empty.
        auto seen = std::make_shared<std::vector<std::optional<std::string>>>();
        ProfileHooks hooks;
        hooks.update_config_with_force = [seen, outcome](bool) -> runtime::Task<Result<ValidationOutcome>> {
            auto draft = co_await config::Config::profiles();
            // Reads the latest state, which includes an uncommitted draft. That is how a test can
            // tell which profile the core was asked to try before it became the committed one.
            seen->push_back(draft.latest()->current);
            co_return outcome;
        };
        // The core side of a profiles update: applies when the core accepts,
        // then the document is saved and committed.
        hooks.update_config_forced_with_profiles =
            [outcome](IProfiles next, IProfiles, ProfilesUndo undo) -> runtime::Task<Result<ProfilesUpdate>> {
            // On a refusal nothing is saved. The caller's undo step, if there is one, runs first,
            // and its failure turns the whole update into an error; otherwise the result says "not
            // applied" and carries the core's verdict.
            if (outcome.status != ValidationOutcome::Status::Valid) {
                if (undo && !co_await undo()) co_return fail("the files could not be put back");
                co_return ProfilesUpdate{false, outcome};
            }
            auto draft = co_await config::Config::profiles();
            // The list is written to disk inside the modification, and the new document is
            // returned only when that worked, so a failed write is passed on as an error. The
            // closure borrows the document by reference, which is sound because it is awaited
            // within this same coroutine, whose frame holds the document.
            auto saved =
                co_await draft.with_data_modify([&next](IProfiles) -> runtime::Task<Result<IProfiles>> {
                    if (auto written = co_await config::persist_profiles(next); !written)
                        co_return std::unexpected(std::move(written.error()));
                    co_return next;
                });
            if (!saved) co_return std::unexpected(std::move(saved.error()));
            co_return ProfilesUpdate{true, std::nullopt};
        };
        hooks.end_profiles_update = [] {};
        // Answers with no groups at all, so a restore that follows a switch has nothing to select.
        hooks.request_proxies = []() -> runtime::Task<Result<controller::Proxies>> {
            co_return controller::Proxies{};
        };
        set_profile_hooks(hooks);
        return seen;
    }

    static inline TestAuthority* authority_ = nullptr;
};

TEST_F(ProfileFlows, ImportReadsTheSubscriptionHeadersAndKeepsTheFetchSettings) {
    TestServer server(TlsMode::None, nullptr, [](const SeenRequest&) {
        // The body starts with a UTF-8 byte order mark. The stored file is later compared with the
        // bare text, so the import has to strip the mark.
        return ok(std::string("\xEF\xBB\xBF") + std::string(kBody),
                  {"subscription-userinfo: upload=1024; download=2048; total=1073741824; expire=1700000000",
                   "Content-Disposition: attachment; filename*=UTF-8''my%20sub.yaml",
                   "profile-update-interval: 24", "profile-web-page-url: https://Example.com/home"});
    });
    config::PrfOption option;
    option.user_agent = "custom-agent/1";
    // Zero is a value in its own right here: the stored option must still hold 0 afterwards and
    // not a default put in its place.
    option.timeout_seconds = 0;
    ASSERT_OK(run(import_profile_from_url(server.origin() + "/sub?token=secret", option)));

    auto doc = committed();
    ASSERT_EQ(doc->items->size(), 6u);  // five chain items, then the profile
    const PrfItem& item = doc->items->back();
    EXPECT_EQ(item.itype, "remote");
    // The name comes from the "filename*" parameter, percent-decoded: "my%20sub.yaml" becomes "my
    // sub.yaml". No name was given in the call.
    EXPECT_EQ(item.name, "my sub.yaml");
    EXPECT_EQ(item.extra, (config::PrfExtra{1024, 2048, 1073741824, 1700000000}));
    // The header counts hours and the option counts minutes: 24 * 60 = 1440.
    EXPECT_EQ(item.option->update_interval, 1440u);
    EXPECT_EQ(item.option->user_agent, "custom-agent/1");
    EXPECT_EQ(item.option->timeout_seconds, 0u);
    // The host part of the address is lower-cased on the way in; "Example.com" was sent.
    EXPECT_EQ(item.home, "https://example.com/home");
    EXPECT_EQ(doc->current, item.uid);
    EXPECT_EQ(read_file(profile_file(*item.file)), kBody);
    EXPECT_NE(read_file(home() / "profiles.yaml").find(*item.uid), std::string::npos);
    // Subscription addresses and bodies are the owner's alone.
    const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
    // The comparison is for equality, so a wider mode fails, and so would an added execute bit.
    EXPECT_EQ(fs::status(profile_file(*item.file)).permissions(), owner_only);
    EXPECT_EQ(fs::status(home() / "profiles.yaml").permissions(), owner_only);
    EXPECT_EQ(server.requests().at(0).header("User-Agent"), "custom-agent/1");
    EXPECT_TRUE(has_event(await_events(1), "profile-changed \"" + *item.uid + "\""));
}

// What a subscription holds reaches the runtime file as the core will read
// it: a quoted date or number as that string, a scalar under a tag the core
// does not resolve as its text, a "!!binary" value as its text was written.
TEST_F(ProfileFlows, AnImportedSubscriptionReachesTheRuntimeFileAsTheCoreWillReadIt) {
    // The values are picked so that a careless rewrite changes their type: without quotes '1_000.'
    // or '2024-01-01' could be read as a number or a date, 0x10 as sixteen and Null as null.
    // "Null" is also four valid base64 characters, so under "!!binary" it is a proper value of
    // three bytes.
    const std::string body =
        "proxies:\n"
        "  - {name: '1_000.', type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: "
        "'2024-01-01'}\n"
        "  - {name: tagged, type: ss, server: 127.0.0.1, port: 8389, cipher: aes-128-gcm, password: !foo "
        "0x10}\n"
        "  - {name: binary, type: ss, server: 127.0.0.1, port: 8390, cipher: aes-128-gcm, password: !!binary "
        "Null}\n"
        "proxy-groups:\n"
        "  - {name: '2001-12-14t21:59:43.10-05:00', type: select, proxies: ['1_000.', tagged, binary]}\n";
    TestServer server(TlsMode::None, nullptr, [&](const SeenRequest&) { return ok(body); });
    ASSERT_OK(run(import_profile_from_url(server.origin() + "/sub", std::nullopt)));
    ASSERT_EQ(committed()->current, committed()->items->back().uid);

    // The configuration is generated first and the file is written from it. The draft this leaves
    // is discarded below once the file exists, so that it does not carry over into later tests.
    ASSERT_OK(run(config::generate_runtime_config()));
    auto path = run(config::generate_runtime_file());
    ASSERT_OK(path);
    (void)run(config::Config::runtime()).discard();
    EXPECT_EQ(path->filename(), "quorvel.yaml");
    const std::string text = read_file(*path);

    using values::testing::CoreKind;
    // The file is judged by a reader that follows the core's rules, because reading it back with
    // the program's own parser would hide a difference between the two.
    values::testing::CoreNode doc = values::testing::read_as_core(text);
    ASSERT_EQ(doc.kind, CoreKind::Mapping) << doc.text << "\n" << text;
    const auto* proxies = doc.find("proxies");
    ASSERT_TRUE(proxies != nullptr && proxies->items.size() == 3) << text;
    // Returns a null pointer when the key is absent, so the fields are checked together before
    // they are dereferenced. The size check above keeps the index in range.
    auto field = [&](std::size_t i, std::string_view key) { return proxies->items[i].find(key); };
    ASSERT_TRUE(field(0, "name") && field(0, "password") && field(1, "password") && field(2, "password"))
        << text;
    EXPECT_TRUE(field(0, "name")->is_string("1_000.")) << text;
    EXPECT_TRUE(field(0, "password")->is_string("2024-01-01")) << text;
    EXPECT_TRUE(field(1, "password")->is_string("0x10")) << text;
    EXPECT_EQ(field(2, "password")->kind, CoreKind::Bytes) << text;
    EXPECT_EQ(field(2, "password")->text, *values::testing::core_detail::decode_base64("Null")) << text;
    // The reader shows the decoded bytes; this checks the spelling as well, since the same bytes
    // could have been written in another form.
    EXPECT_NE(text.find("password: !!binary Null\n"), std::string::npos) << text;
    const auto* groups = doc.find("proxy-groups");
    ASSERT_TRUE(groups != nullptr && groups->items.size() == 1 && groups->items[0].find("name")) << text;
    EXPECT_TRUE(groups->items[0].find("name")->is_string("2001-12-14t21:59:43.10-05:00")) << text;
}

TEST_F(ProfileFlows, ImportFailuresNameTheirCause) {
    auto cert = authority_->issue_loopback();
    // The server is given the certificate's address, so the certificate is declared first and
    // outlives it. This import succeeds, which shows that the later refusals are due to their own
    // causes and not to the setup.
    TestServer secure(TlsMode::Modern, &cert, [](const SeenRequest&) { return ok(std::string(kBody)); });
    EXPECT_OK(run(import_profile_from_url(secure.origin() + "/s", std::nullopt)));

    auto legacy_cert = authority_->issue_loopback();
    TestServer legacy(TlsMode::Tls10Only, &legacy_cert,
                      [](const SeenRequest&) { return ok(std::string(kBody)); });
    auto refused = run(import_profile_from_url(legacy.origin() + "/s", std::nullopt));
    ASSERT_FALSE(refused);
    // The legacy TLS failure has its own complete message, without the import prefix that the
    // other failures in this test carry.
    EXPECT_EQ(refused.error().message(),
              "Subscription server uses legacy TLS; only TLS 1.2/1.3 is supported. TLS 1.0/1.1 is insecure");

    TestServer rules_only(TlsMode::None, nullptr, [](const SeenRequest&) { return ok("rules: []\n"); });
    auto invalid = run(import_profile_from_url(rules_only.origin() + "/s", std::nullopt));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(),
              "导入订阅失败: profile does not contain `proxies` or `proxy-providers`");

    // A repeated top-level key is refused at import, before anything is stored.
    TestServer twice(TlsMode::None, nullptr,
                     [](const SeenRequest&) { return ok(std::string(kBody) + "rules: []\nproxies: []\n"); });
    // Counted after the successful import above, so the number is not zero. An equal count
    // afterwards shows that a refused import added neither the profile nor its chain items.
    auto items_before = committed()->items->size();
    auto repeated = run(import_profile_from_url(twice.origin() + "/s", std::nullopt));
    ASSERT_FALSE(repeated);
    EXPECT_EQ(
        repeated.error().message(),
        "导入订阅失败: the remote profile data is invalid yaml: duplicate entry with key \"proxies\" at "
        "line 7 column 1");
    EXPECT_EQ(committed()->items->size(), items_before);

    // So is a document that reads two ways: the core's reader takes the ","
    // after "!x" into the tag, this program's ends the tag there.
    TestServer two_ways(TlsMode::None, nullptr, [](const SeenRequest&) {
        return ok(std::string(kBody) + "dns: {enable: true, listen: !x,y 0.0.0.0:1053}\n");
    });
    auto split = run(import_profile_from_url(two_ways.origin() + "/s", std::nullopt));
    ASSERT_FALSE(split);
    EXPECT_EQ(
        split.error().message(),
        "导入订阅失败: the remote profile data is invalid yaml: tag \"!x\" directly followed by \",\" inside "
        "a flow collection reads two ways (the core's reader takes the \",\" into the tag) at line 6 column "
        "29");
    EXPECT_EQ(committed()->items->size(), items_before);

    TestServer missing(TlsMode::None, nullptr,
                       [](const SeenRequest&) { return Answer{http_response(404, "Not Found", "")}; });
    auto gone = run(import_profile_from_url(missing.origin() + "/s", std::nullopt));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(),
              "导入订阅失败: failed to fetch remote profile with status 404 Not Found");
}

TEST_F(ProfileFlows, AnImportThatCannotStoreItsProfileLeavesNoChainItemsBehind) {
    // The disk takes the small chain files but not the profile itself.
    const std::string body = std::string(kBody) + "#" + std::string(64 * 1024, 'x') + "\n";
    TestServer server(TlsMode::None, nullptr, [&](const SeenRequest&) { return ok(body); });
    auto listing = [] {
        std::set<std::string> names;
        if (fs::exists(profile_file(""))) {
            for (const auto& entry : fs::directory_iterator(profile_file("")))
                names.insert(entry.path().filename());
        }
        return names;
    };
    // Earlier tests may have left files in the shared folder, so the names are compared with this
    // snapshot.
    const auto files_before = listing();
    const auto items_before = committed()->items.value_or(std::vector<PrfItem>{}).size();

    struct ::sigaction ignore {};
    // A write past the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored the write fails with an error instead, which is what a full disk looks like
    // to the code under test. This has to be in place before the limit is lowered.
    ignore.sa_handler = SIG_IGN;
    struct ::sigaction old_action {};
    ::sigaction(SIGXFSZ, &ignore, &old_action);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // Lowers the soft limit and leaves the hard one alone, so an unprivileged process can raise it
    // again afterwards.
    small.rlim_cur = 16 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The limit applies to the whole process, log files and test reports included. It is therefore
    // lifted straight after this call and before any assertion, since a failing ASSERT would
    // return with it still in force.
    auto imported = run(import_profile_from_url(server.origin() + "/s", std::nullopt));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);

    ASSERT_FALSE(imported);
    EXPECT_EQ(listing(), files_before);
    EXPECT_EQ(committed()->items.value_or(std::vector<PrfItem>{}).size(), items_before);
}

TEST_F(ProfileFlows, ABodyAboveTheLimitIsRefusedWithTheClientsSizeFailure) {
    // A valid profile of exactly the limit passes; one byte more is refused.
    std::string exact = std::string(kBody) + "#";
    // Fills one YAML comment up to the limit, so the body is exactly that long and still a valid
    // profile. The limit is 64 * 1024 * 1024 = 67108864 bytes, the number in the expected message.
    exact.append(kMaxSubscriptionBytes - exact.size(), 'x');
    TestServer at_limit(TlsMode::None, nullptr, [&](const SeenRequest&) { return ok(exact); });
    // Fetches without importing, so the large body is checked but not added to the document.
    EXPECT_OK(
        run(fetch_remote_profile_item(at_limit.origin() + "/s", std::nullopt, std::nullopt, std::nullopt)));

    std::string over = exact + "x";
    TestServer above(TlsMode::None, nullptr, [&](const SeenRequest&) { return ok(over); });
    auto refused =
        run(fetch_remote_profile_item(above.origin() + "/s", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_FALSE(refused);
    // Compares the rendered chain, which joins the step and its cause with ": "; message() is what
    // the import tests compare.
    EXPECT_EQ(refused.error().render(),
              "failed to fetch remote profile: response exceeded the 67108864 byte limit");

    // A link import that fails this way logs the cause, not only the step.
    logging::RecordCapture capture;
    run(resolve_deep_link("quorvel://install-config?url=" + above.origin() + "/s"));
    EXPECT_TRUE(
        logged(capture,
               "failed to parse profile from url: failed to fetch remote profile: response exceeded the "
               "67108864 byte limit"));
}

TEST_F(ProfileFlows, RefreshFallsBackToTheCoreProxyThenTheSystemProxy) {
    // The server answers only requests that came through a proxy.
    TestServer server(TlsMode::None, nullptr, [](const SeenRequest& request) {
        if (!request.request_line.starts_with("GET http://"))
            return Answer{http_response(503, "Service Unavailable", "")};
        return ok(std::string(kBody), {"subscription-userinfo: upload=7"});
    });
    // The first proxy answers 407 and the second relays, so the refresh has to go through three
    // attempts: direct, core port, system proxy.
    TestProxy core_port(TestProxy::Mode::Refuse407);
    TestProxy system_proxy(TestProxy::Mode::Relay);
    net::NetworkSources sources;
    // The port is copied into the closure, so the installed source does not refer to the proxy
    // object. TearDown replaces these sources, as they are shared by the process.
    sources.mixed_port = [port = core_port.port()]() -> runtime::Task<std::uint16_t> { co_return port; };
    sources.system_proxy = [port = system_proxy.port()] {
        return std::optional<net::SystemProxyRecord>(net::SystemProxyRecord{"127.0.0.1", port, true});
    };
    net::install_network_sources(sources);

    PrfItem stored{.uid = "Rsub",
                   .itype = "remote",
                   .name = "Work",
                   .file = "Rsub.yaml",
                   .url = server.origin() + "/sub/token0123456789abcdef"};
    stored.option = config::PrfOption{};
    stored.option->user_agent = "kept/1";
    stored.option->merge = "m";
    stored.option->script = "s";
    stored.option->rules = "r";
    stored.option->proxies = "p";
    stored.option->groups = "g";
    set_document(IProfiles{std::nullopt, std::vector<PrfItem>{stored}});

    logging::RecordCapture capture;
    ASSERT_OK(run(run_profile_update("Rsub", std::nullopt, false)));

    auto item = config::find_profile_item(*committed(), "Rsub");
    ASSERT_TRUE(item);
    // The header held just "upload=7"; the fields it leaves out are stored as 0.
    EXPECT_EQ(item->extra, (config::PrfExtra{7, 0, 0, 0}));
    EXPECT_EQ(item->option->user_agent, "kept/1");
    // The update got through by way of a proxy, but that was a fallback for this one run: the
    // profile's own proxy setting stays unset.
    EXPECT_EQ(item->option->self_proxy, std::nullopt);
    EXPECT_EQ(read_file(profile_file("Rsub.yaml")), kBody);
    // One request at each proxy shows that neither step is skipped or repeated.
    EXPECT_EQ(core_port.heads().size(), 1u);
    EXPECT_EQ(system_proxy.heads().size(), 1u);
    EXPECT_TRUE(logged(capture, "直接更新失败"));
    EXPECT_TRUE(logged(capture, "Clash代理更新失败"));
    EXPECT_TRUE(logged(capture, "使用 系统代理 更新订阅配置成功"));
    EXPECT_FALSE(logged(capture, "token0123456789abcdef"));  // the address is only logged masked
    // The event has the same name although it was the system proxy that succeeded; which route
    // worked is told by the log line checked above.
    EXPECT_TRUE(has_event(await_events(1), R"(["update_with_clash_proxy","Work"])"));
}

TEST_F(ProfileFlows, SwitchCommitsOnlyWhatTheCoreAccepted) {
    set_document(IProfiles{"La", std::vector<PrfItem>{local_item("La"), local_item("Lb")}});
    ASSERT_OK(run(config::commit_profiles_draft()));

    // The core sees the new current profile before anything is committed.
    std::vector<std::optional<std::string>> seen;
    // The hook below captures this by reference, so assigning a new verdict later in the test
    // changes what the core answers without installing the hooks again.
    ValidationOutcome verdict =
        ValidationOutcome::invalid(ipc::ValidationErrorKind::CoreRejected, "bad rule");
    ProfileHooks hooks;
    hooks.update_config_with_force = [&](bool force) -> runtime::Task<Result<ValidationOutcome>> {
        EXPECT_TRUE(force);
        auto draft = co_await config::Config::profiles();
        seen.push_back(draft.latest()->current);
        // While the core is being asked, the draft already names the new profile and the committed
        // document still names the old one. This is the order that makes a refusal harmless.
        EXPECT_EQ(draft.committed()->current, "La");
        co_return verdict;
    };
    hooks.request_proxies = []() -> runtime::Task<Result<controller::Proxies>> {
        co_return controller::Proxies{};
    };
    set_profile_hooks(hooks);

    auto rejected = run(switch_current_profile("Lb"));
    // A refusal by the core is a successful call that carries an invalid verdict. An error result
    // is for a switch that could not be tried, such as the unknown uid below.
    ASSERT_TRUE(rejected);
    EXPECT_EQ(*rejected, verdict);
    EXPECT_EQ(committed()->current, "La");
    // A draft left behind would be picked up by the next change to the document and could commit
    // the refused profile with it.
    EXPECT_FALSE(run(config::Config::profiles()).has_draft());
    EXPECT_NE(read_file(home() / "profiles.yaml").find("current: La"), std::string::npos);

    auto unknown = run(switch_current_profile("Lzz"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "failed to get the profile item \"uid:Lzz\"");
    // Still one entry, from the first switch: an unknown uid is turned down before the core is
    // asked.
    EXPECT_EQ(seen.size(), 1u);

    verdict = ValidationOutcome::valid();
    auto accepted = run(switch_current_profile("Lb"));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(*accepted, ValidationOutcome::valid());
    EXPECT_EQ(seen.back(), "Lb");
    EXPECT_EQ(committed()->current, "Lb");
    EXPECT_NE(read_file(home() / "profiles.yaml").find("current: Lb"), std::string::npos);
    EXPECT_TRUE(has_event(await_events(2), "profile-changed \"Lb\""));
}

TEST_F(ProfileFlows, ASwitchWhoseApplyFailsPutsThePreviousConfigurationBackThroughTheProfilesUpdate) {
    set_document(IProfiles{"La", std::vector<PrfItem>{local_item("La"), local_item("Lb")}});
    ASSERT_OK(run(config::commit_profiles_draft()));
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> restores;
    int ended = 0;
    ProfileHooks hooks;
    // Here the apply itself fails, unlike a verdict that the configuration is invalid. The core
    // may be left in an unknown state, so the old configuration has to be applied again.
    hooks.update_config_with_force = [](bool) -> runtime::Task<Result<ValidationOutcome>> {
        co_return fail("the core did not come back");
    };
    hooks.update_config_forced_with_profiles = [&](IProfiles next, IProfiles previous,
                                                   ProfilesUndo) -> runtime::Task<Result<ProfilesUpdate>> {
        // Both documents must name "La": the one to put back, and the one to fall back on. The
        // rejected "Lb" draft must not appear as the previous state.
        restores.emplace_back(next.current, previous.current);
        co_return ProfilesUpdate{true, std::nullopt};
    };
    hooks.end_profiles_update = [&] { ++ended; };
    set_profile_hooks(hooks);

    auto failed = run(switch_current_profile("Lb"));
    ASSERT_TRUE(failed);
    // The caller gets a verdict that is not valid, and not an error, even though the hook returned
    // one and the restore succeeded.
    EXPECT_NE(failed->status, ValidationOutcome::Status::Valid);
    EXPECT_EQ(restores,
              (std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{{"La", "La"}}));
    // Once the restore is over, the end of the profiles update is signalled exactly once; restores
    // holds one entry to match.
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(committed()->current, "La");
}

TEST_F(ProfileFlows, NodeChoicesComeBackAfterASwitchWhenTheControllerAnswersLate) {
    set_document(IProfiles{
        "La", std::vector<PrfItem>{local_item("La"),
                                   local_item("Lb", {{"Proxy", "old"}, {"Proxy", "n2"}, {"Gone", "x"}})}});
    // These are shared pointers because the restore runs in the background and may still be using
    // the hooks when the test body returns. References to locals would then dangle until TearDown
    // has waited for the run.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto selections = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    auto selections_mutex = std::make_shared<std::mutex>();
    ProfileHooks hooks;
    hooks.update_config_with_force = [](bool) -> runtime::Task<Result<ValidationOutcome>> {
        co_return ValidationOutcome::valid();
    };
    hooks.request_proxies = [calls]() -> runtime::Task<Result<controller::Proxies>> {
        // fetch_add returns the old count, so calls 0, 1 and 2 fail and the fourth succeeds. The
        // count checked at the end is therefore at least 4.
        if (calls->fetch_add(1) < 3) co_return fail("connection refused");
        controller::Proxy group;
        group.type = controller::ProxyKind::Selector;
        // The group offers "n1" and "n2" and stands on "n1". Of the two saved records for it the
        // later one, "n2", is used, and it differs from the current node, so one selection is
        // sent. "Gone" is not in the answer at all.
        group.all = controller::TextList({"n1", "n2"});
        group.now = "n1";
        controller::Proxies out;
        out.proxies.insert_or_assign("Proxy", group);
        co_return out;
    };
    hooks.request_select_node = [selections, selections_mutex](std::string group,
                                                               std::string node) -> runtime::Task<Status> {
        std::lock_guard lock(*selections_mutex);
        selections->emplace_back(group, node);
        co_return Status{};
    };
    set_profile_hooks(hooks);

    // The switch returns without waiting for the restore, so the effects have to be polled for.
    ASSERT_OK(run(switch_current_profile("Lb")));
    // The run writes the repaired list back: one record per group, the lost group dropped.
    ASSERT_TRUE(eventually([&] {
        auto item = config::find_profile_item(*committed(), "Lb");
        return item && item->selected && item->selected->size() == 1;
    }));
    // The run may still be active after it has written the list, so the vector is read under its
    // mutex.
    std::lock_guard lock(*selections_mutex);
    EXPECT_EQ(*selections, (std::vector<std::pair<std::string, std::string>>{{"Proxy", "n2"}}));
    EXPECT_GE(calls->load(), 4);
    EXPECT_EQ(config::find_profile_item(*committed(), "Lb")->selected,
              (std::vector<config::PrfSelected>{{"Proxy", "n2"}}));
}

// Group and node names are the subscription's: a choice the core refuses is
// logged with them escaped, so they forge no line.
TEST_F(ProfileFlows, ANodeChoiceTheCoreRefusesIsLoggedWithItsNamesEscaped) {
    // The name holds an escape sequence, a line break followed by text shaped like a log record,
    // and a right-to-left override (U+202E). The node name adds a carriage return and the control
    // character U+009B.
    const std::string group = "P\x1b[2J\n[2026-12-19 00:00:00.000] INFO [Config] FORGED\xe2\x80\xae";
    const std::string node = "n\r\xc2\x9b";
    set_document(IProfiles{"La", std::vector<PrfItem>{local_item("La"), local_item("Lb", {{group, node}})}});
    ProfileHooks hooks;
    hooks.update_config_with_force = [](bool) -> runtime::Task<Result<ValidationOutcome>> {
        co_return ValidationOutcome::valid();
    };
    hooks.request_proxies = [group, node]() -> runtime::Task<Result<controller::Proxies>> {
        controller::Proxy g;
        g.type = controller::ProxyKind::Selector;
        // The node is among those the group offers and is not the current one, so the restore
        // really tries to select it and reaches the refusal below.
        g.all = controller::TextList({"n1", node});
        g.now = "n1";
        controller::Proxies out;
        out.proxies.insert_or_assign(group, g);
        co_return out;
    };
    hooks.request_select_node = [](std::string, std::string) -> runtime::Task<Status> {
        co_return fail("the core refused");
    };
    set_profile_hooks(hooks);
    logging::RecordCapture capture;
    ASSERT_OK(run(switch_current_profile("Lb")));
    const std::string shown =
        "failed to select node [n\\r\\u{9b}] for group [P\\u{1b}[2J\\n[2026-12-19 00:00:00.000] INFO "
        "[Config] FORGED\\u{202e}]: the core refused";
    // The message is logged by the background restore, so it may come after the switch has
    // returned.
    ASSERT_TRUE(eventually([&] { return logged(capture, shown); }));
    // The raw characters must not appear in any record captured up to now, not just in the one
    // matched above.
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find('\x1b'), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("\xe2\x80\xae"), std::string::npos) << r.message;
    }
}

// A home without a profile (the first start) has no choices to put back;
// that is not a failure.
TEST_F(ProfileFlows, RestoringChoicesWithoutACurrentProfileIsNoFailure) {
    logging::RecordCapture capture;
    (void)run(chain::spawn_selected_nodes_activation(true).wait());
    // SetUp has left no current profile, so the run ends early. The two checks together show that
    // it did run and treated this as a normal outcome.
    EXPECT_FALSE(logged(capture, "failed to activate selected nodes"));
    EXPECT_TRUE(logged(capture, "no current profile running; no node choices to restore"));
}

TEST_F(ProfileFlows, RecordingAChoiceUpdatesEveryRecordOfTheGroup) {
    set_document(
        IProfiles{"La", std::vector<PrfItem>{local_item("La", {{"G", "a"}, {"H", "x"}, {"G", "b"}})}});
    // The counter belongs to the process and other tests advance it too, so the checks are made
    // relative to this value.
    auto before = selected_nodes_generation().load();
    ASSERT_OK(run(record_profile_selected_node("G", "c")));
    ASSERT_OK(run(record_profile_selected_node("New", "n")));
    // Both "G" records change in place and keep their positions around "H"; duplicates are not
    // merged here. A group without a record is appended at the end.
    EXPECT_EQ(config::find_profile_item(*committed(), "La")->selected,
              (std::vector<config::PrfSelected>{{"G", "c"}, {"H", "x"}, {"G", "c"}, {"New", "n"}}));
    // One step for each of the two calls that changed something.
    EXPECT_EQ(selected_nodes_generation().load(), before + 2);
    // The same choice again changes nothing.
    ASSERT_OK(run(record_profile_selected_node("G", "c")));
    EXPECT_EQ(selected_nodes_generation().load(), before + 2);
}

TEST_F(ProfileFlows, DeletingTheCurrentProfileCommitsBeforeTheFilesGo) {
    PrfItem chain = local_item("mA");
    chain.itype = "merge";
    PrfItem a = local_item("La");
    a.option = config::PrfOption{};
    // Ties the chain item to "La". Deleting that profile must take "mA" and its file along, which
    // is why a single item is left of the three.
    a.option->merge = "mA";
    set_document(IProfiles{"La", std::vector<PrfItem>{chain, a, local_item("Lb")}});

    fake_core(ValidationOutcome::invalid(ipc::ValidationErrorKind::CoreRejected, "no"));
    auto refused = run(delete_profile("La"));
    ASSERT_FALSE(refused);
    // A deletion the core refuses comes back as an error carrying the core's text, whereas a
    // switch returns the verdict as a value.
    EXPECT_EQ(refused.error().message(), "no");
    EXPECT_EQ(committed()->items->size(), 3u);
    // The file must still be there: had it been removed before the core answered, the profile kept
    // in the document would point to nothing.
    EXPECT_TRUE(fs::exists(profile_file("La.yaml")));

    fake_core(ValidationOutcome::valid());
    ASSERT_OK(run(delete_profile("La")));
    auto doc = committed();
    // "Lb" takes over as current because it is the one profile left once "La" and its chain item
    // are gone.
    EXPECT_EQ(doc->current, "Lb");
    ASSERT_EQ(doc->items->size(), 1u);
    EXPECT_FALSE(fs::exists(profile_file("La.yaml")));
    EXPECT_FALSE(fs::exists(profile_file("mA.yaml")));
    EXPECT_TRUE(fs::exists(profile_file("Lb.yaml")));
    EXPECT_NE(read_file(home() / "profiles.yaml").find("current: Lb"), std::string::npos);
    EXPECT_TRUE(has_event(await_events(2), "profile-changed \"Lb\""));
}

TEST_F(ProfileFlows, TheTimerRunsAnOverdueProfileOnceAndReArmsAfterAFailure) {
    PrfItem due = local_item("Ldue");
    due.option = config::PrfOption{};
    due.option->update_interval = 1;
    // The interval is one minute and the last update was 600 s ago, so the profile is nine minutes
    // overdue. With real minutes the next regular run lies beyond the 10 s wait, so the run seen
    // here is the catch-up at init.
    due.updated = feat::unix_now_seconds() - 600;
    set_document(IProfiles{std::nullopt, std::vector<PrfItem>{due}});

    // Declared before the timer, so it is destroyed after it and a late callback still finds the
    // counter.
    std::atomic<int> runs{0};
    timer::ProfileAutoUpdateTimer once({[&](std::string) -> runtime::Task<Status> {
        ++runs;
        co_return Status{};
    }});
    run(once.init());
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; })) << runs.load() << " " << once.started_updates();
    EXPECT_EQ(once.started_updates(), 1u);
    EXPECT_EQ(once.registered_interval("Ldue"), 1u);

    // With one minute as 1 ms, a failed update is re-armed and runs again.
    std::atomic<int> tries{0};
    // The second argument scales time: 60 * 16 µs = 960 µs, so a one-minute interval lasts about 1
    // ms.
    timer::ProfileAutoUpdateTimer fast({[&](std::string) -> runtime::Task<Status> {
                                            if (++tries == 1) co_return fail("server down");
                                            co_return Status{};
                                        },
                                        std::chrono::microseconds(16)});
    run(fast.init());
    // The first try fails, so a second shows the re-arming after a failure, and a third shows that
    // the schedule goes on after a success.
    EXPECT_TRUE(eventually([&] { return tries.load() >= 3; }));
}

// "profiles.yaml" kept elsewhere through a link of the user's whose folder
// is not there yet: an import by deep link and a switch of the current
// profile are refused with the one line naming the link before anything is
// downloaded or handed to the core, and nothing changes in memory; once the
// folder is there, both take effect and are saved where the link leads, and
// the link stays.
TEST_F(ProfileFlows, ChangesThatProfilesYamlCannotKeepAreRefusedUntilTheLinkCanBeWrittenThrough) {
    std::atomic<int> downloads{0};
    TestServer server(TlsMode::None, nullptr, [&](const SeenRequest&) {
        ++downloads;
        return ok(std::string(kBody));
    });
    set_document(IProfiles{"La", std::vector<PrfItem>{local_item("La"), local_item("Lb")}});
    // Puts the list on disk, since the file is renamed just below.
    ASSERT_OK(run(config::commit_profiles_draft()));
    auto seen = fake_core(ValidationOutcome::valid());
    const fs::path list = home() / "profiles.yaml";
    const fs::path folder = home().parent_path() / "dotfiles-not-made";
    const fs::path kept = home() / "profiles.yaml.kept";
    fs::rename(list, kept);
    fs::create_symlink(folder / "profiles.yaml", list);
    // Puts the real list back on leaving the test, also when an ASSERT returns early; the home is
    // shared, so a leftover dangling link would break the tests that follow. Removing the link
    // does not touch what it leads to, and the folder is removed separately.
    struct PutBack {
        fs::path list, kept, folder;
        ~PutBack() {
            fs::remove(list);
            fs::rename(kept, list);
            fs::remove_all(folder);
        }
    } put_back{list, kept, folder};
    const std::string line = fmt::format(
        "\"{0}\" is a link that leads to {1}/profiles.yaml, whose folder {1} is not there: the file is "
        "not written through it, and the link is kept; make {1} (or mount what belongs there), or remove "
        "the link",
        list.string(), folder.string());
    const std::string link = "clash://install-config?name=Linked&url=" + server.origin() + "/sub";

    // An ASSERT inside one of these actions returns from its lambda alone, so the checks in the
    // loop still run. An empty text means that the case has no log line to look for: the switch
    // returns its error, while the deep link itself succeeds and logs the failure.
    struct Case {
        const char* what;
        std::function<void()> act;
        std::string logged;
    };
    const Case cases[] = {
        {"an import by deep link", [&] { ASSERT_OK(run(resolve_deep_link(link))); },
         "failed to import subscription url: " + line},
        {"a switch of the current profile",
         [&] {
             auto switched = run(switch_current_profile("Lb"));
             ASSERT_FALSE(switched);
             EXPECT_EQ(switched.error().render(), line);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logging::RecordCapture capture;
        // The later comparison is of pointers: the committed document must be the very same
        // object, not merely an equal one.
        auto before = committed();
        c.act();
        EXPECT_EQ(committed(), before);
        EXPECT_TRUE(seen->empty());
        EXPECT_EQ(downloads.load(), 0);
        if (!c.logged.empty()) EXPECT_TRUE(logged(capture, c.logged));
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(list)));
        // The program must not create the missing folder: it may be a mount point, and a file
        // written there would be hidden once something is mounted.
        EXPECT_FALSE(fs::exists(folder));
    }

    fs::create_directories(folder);
    // Sets the mode outright, so it does not depend on the umask of the machine running the test.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_OK(run(resolve_deep_link(link)));
    // The refused attempt downloaded nothing, so the first count belongs to this import.
    EXPECT_EQ(downloads.load(), 1);
    EXPECT_EQ(committed()->items->back().name, "Linked");
    ASSERT_OK(run(switch_current_profile("Lb")));
    // One entry, from the switch: "La" was already current, so the import added its profile
    // without applying it.
    EXPECT_EQ(*seen, (std::vector<std::optional<std::string>>{"Lb"}));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(list)));
    // Read at the link's target, which shows that saving went through the link and did not replace
    // it with a regular file.
    const std::string saved = read_file(folder / "profiles.yaml");
    EXPECT_NE(saved.find("current: Lb"), std::string::npos) << saved;
    EXPECT_NE(saved.find("name: Linked"), std::string::npos) << saved;
}

TEST_F(ProfileFlows, ADeepLinkImportsItsAddressAndAppliesTheFirstProfile) {
    TestServer server(TlsMode::None, nullptr, [](const SeenRequest&) { return ok(std::string(kBody)); });
    auto seen = fake_core(ValidationOutcome::valid());

    // The link of a first start is found among the arguments.
    std::string link = "clash://install-config?name=My+Sub&url=" + server.origin() + "/sub?token=secret1&b=2";
    // The program name and an unrelated flag come first; neither may be taken for a link.
    auto given = deep_link_argument({"norvane", "--flag", link});
    ASSERT_EQ(given, link);
    logging::RecordCapture capture;
    ASSERT_OK(run(resolve_deep_link(*given)));
    auto doc = committed();
    const PrfItem& item = doc->items->back();
    // The "+" in the name stands for a space, as in a form-encoded query.
    EXPECT_EQ(item.name, "My Sub");
    // Everything after "url=" belongs to the address, including "&b=2", which would otherwise be
    // read as a second parameter of the link.
    EXPECT_EQ(item.url, server.origin() + "/sub?token=secret1&b=2");
    EXPECT_EQ(doc->current, item.uid);
    // No profile was current, so the imported one becomes current and is applied once.
    EXPECT_EQ(seen->size(), 1u);
    EXPECT_FALSE(logged(capture, "secret1"));

    // A link handed over by a second start reaches the same import; an
    // address that is not http(s) imports nothing.
    server::set_deep_link_resolver(
        [](std::string l) -> runtime::Task<void> { (void)co_await resolve_deep_link(l); });
    run((*server::deep_link_resolver())("clash://install-config?url=" + server.origin() + "/other"));
    run((*server::deep_link_resolver())("clash://install-config?url=file:///etc/passwd"));
    // The resolver is shared by the process, so it is removed as soon as the two links have been
    // handled.
    server::set_deep_link_resolver({});
    // The snapshot was taken after the first import. The http link adds six items, five for the
    // chain and the profile itself, and the file link adds none.
    EXPECT_EQ(committed()->items->size(), doc->items->size() + 6);
    EXPECT_TRUE(
        logged(capture, "refused deep link: only http and https subscription addresses are imported"));
    // The file address was found and refused for its scheme; it must not be reported as a missing
    // parameter.
    EXPECT_FALSE(logged(capture, "missing url parameter in deep link"));
    EXPECT_TRUE(has_event(await_events(2), "import_sub_url::ok"));
}

}  // namespace
}  // namespace norvane::feat

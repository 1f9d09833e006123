#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "src/core/updater/cache.hpp"
#include "src/core/updater/download.hpp"
#include "src/core/updater/tests/update_fixture.hpp"

namespace norvane::updater {
namespace {

using testing::Route;
using testing::run;
using testing::UpdateServer;

constexpr const char* kPackagePath = "/app-update/pkg/norvane-2.6.0.bin";

std::string make_package(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7) % 26);
    return out;
}

UpdaterHooks quiet_hooks() {
    UpdaterHooks hooks;
    hooks.settings = []() -> runtime::Task<UpdateSettingsView> { co_return UpdateSettingsView{true, "en"}; };
    return hooks;
}

UpdateOffer offer_of(Updater& updater) {
    auto found = run(updater.run_update_check());
    EXPECT_TRUE(found && found->has_value());
    return (*found)->offer;
}

std::filesystem::path part_file(const std::string& package) {
    return *update_download_path(UpdateServer::sha256_hex(package));
}

void write_prefix(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(PackageDownload, FaultsOfTheServerAndHowTheyEnd) {
    const std::string package = make_package(5000);
    struct Case {
        const char* name;
        Route route;
        // Empty: the download succeeds.
        std::string error;
    };
    Route ignored_range{200, package};
    ignored_range.ignore_range = true;
    Route cut{200, package};
    cut.cut_after = 2000;  // the first attempt breaks off, the next one resumes
    Route stalled{200, package};
    stalled.stall_after = 100;
    Route long_body{200, package};
    long_body.extra = "X";
    Route short_body{200, package.substr(0, 4999)};
    Route trickle{200, package};
    trickle.trickle_piece = 500;
    trickle.trickle_gap = std::chrono::milliseconds(40);
    Route wrong_range{200, package};
    wrong_range.wrong_range = true;
    const Case cases[] = {
        {"whole", Route{200, package}, ""},
        {"ignored range", ignored_range, ""},
        {"interrupted", cut, ""},
        {"range answered elsewhere", wrong_range, ""},
        {"slow in the first pass", trickle, ""},
        {"not found", Route{404, "missing"}, "HTTP 404 Not Found"},
        {"unavailable", Route{503, ""}, "HTTP 503 Service Unavailable"},
        {"partial answer elsewhere", Route{206, package, {"Content-Range: bytes 0-99/5000"}},
         "asked for the whole file but the server sent the range bytes 0-99/5000"},
        {"stalled", stalled, "stalled for 500ms"},
        {"long", long_body, "server sent more than 5000 bytes"},
        {"short", short_body, "incomplete download (4999 of 5000 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateServer server;
        server.publish({.package = package});
        server.set(kPackagePath, c.route);
        auto settings = server.settings();
        settings.timings.first_pass_minimum = 4000;
        Updater updater(settings, quiet_hooks());
        // A part file left by an earlier run is resumed, or restarted when the server ignores the range.
        write_prefix(part_file(package), package.substr(0, 1000));
        auto bytes = run(updater.download_update_package(offer_of(updater)));
        if (c.error.empty()) {
            ASSERT_TRUE(bytes) << bytes.error().render();
            EXPECT_EQ(*bytes, package);
            EXPECT_FALSE(std::filesystem::exists(part_file(package)));
            auto first = server.requests_for(kPackagePath).at(0);
            EXPECT_EQ(first.header("range"), "bytes=1000-");
        } else {
            ASSERT_FALSE(bytes);
            EXPECT_EQ(bytes.error().render(), c.error);
        }
    }
}

// The page's bar: Progress 0 starts it again, every other Progress adds to it.
TEST(PackageDownload, ProgressNeverPassesTheWholePackage) {
    const std::string package = make_package(5000);
    struct Case {
        const char* name;
        Route route;
        std::size_t prefix;
        bool starts_over;
    };
    Route ignored_range{200, package};
    ignored_range.ignore_range = true;
    Route wrong_range{200, package};
    wrong_range.wrong_range = true;
    Route whole_as_partial{200, package};
    whole_as_partial.always_partial = true;
    const Case cases[] = {
        {"resumed", Route{200, package}, 1000, false},
        {"range ignored", ignored_range, 1000, true},
        {"range answered elsewhere", wrong_range, 1000, true},
        {"whole file as a partial answer", whole_as_partial, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateServer server;
        server.publish({.package = package});
        server.set(kPackagePath, c.route);
        Updater updater(server.settings(), quiet_hooks());
        write_prefix(part_file(package), package.substr(0, c.prefix));
        std::vector<DownloadEvent> events;
        auto bytes = run(updater.download_update_package(offer_of(updater),
                                                         [&](const DownloadEvent& e) { events.push_back(e); }));
        ASSERT_TRUE(bytes) << bytes.error().render();
        EXPECT_EQ(*bytes, package);
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(download_event_json(events.front()), R"({"event":"Started","data":{"contentLength":5000}})");
        EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
        std::uint64_t bar = 0;
        bool reset = false;
        for (const auto& e : events) {
            if (e.kind != DownloadEvent::Kind::Progress) continue;
            if (e.chunk_length == 0) {
                reset = true;
                bar = 0;
            }
            bar += e.chunk_length;
            EXPECT_LE(bar, 5000u);
        }
        EXPECT_EQ(bar, 5000u);
        EXPECT_EQ(reset, c.starts_over);
        // A whole file offered as a partial answer is taken at once.
        if (c.prefix == 0) EXPECT_EQ(server.requests_for(kPackagePath).size(), 1u);
    }
}

TEST(PackageDownload, ResumesWhatAStalledLineLeftOnTheNextAttempt) {
    const std::string package = make_package(4000);
    UpdateServer server;
    server.publish({.package = package});
    Route stalled{200, package};
    stalled.stall_after = 500;
    server.set(kPackagePath, stalled);
    Updater updater(server.settings(), quiet_hooks());
    auto offer = offer_of(updater);
    ASSERT_FALSE(run(updater.download_update_package(offer)));
    // Each of the three passes added what it got before the line went quiet.
    EXPECT_EQ(std::filesystem::file_size(part_file(package)), 1500u);

    server.set(kPackagePath, Route{200, package});
    auto bytes = run(updater.download_update_package(offer));
    ASSERT_TRUE(bytes) << bytes.error().render();
    EXPECT_EQ(*bytes, package);
    EXPECT_EQ(server.requests_for(kPackagePath).back().header("range"), "bytes=1500-");
}

TEST(PackageDownload, TheDownloadFileIsWrittenByOneDownloadOnly) {
    const std::string package = make_package(2000);
    UpdateServer server;
    server.publish({.package = package});
    Updater updater(server.settings(), quiet_hooks());
    auto offer = offer_of(updater);
    {
        auto held = PackageFile::open(part_file(package), package.size());
        ASSERT_TRUE(held) << held.error().render();
        auto bytes = run(updater.download_update_package(offer));
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().render(), "the update package is already being downloaded");
    }
    // A link planted in the file's place is not written through.
    auto target = server.home() / "elsewhere";
    std::filesystem::remove(part_file(package));
    std::filesystem::create_symlink(target, part_file(package));
    auto bytes = run(updater.download_update_package(offer));
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().render().starts_with("failed to open the download file")) << bytes.error().render();
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(server.requests_for(kPackagePath).empty());
}

// The file is written behind the download; a write that fails there still
// ends the download with its error.
TEST(PackageDownload, AFailedWriteOfTheDownloadFileEndsTheDownload) {
    const std::string package = make_package(300000);
    UpdateServer server;
    server.publish({.package = package});
    Updater updater(server.settings(), quiet_hooks());
    auto offer = offer_of(updater);
    auto saved = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 100000;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto bytes = run(updater.download_update_package(offer));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, saved);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().render(), "failed to write the download file: File too large");
    EXPECT_EQ(std::filesystem::file_size(part_file(package)), 100000u);
}

TEST(PackageDownload, RefusesAWrongChecksumOrSignature) {
    const std::string package = make_package(3000);
    struct Case {
        UpdateServer::Release release;
        std::string error;
        bool part_kept;
    };
    UpdateServer::Release wrong_sum{.package = package, .sha256 = std::string(64, 'a')};
    UpdateServer::Release wrong_version{.package = package, .package_comment = "timestamp:1\tversion:2.5.99"};
    UpdateServer::Release no_version{.package = package, .package_comment = "timestamp:1\tfile:x"};
    UpdateServer::Release upper_sum{.package = package};
    for (const Case& c : {Case{wrong_sum, "downloaded file does not match the signed checksum", false},
                          Case{wrong_version, "signed for v2.5.99", true},
                          Case{no_version, "artifact signature carries no version", true}}) {
        UpdateServer server;
        server.publish(c.release);
        Updater updater(server.settings(), quiet_hooks());
        auto bytes = run(updater.download_update_package(offer_of(updater)));
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().render(), c.error);
        auto sum = c.release.sha256.empty() ? UpdateServer::sha256_hex(package) : c.release.sha256;
        EXPECT_EQ(std::filesystem::exists(*update_download_path(sum)), c.part_kept);
    }
    // Letter case of the signed digest does not matter.
    UpdateServer server;
    std::string upper = UpdateServer::sha256_hex(package);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    upper_sum.sha256 = upper;
    server.publish(upper_sum);
    Updater updater(server.settings(), quiet_hooks());
    EXPECT_TRUE(run(updater.download_update_package(offer_of(updater))));
}

TEST(PackageDownload, AManifestDigestThatIsNoDigestNeverNamesAFile) {
    UpdateServer server;
    server.publish({.package = "p", .sha256 = "../../escape/../../../../../tmp/x"});
    Updater updater(server.settings(), quiet_hooks());
    auto bytes = run(updater.download_update_package(offer_of(updater)));
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().render(), "the signed checksum is not 64 hexadecimal digits");
    EXPECT_TRUE(server.requests_for(kPackagePath).empty());
}

TEST(PackageDownload, FollowsHttpsRedirectsOnly) {
    const std::string package = make_package(2000);
    UpdateServer server;
    server.publish({.package = package});
    server.set("/app-update/moved.bin", Route{200, package});
    Route to_https;
    to_https.redirect_to = server.base("cdn") + "/moved.bin";
    server.set(kPackagePath, to_https);
    Updater updater(server.settings(), quiet_hooks());
    auto offer = offer_of(updater);
    EXPECT_TRUE(run(updater.download_update_package(offer)));

    Route to_http;
    to_http.redirect_to = "http://127.0.0.1:" + std::to_string(server.port()) + "/app-update/moved.bin";
    server.set(kPackagePath, to_http);
    auto refused = run(updater.download_update_package(offer));
    ASSERT_FALSE(refused);
    EXPECT_EQ(server.requests_for("/app-update/moved.bin").size(), 1u);
}

// The checks that follow a good signature, each on a correctly signed payload.
TEST(ManifestValidation, SignedPayloadMustMatchThisInstallation) {
    UpdateServer server;
    const nlohmann::json good{{"schema", 1},
                              {"product", "norvane"},
                              {"kind", "desktop"},
                              {"channel", "stable"},
                              {"version", "2.6.0"},
                              {"semver", "2.6.0"},
                              {"pub_date", "d"},
                              {"rollout", {{"percent", 100}, {"seed", "s"}}},
                              {"files", {{platform_build_key(), {{"path", "p"}, {"size", 1}, {"sha256", "ab"}}}}}};
    struct Case {
        const char* name;
        const char* key;
        nlohmann::json value;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"as published", "schema", 1, ""},
        {"schema 2", "schema", 2, "unsupported manifest schema 2"},
        {"kind in capitals", "kind", "Desktop", "not a desktop manifest"},
        {"other product", "product", "varrocloud", "manifest is for varrocloud"},
        {"pre-release", "semver", "2.6.0-rc.1", "manifest version 2.6.0 does not match signed payload 2.6.0-rc.1"},
        {"trailing space", "semver", "2.6.0 ", "manifest version 2.6.0 does not match signed payload 2.6.0 "},
        {"leading v", "semver", "v2.6.0", "manifest version 2.6.0 does not match signed payload v2.6.0"},
        {"other platforms only", "files",
         {{"other-arch", {{"path", "p"}, {"size", 1}, {"sha256", "ab"}}}},
         "no build for " + platform_build_key()},
        // Schema is looked at before kind, kind before product.
        {"several wrong", "kind", "mobile", "not a desktop manifest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto payload = good;
        payload[c.key] = c.value;
        if (std::string_view(c.name) == "several wrong") payload["product"] = "varrocloud";
        nlohmann::json manifest{{"version", "2.6.0"}, {"varro", server.envelope(payload.dump())}};
        auto valid = validate_update_manifest(server.settings(), manifest, "2.6.0");
        if (c.error.empty()) {
            ASSERT_TRUE(valid) << valid.error().render();
            EXPECT_EQ(valid->semver, "2.6.0");
        } else {
            ASSERT_FALSE(valid);
            EXPECT_EQ(valid.error().render(), c.error);
        }
    }
}

TEST(UpdateCache, StoredPackageIsFoundAgainOnlyForItsOffer) {
    const std::string package = make_package(1000);
    UpdateServer server;
    server.publish({.package = package, .package_comment = "timestamp:1\tversion:v2.6.0"});
    Updater updater(server.settings(), quiet_hooks());
    auto offer = offer_of(updater);
    ASSERT_TRUE(store_pending_update(package, offer.version));
    auto meta = read_pending_update_meta();
    ASSERT_TRUE(meta);
    EXPECT_TRUE(meta->downloaded_at.ends_with("+00:00"));
    // The signed "v2.6.0" and the offered "2.6.0" are one version.
    EXPECT_EQ(updater.load_pending_update(offer), package);

    UpdateOffer other = offer;
    other.version = "2.6.1";
    EXPECT_FALSE(updater.load_pending_update(other));
    EXPECT_FALSE(std::filesystem::exists(*update_cache_dir()));
}

}  // namespace
}  // namespace norvane::updater

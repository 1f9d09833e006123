/*
 * Tests the package download path against loopback servers: check for an update, fetch the package
 * into a part file, verify it, and store it in the cache. A typical test publishes a signed
 * release on an UpdateServer, may replace the route that answers for the package, and then hands
 * the offer from the update check to the Updater. The part file is the state shared between
 * attempts and between downloads. It is named after the package's SHA-256, so a test can prepare,
 * hold or inspect it from the package bytes alone. The memory test bypasses the Updater and drives
 * a single download attempt against its own raw socket server.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "src/core/updater/cache.hpp"
#include "src/core/updater/download.hpp"
#include "src/core/updater/tests/update_fixture.hpp"

namespace norvane::updater {
namespace {

using testing::Route;
using testing::run;
using testing::UpdateServer;

constexpr const char* kPackagePath = "/app-update/pkg/norvane-2.6.0.bin";

// The letters repeat only every 26 bytes, since 7 and 26 share no factor, so bytes resumed at a
// wrong offset show up in a comparison. Offset 1000 holds the letter for (1000 * 7) % 26 = 6, a
// 'g', while a body wrongly restarted there would begin with 'a'.
std::string make_package(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7) % 26);
    return out;
}

// Fills in only the settings hook and leaves the others as constructed. The lambda is a coroutine
// without captures, so its frame does not depend on the lambda object staying alive.
UpdaterHooks quiet_hooks() {
    UpdaterHooks hooks;
    hooks.settings = []() -> runtime::Task<UpdateSettingsView> { co_return UpdateSettingsView{true, "en"}; };
    return hooks;
}

// Runs a real update check, so the release must be published before this is called. EXPECT_TRUE
// records a failure but does not return, and the line after it relies on an offer being there.
UpdateOffer offer_of(Updater& updater) {
    auto found = run(updater.run_update_check());
    EXPECT_TRUE(found && found->has_value());
    return (*found)->offer;
}

// Maps package bytes to the path the updater uses for them. This holds only while the published
// digest is the real one; a release with another sha256 gets its part file under that digest.
std::filesystem::path part_file(const std::string& package) {
    return *update_download_path(UpdateServer::sha256_hex(package));
}

// Truncates first, so the file ends up with exactly these bytes. An empty prefix still creates the
// file, with length 0.
void write_prefix(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each case starts with 1000 correct bytes on disk and a signed manifest that describes the true
// 5000-byte package. Only the answer to the package request varies, so an expected error comes
// from the transfer and not from the manifest.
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
    // One byte less than the signed size, the smallest shortfall, so the size check has to be
    // exact.
    Route short_body{200, package.substr(0, 4999)};
    // The 4000 bytes left after the prefix arrive as 8 pieces of 500 with 40 ms gaps. Each gap is
    // far below the 500 ms that counts as a stall, so slowness alone must not fail the download.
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
        // A new server per case keeps the request log separate; the check on request 0 below
        // depends on that.
        UpdateServer server;
        server.publish({.package = package});
        // Has to follow publish(), which also serves the package at this path. The route set here
        // replaces that answer while the signed manifest stays as it was.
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
            // Only the first request is certain to resume at 1000. Later ones depend on the fault,
            // for instance a restart from byte 0 after the server answered with another range.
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
        // Whether a Progress event of length 0 is expected, which means that the kept prefix was
        // thrown away.
        bool starts_over;
    };
    Route ignored_range{200, package};
    ignored_range.ignore_range = true;
    Route wrong_range{200, package};
    wrong_range.wrong_range = true;
    // Answers even a request for the whole file as partial content. As the range covers the full
    // file it is accepted, unlike the 0-99/5000 answer in the test above.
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
        // Started and Finished make two events at least; the check also guards front() and back()
        // below.
        ASSERT_GE(events.size(), 2u);
        // The announced length is the full package even when 1000 bytes are already on disk.
        EXPECT_EQ(download_event_json(events.front()), R"({"event":"Started","data":{"contentLength":5000}})");
        EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
        // Replays the events as the page would. In the resumed case the bar can reach 5000 only if
        // the 1000 kept bytes are reported as progress too. After a restart, a bar that had
        // already counted them would end at 6000 without the reset.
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
    // The limit applies to each answer, not to the file: three passes of 500 bytes leave the 1500
    // checked below.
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
    // The last request belongs to the second download, which goes on from the 1500 bytes instead
    // of starting again.
    EXPECT_EQ(server.requests_for(kPackagePath).back().header("range"), "bytes=1500-");
}

TEST(PackageDownload, TheDownloadFileIsWrittenByOneDownloadOnly) {
    const std::string package = make_package(2000);
    UpdateServer server;
    server.publish({.package = package});
    Updater updater(server.settings(), quiet_hooks());
    auto offer = offer_of(updater);
    {
        // Stands in for a second download that has the file open. The inner block matters: held is
        // destroyed at its end, which frees the file for the symlink part of the test.
        auto held = PackageFile::open(part_file(package), package.size());
        ASSERT_TRUE(held) << held.error().render();
        auto bytes = run(updater.download_update_package(offer));
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().render(), "the update package is already being downloaded");
    }
    // A link planted in the file's place is not written through.
    auto target = server.home() / "elsewhere";
    // create_symlink fails if the path already exists, so whatever the held file left has to go
    // first.
    std::filesystem::remove(part_file(package));
    std::filesystem::create_symlink(target, part_file(package));
    auto bytes = run(updater.download_update_package(offer));
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().render().starts_with("failed to open the download file")) << bytes.error().render();
    // The link points to a path that does not exist, so opening through it for writing would have
    // created the target. Its absence shows that the link was not followed.
    EXPECT_FALSE(std::filesystem::exists(target));
    // Both refusals happen while opening the file, before the package is requested.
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
    // By default SIGXFSZ kills the process when a write passes the size limit. Ignored, it lets
    // the write fail with EFBIG, the "File too large" expected below.
    auto saved = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered, so the process may raise it again without privileges. It
    // applies to the whole process, which is why the offer is fetched beforehand.
    small.rlim_cur = 100000;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The limit and the signal handler are restored before any ASSERT, because a failing ASSERT
    // returns from the test and would leave both changed for the tests that follow. The limit goes
    // first, so that no write can meet it with the default handler back in place.
    auto bytes = run(updater.download_update_package(offer));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, saved);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().render(), "failed to write the download file: File too large");
    // The write that crosses the limit is cut short at it, so the file holds exactly 100000 of the
    // 300000 bytes.
    EXPECT_EQ(std::filesystem::file_size(part_file(package)), 100000u);
}

// A plain loopback server that answers one GET with `size` generated bytes,
// written from one small buffer, so the process holds none of the package.
class GeneratedBodyServer {
public:
    // Port 0 lets the kernel choose a free port, which getsockname then reads back for url().
    // Listening starts before the thread does, so a client that connects early waits in the queue
    // instead of being refused.
    explicit GeneratedBodyServer(std::uint64_t size) : size_(size) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes an accept4 that is still waiting, so join() returns even if no client
    // ever came. The descriptor is closed only after the join, because the thread uses it until
    // then.
    ~GeneratedBodyServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/package"; }
    // The byte at `offset` of the package.
    static char byte_at(std::uint64_t offset) { return static_cast<char>((offset * 131) >> 3); }

private:
    // Handles one connection and then ends. The request is read up to its blank line but not
    // examined, so any path gets the same answer.
    void serve() {
        int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n") && ::read(conn, &c, 1) == 1) head.push_back(c);
        std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) + "\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a client that hangs up into a failed send; without it SIGPIPE would
        // end the test process.
        bool ok =
            ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
        std::vector<char> buffer(64 * 1024);
        for (std::uint64_t sent = 0; ok && sent < size_;) {
            std::size_t n = std::min<std::uint64_t>(buffer.size(), size_ - sent);
            for (std::size_t i = 0; i < n; ++i) buffer[i] = byte_at(sent + i);
            // send may accept only part of the buffer, so the rest is offered again from off. On
            // an error ok becomes false and ends both loops.
            for (std::size_t off = 0; ok && off < n;) {
                ssize_t w = ::send(conn, buffer.data() + off, n - off, MSG_NOSIGNAL);
                ok = w > 0;
                if (ok) off += static_cast<std::size_t>(w);
            }
            sent += n;
        }
        ::close(conn);
    }

    std::uint64_t size_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The process's peak resident memory in KiB since the last reset.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// A package is written to its file as it streams in: downloading 200 MB
// raises the process's peak memory by a few MiB, not by the package.
TEST(PackageDownload, MemoryStaysBoundedWhateverThePackageSize) {
    constexpr std::uint64_t kSize = 200ull << 20;
    UpdateServer home;  // a private data home for the download file
    GeneratedBodyServer server(kSize);
    auto path = home.home() / "download.part";
    auto file = PackageFile::open(path, kSize);
    ASSERT_TRUE(file) << file.error().render();

    // Writing 5 to clear_refs resets the peak to the current resident size, so memory used by
    // earlier tests does not hide a rise. The temporary stream is flushed when it is destroyed at
    // the end of this statement, before the peak is read.
    ASSERT_TRUE(std::ofstream("/proc/self/clear_refs") << "5");
    long before = peak_rss_kib();
    // The plan holds a plain pointer to the file, so file has to outlive the attempt.
    AttemptPlan plan{&*file, kSize};
    auto attempt = run([](std::string url, const AttemptPlan& plan) -> runtime::Task<Status> {
        auto client = co_await net::build_http_client({});
        if (!client) co_return fail(std::move(client.error()));
        co_return co_await download_attempt(*client, std::move(url), plan);
    }(server.url(), plan));
    // Finishing comes before the second reading, so memory it needs counts as well, and before the
    // size and content of the file are checked.
    ASSERT_TRUE(file->finish());
    long after = peak_rss_kib();
    ASSERT_TRUE(attempt) << attempt.error().render();
    // The bound is 16 MiB against a 200 MiB package. The server thread belongs to the same
    // process, so its 64 KiB buffer is included in the measurement.
    EXPECT_LT(after - before, 16 * 1024) << "peak RSS rose from " << before << " KiB to " << after << " KiB";

    EXPECT_EQ(std::filesystem::file_size(path), kSize);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> head(4096);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // The generated bytes repeat every 2048 offsets, so these 4096 cover two full periods. They
    // start 0, 16, 32, 49, from 131 * i shifted right by 3.
    for (std::size_t i = 0; i < head.size(); ++i) ASSERT_EQ(head[i], GeneratedBodyServer::byte_at(i)) << i;
    std::filesystem::remove(path);
}

TEST(PackageDownload, RefusesAWrongChecksumOrSignature) {
    const std::string package = make_package(3000);
    struct Case {
        UpdateServer::Release release;
        std::string error;
        bool part_kept;
    };
    // A well-formed digest of 64 hexadecimal digits that does not belong to the package, so only
    // the comparison after the download can reject it.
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
        // The part file is named after the signed digest, not the real one. An empty sha256 in the
        // release means that the real digest was published.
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

// The signed digest becomes part of a file name, so one with "../" in it could lead out of the
// download directory. It is refused before the package is requested.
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
    // The first download succeeded and left no part file, so this one has to go to the server
    // again and meets the http redirect.
    auto refused = run(updater.download_update_package(offer));
    ASSERT_FALSE(refused);
    // The one request is from the https download; the refused redirect was never followed.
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
        // Breaks a second field, so the expected message shows which check runs first.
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
    // Puts the bytes straight into the cache without a download; the offer is needed for its
    // version and for the load below.
    ASSERT_TRUE(store_pending_update(package, offer.version));
    auto meta = read_pending_update_meta();
    ASSERT_TRUE(meta);
    EXPECT_TRUE(meta->downloaded_at.ends_with("+00:00"));
    // The signed "v2.6.0" and the offered "2.6.0" are one version.
    EXPECT_EQ(updater.load_pending_update(offer), package);

    UpdateOffer other = offer;
    other.version = "2.6.1";
    // An offer for another version is refused and also clears the whole cache directory, so the
    // stored 2.6.0 package is gone afterwards.
    EXPECT_FALSE(updater.load_pending_update(other));
    EXPECT_FALSE(std::filesystem::exists(*update_cache_dir()));
}

}  // namespace
}  // namespace norvane::updater

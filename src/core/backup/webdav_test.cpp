#include "src/core/backup/webdav.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <fmt/format.h>

#include "libs/codec/base64.hpp"
#include "libs/logging/capture.hpp"
#include "src/config/config.hpp"
#include "src/config/settings/settings_file.hpp"
#include "src/core/backup/local.hpp"
#include "src/core/backup/restore.hpp"
#include "src/core/backup/testing/backup_home.hpp"
#include "src/core/backup/testing/lighttpd.hpp"
#include "src/core/backup/testing/zip_reader.hpp"
#include "src/core/backup/upload.hpp"
#include "src/utils/files/files.hpp"
#include "src/utils/net/tests/test_pki.hpp"
#include "src/utils/net/tests/test_servers.hpp"
#include "src/utils/net/trust_roots.hpp"

namespace norvane::backup {
namespace {

using namespace testing;
using net::testing::Answer;
using net::testing::http_response;
using net::testing::SeenRequest;
using net::testing::TestServer;
using net::testing::TlsMode;

void use_webdav(std::optional<std::string> url, std::optional<std::string> user,
                std::optional<std::string> password) {
    run([&]() -> runtime::Task<void> {
        auto draft = co_await config::Config::pallow();
        draft.edit_draft([&](config::IPallow& doc) {
            doc.webdav_url = url;
            doc.webdav_username = user;
            doc.webdav_password = password;
        });
        draft.commit();
    }());
    reset_webdav_client();
}

std::vector<std::string> messages(const logging::RecordCapture& capture, std::string_view part) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
        if (r.message.find(part) != std::string::npos) out.push_back(r.message);
    return out;
}

std::string method_of(const SeenRequest& r) {
    return r.request_line.substr(0, r.request_line.find(' '));
}

class WebDavTest : public ::testing::Test {
protected:
    void SetUp() override {
        seed_home();
        set_restore_hooks({});
        WebDavBackupClient::global().set_limits(fast_limits());
    }
    void TearDown() override {
        WebDavBackupClient::global().set_limits({});
        use_webdav(std::nullopt, std::nullopt, std::nullopt);
    }
    static WebDavBackupClient::Limits fast_limits() {
        WebDavBackupClient::Limits limits;
        limits.retry_delay = std::chrono::milliseconds(5);
        return limits;
    }
};

constexpr std::string_view kListing = R"(<?xml version="1.0" encoding="utf-8"?>
<multistatus xmlns="DAV:">
 <response><href>/dav/norvane-backup/</href>
  <propstat><prop><resourcetype><collection/></resourcetype>
   <getlastmodified>Fri, 31 Jan 2025 13:05:09 GMT</getlastmodified></prop>
   <status>HTTP/1.1 200 OK</status></propstat></response>
 <response><href>/dav/norvane-backup/b.zip</href>
  <propstat><prop><resourcetype/><getlastmodified>Sat, 01 Feb 2025 08:00:00 +0200</getlastmodified></prop>
   <status>HTTP/1.1 200 OK</status></propstat>
  <propstat><prop><quota/></prop><status>HTTP/1.1 404 Not Found</status></propstat></response>
 <x:response xmlns:x="DAV:"><x:href>https://h/dav/norvane-backup/a.zip</x:href>
  <x:propstat><x:prop><x:resourcetype/><x:getlastmodified>Fri, 31 Jan 2025 13:05:09 GMT</x:getlastmodified></x:prop>
   <x:status>HTTP/1.1 200 OK</x:status></x:propstat></x:response>
 <response><href>/dav/norvane-backup/notes.txt</href>
  <propstat><prop><getlastmodified>Fri, 31 Jan 2025 13:05:09 GMT</getlastmodified></prop>
   <status>HTTP/1.1 200 OK</status></propstat></response>
</multistatus>)";

TEST(Multistatus, FilesInReplyOrderWithTheirOffsets) {
    auto files = parse_multistatus(kListing);
    ASSERT_TRUE(files) << files.error().render();
    ASSERT_EQ(files->size(), 3u);
    EXPECT_EQ((*files)[0].href, "/dav/norvane-backup/b.zip");
    EXPECT_EQ(webdav_time_text((*files)[0]), "2025-02-01T08:00:00+02:00");
    EXPECT_EQ((*files)[1].href, "https://h/dav/norvane-backup/a.zip");
    EXPECT_EQ(webdav_time_text((*files)[1]), "2025-01-31T13:05:09Z");
    EXPECT_EQ((*files)[2].href, "/dav/norvane-backup/notes.txt");
}

TEST(Multistatus, UndecodableRepliesFail) {
    const char* bad[] = {
        "<multistatus xmlns=\"DAV:\"><response>",
        "not xml at all",
        "<multistatus xmlns=\"DAV:\"><response><href>/x</href><propstat><prop/>"
        "<status>HTTP/1.1 404 Not Found</status></propstat></response></multistatus>",
        "<!DOCTYPE m [<!ENTITY a \"aaaa\">]><multistatus xmlns=\"DAV:\"/>",
        "<multistatus xmlns=\"DAV:\"><response><href>/x</href><propstat><prop><getlastmodified>yesterday"
        "</getlastmodified></prop><status>HTTP/1.1 200 OK</status></propstat></response></multistatus>",
        "<html><head><title>Login</title></head><body/></html>",
        "<multistatus/>",
    };
    for (const char* xml : bad) EXPECT_FALSE(parse_multistatus(xml)) << xml;
    // An empty listing is still a listing.
    auto empty = parse_multistatus("<D:multistatus xmlns:D=\"DAV:\"/>");
    ASSERT_TRUE(empty) << empty.error().render();
    EXPECT_TRUE(empty->empty());
}

// What a server sends (an error page, a listing's names and dates) reaches
// the failure text, and so the log, escaped: no forged line, no terminal or
// direction control, nothing dropped.
TEST(WebDavServerText, AServersTextReachesTheFailureEscaped) {
    const std::string forged =
        "x\x1b]0;T\a\x1b[2J\n[2026-12-19 00:00:00.000] INFO [Backup] FORGED\xc2\x9b\xe2\x80\xae\xff";
    const std::string shown =
        "x\\u{1b}]0;T\\u{7}\\u{1b}[2J\\n[2026-12-19 00:00:00.000] INFO [Backup] "
        "FORGED\\u{9b}\\u{202e}\\x{ff}";
    const std::string in_html = "<error><message>" + forged + "</message></error>";
    const std::string html_shown =
        "x\\u{1b}]0;T\\u{7}\\u{1b}[2J [2026-12-19 00:00:00.000] INFO [Backup] FORGED\\u{9b}\\u{202e}\\x{ff}";
    auto entry = [](const std::string& href, const std::string& date) {
        return "<multistatus xmlns=\"DAV:\"><response><href>" + href + "</href><propstat><prop>" + date +
               "</prop><status>HTTP/1.1 200 OK</status></propstat></response></multistatus>";
    };
    // The listing's XML carries no C0 controls but line ends and tabs.
    const std::string xml_forged = "x\n[2026-12-19 00:00:00.000] INFO FORGED\xc2\x9b\xe2\x80\xae\"";
    const std::string xml_shown = "x\\n[2026-12-19 00:00:00.000] INFO FORGED\\u{9b}\\u{202e}";
    struct Case {
        const char* name;
        std::string failure;
        std::string want;
    };
    const Case cases[] = {
        {"plain error body", dav_server_failure(500, forged).render(),
         "WebDAV server answered 500 Internal Server Error: " + shown},
        {"XML error document", dav_server_failure(403, in_html).render(),
         "WebDAV server answered 403 Forbidden: " + html_shown},
        {"listing entry without a date", parse_multistatus(entry(xml_forged, "")).error().render(),
         "invalid multistatus reply: " + xml_shown + "\" has no date"},
        {"listing entry with an unreadable date",
         parse_multistatus(entry("/b.zip", "<getlastmodified>" + xml_forged + "</getlastmodified>"))
             .error()
             .render(),
         "invalid multistatus reply: unreadable date \"" + xml_shown + "\\\"\" of /b.zip"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.failure, c.want) << c.name;
}

// The processor time this thread has used: what parsing costs, whatever
// else a loaded machine runs meanwhile.
std::chrono::nanoseconds thread_cpu_time() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A hostile server's listing costs time in proportion to its size at most:
// deep nesting and floods of elements are refused early, and a large listing
// of real entries is read in one pass.
TEST(Multistatus, LargeAndDeepListingsCostLinearTime) {
    constexpr std::size_t kCap = 16 * 1024 * 1024;
    auto repeat_to_cap = [](std::string_view head, std::string_view unit, std::string_view tail,
                            std::size_t cap = kCap) {
        std::string xml(head);
        while (xml.size() + unit.size() + tail.size() <= cap) xml += unit;
        return xml;
    };
    std::string deep = repeat_to_cap("<multistatus xmlns=\"DAV:\">", "<collection>", "");
    std::string many = repeat_to_cap("<multistatus xmlns=\"DAV:\"><response><href>/x</href>", "<a/>", "");
    many += "</response></multistatus>";
    std::string entry =
        "<response><href>/dav/norvane-backup/a.zip</href><propstat><prop><resourcetype/>"
        "<getlastmodified>Fri, 31 Jan 2025 13:05:09 GMT</getlastmodified></prop>"
        "<status>HTTP/1.1 200 OK</status></propstat></response>\n";
    // A quarter of the cap: some 18,000 files, decoded dates and all.
    std::string wide =
        repeat_to_cap("<multistatus xmlns=\"DAV:\">", entry, "</multistatus>", kCap / 4) + "</multistatus>";
    struct Case {
        const char* what;
        const std::string& xml;
        std::string error;  // empty: the listing decodes
    };
    const Case cases[] = {
        {"nested to the size cap", deep, "invalid multistatus reply: elements nested deeper than 64"},
        {"a flood of elements", many, "invalid multistatus reply: more than 1000000 elements"},
        {"a large listing of files", wide, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Well under a second of processor time on an idle machine (shared
        // cores slow it some); a cost that grew with the square of 16 MiB
        // would take hours.
        auto start = thread_cpu_time();
        auto files = parse_multistatus(c.xml);
        auto took = thread_cpu_time() - start;
        EXPECT_LT(took, std::chrono::seconds(3));
        if (c.error.empty()) {
            ASSERT_TRUE(files) << files.error().render();
            EXPECT_GT(files->size(), 15'000u);
        } else {
            ASSERT_FALSE(files);
            EXPECT_EQ(files.error().render(), c.error);
        }
    }
    // Below the caps, nesting costs nothing extra: 60 levels inside a file's
    // properties still decode.
    std::string nested = "<multistatus xmlns=\"DAV:\"><response><href>/b.zip</href><propstat><prop>";
    for (int i = 0; i < 54; ++i) nested += "<x>";
    for (int i = 0; i < 54; ++i) nested += "</x>";
    nested +=
        "<getlastmodified>Fri, 31 Jan 2025 13:05:09 GMT</getlastmodified></prop>"
        "<status>HTTP/1.1 200 OK</status></propstat></response></multistatus>";
    auto files = parse_multistatus(nested);
    ASSERT_TRUE(files) << files.error().render();
    EXPECT_EQ(files->size(), 1u);
}

TEST_F(WebDavTest, UploadListRestoreAndDeleteThroughLighttpd) {
    Lighttpd server("alice", "s3cret");
    use_webdav(server.origin() + "//", "alice", "s3cret");
    logging::RecordCapture capture;

    ASSERT_TRUE(run(create_backup_and_upload_webdav()));
    EXPECT_TRUE(leftovers().empty());
    auto files = run(WebDavBackupClient::global().list_backup_files());
    ASSERT_TRUE(files) << files.error().render();
    ASSERT_EQ(files->size(), 1u);
    std::string name = (*files)[0].href.substr((*files)[0].href.rfind('/') + 1);
    EXPECT_TRUE(name.starts_with("linux-backup-"));
    EXPECT_TRUE(webdav_time_text((*files)[0]).ends_with("Z"));
    EXPECT_EQ(read_zip(server.root() / "norvane-backup" / name).size(), 6u);
    EXPECT_EQ(messages(capture, "Successfully created backup directory").size(), 1u);
    EXPECT_EQ(messages(capture, "Backup directory already exists").size(), 1u);

    write_file(home() / "config.yaml", "changed: true\n");
    auto restored = run(restore_webdav_backup_archive(name));
    ASSERT_TRUE(restored) << restored.error().render();
    auto config = run(files::read_yaml_mapping(home() / "config.yaml", files::kMaxDocumentBytes));
    ASSERT_TRUE(config) << config.error().render();
    EXPECT_EQ(config->find("mixed-port")->get_uint(), 7897u);
    EXPECT_EQ(config->find("changed"), nullptr);
    EXPECT_TRUE(leftovers().empty());

    ASSERT_TRUE(run(WebDavBackupClient::global().delete_backup_file(name)));
    files = run(WebDavBackupClient::global().list_backup_files());
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->empty());

    auto missing = run(WebDavBackupClient::global().delete_backup_file("gone.zip"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().render().find("404"), std::string::npos);
}

TEST_F(WebDavTest, ARefusedDownloadWritesNothingAndLeavesTheHome) {
    Lighttpd server("alice", "s3cret");
    use_webdav(server.origin(), "alice", "s3cret");
    std::filesystem::create_directories(server.root() / "norvane-backup");
    write_file(server.root() / "norvane-backup" / "pallow.yaml", "language: xx\n");
    logging::RecordCapture capture;
    auto before = snapshot(home());

    auto missing = run(restore_webdav_backup_archive("absent.zip"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(messages(capture, "Failed to download WebDAV backup file absent.zip").size(), 1u);
    // The name is the server's listing's: its line carries it escaped.
    ASSERT_FALSE(run(restore_webdav_backup_archive("absent\n[Backup] forged\x1b[2J\xe2\x80\xae.zip")));
    auto forged = messages(capture, "Failed to download WebDAV backup file absent");
    ASSERT_EQ(forged.size(), 2u);
    EXPECT_TRUE(forged[1].starts_with(
        "[Backup] Failed to download WebDAV backup file absent\\n[Backup] forged\\u{1b}[2J\\u{202e}.zip: "))
        << forged[1];
    // A remote file named like a home file is only ever a download.
    auto not_zip = run(restore_webdav_backup_archive("pallow.yaml"));
    ASSERT_FALSE(not_zip);
    EXPECT_EQ(snapshot(home()), before);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(WebDavTest, SavedSettingsAreEncryptedOnDiskAndUsedByTheNextRequest) {
    Lighttpd server("alice", "");
    ASSERT_TRUE(run(save_webdav_config(server.origin() + "/", "alice", "")));
    std::string on_disk = read_file(home() / "pallow.yaml");
    EXPECT_EQ(on_disk.find(server.origin()), std::string::npos) << on_disk;
    auto doc = run(config::read_pallow_yaml(home() / "pallow.yaml"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->webdav_url, server.origin() + "/");
    EXPECT_EQ(doc->webdav_password, "");
    auto files = run(WebDavBackupClient::global().list_backup_files());
    ASSERT_TRUE(files) << files.error().render();
    EXPECT_TRUE(files->empty());
    EXPECT_TRUE(fs::is_directory(server.root() / "norvane-backup"));
}

TEST_F(WebDavTest, WrongPasswordAndMissingSettingsFail) {
    Lighttpd server("alice", "s3cret");
    use_webdav(server.origin(), "alice", "wrong");
    auto listed = run(WebDavBackupClient::global().list_backup_files());
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().message().starts_with("Failed to create backup directory: "))
        << listed.error().render();
    EXPECT_NE(listed.error().message().find("401"), std::string::npos);

    use_webdav(server.origin(), std::nullopt, "x");
    auto uploaded = run(create_backup_and_upload_webdav());
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(uploaded.error().message(), kWebDavConfigMissing);
    EXPECT_TRUE(leftovers().empty());
}

// A scripted server: MKCOL answers 201, then `put` decides each PUT.
struct ScriptedDav {
    explicit ScriptedDav(std::function<Answer(const SeenRequest&, int put_number)> put)
        : server(TlsMode::None, nullptr, [this, put](const SeenRequest& r) {
              if (method_of(r) == "MKCOL") return Answer{http_response(201, "Created", "")};
              if (method_of(r) == "PUT") return put(r, ++puts);
              return Answer{http_response(404, "Not Found", "")};
          }) {}
    std::atomic<int> puts{0};
    TestServer server;
};

TEST_F(WebDavTest, AFailedFirstUploadIsRetriedOnce) {
    ScriptedDav dav([](const SeenRequest&, int n) {
        return n == 1 ? Answer{http_response(503, "Service Unavailable", "busy")}
                      : Answer{http_response(201, "Created", "")};
    });
    use_webdav(dav.server.origin(), "", "");
    logging::RecordCapture capture;
    ASSERT_TRUE(run(create_backup_and_upload_webdav()));
    EXPECT_EQ(dav.puts.load(), 2);
    auto warnings = messages(capture, "Upload failed: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("503"), std::string::npos);
    EXPECT_NE(warnings[0].find(", retrying in 5ms"), std::string::npos) << warnings[0];
    for (const auto& r : dav.server.requests()) {
        // Empty credentials still send the colon.
        EXPECT_EQ(r.header("authorization"), "Basic " + codec::base64_encode(":"));
        EXPECT_EQ(r.header("user-agent"), "quorvel/2.5.10 (linux WebDAV-Client)");
        if (method_of(r) == "PUT") {
            EXPECT_EQ(r.header("content-type"), "application/octet-stream");
            EXPECT_EQ(r.body.substr(0, 2), "PK");
        }
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(WebDavTest, TwoFailedUploadsFailResetTheClientAndLeaveNoArchive) {
    ScriptedDav dav(
        [](const SeenRequest&, int) { return Answer{http_response(500, "Internal Server Error", "")}; });
    use_webdav(dav.server.origin(), "u", "p");
    logging::RecordCapture capture;
    auto uploaded = run(create_backup_and_upload_webdav());
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(dav.puts.load(), 2);
    EXPECT_EQ(messages(capture, "Failed to upload to WebDAV: ").size(), 1u);
    EXPECT_TRUE(leftovers().empty());
    // The reset makes the next client send the folder creation again.
    auto mkcols = [&] {
        int n = 0;
        for (const auto& r : dav.server.requests()) n += method_of(r) == "MKCOL";
        return n;
    };
    int before = mkcols();
    (void)run(WebDavBackupClient::global().client_for(DavOperation::Upload));
    EXPECT_EQ(mkcols(), before + 1);
}

TEST_F(WebDavTest, AnUploadThatHangsEndsAtItsDeadline) {
    ScriptedDav dav([](const SeenRequest&, int) { return Answer::silence(); });
    use_webdav(dav.server.origin(), "u", "p");
    auto limits = fast_limits();
    limits.upload = std::chrono::milliseconds(150);
    WebDavBackupClient::global().set_limits(limits);
    auto uploaded = run(create_backup_and_upload_webdav());
    ASSERT_FALSE(uploaded);
    // Either the whole-step limit or the request's own limit of the same length.
    EXPECT_TRUE(uploaded.error().render().find("deadline has elapsed") != std::string::npos ||
                uploaded.error().render().find("imeout") != std::string::npos)
        << uploaded.error().render();
    EXPECT_EQ(dav.puts.load(), 2);
}

TEST_F(WebDavTest, FolderCreationAnswersAreJudged) {
    struct Case {
        const char* name;
        std::string answer;
        bool ok;
        std::string message;
    };
    const Case cases[] = {
        {"created", http_response(201, "Created", ""), true, "Successfully created backup directory"},
        {"exists", http_response(405, "Method Not Allowed", ""), true, "Backup directory already exists"},
        {"exists in words", http_response(403, "Forbidden", "<error>Folder ALREADY EXISTS</error>"), true,
         "Backup directory already exists"},
        {"no parent", http_response(409, "Conflict", ""), false,
         "Failed to create backup directory: parent directory does not exist"},
        {"other", http_response(403, "Forbidden", "no"), false, "Failed to create backup directory: "},
    };
    for (const auto& c : cases) {
        TestServer server(TlsMode::None, nullptr, [&](const SeenRequest&) { return Answer{c.answer}; });
        use_webdav(server.origin(), "u", "p");
        logging::RecordCapture capture;
        auto client = run(WebDavBackupClient::global().client_for(DavOperation::List));
        EXPECT_EQ(client.has_value(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(messages(capture, c.message).size(), 1u) << c.name;
            // Cached: a second call of the same kind sends nothing; another kind asks again.
            (void)run(WebDavBackupClient::global().client_for(DavOperation::List));
            EXPECT_EQ(server.requests().size(), 1u) << c.name;
            (void)run(WebDavBackupClient::global().client_for(DavOperation::Delete));
            EXPECT_EQ(server.requests().size(), 2u) << c.name;
        } else {
            EXPECT_TRUE(client.error().message().starts_with(c.message))
                << c.name << ": " << client.error().message();
            (void)run(WebDavBackupClient::global().client_for(DavOperation::List));
            EXPECT_EQ(server.requests().size(), 2u) << c.name;
        }
    }
}

TEST_F(WebDavTest, CredentialsStayWithTheConfiguredOrigin) {
    TestServer other(TlsMode::None, nullptr, [](const SeenRequest& r) {
        if (method_of(r) == "MKCOL") return Answer{http_response(201, "Created", "")};
        return Answer{http_response(207, "Multi-Status", "<multistatus xmlns=\"DAV:\"/>")};
    });
    TestServer origin(TlsMode::None, nullptr, [&](const SeenRequest& r) {
        std::string target = r.request_line.substr(r.request_line.find(' ') + 1);
        target = target.substr(0, target.find(' '));
        return Answer{http_response(307, "Temporary Redirect", "", {"Location: " + other.origin() + target})};
    });
    use_webdav("http://user:inline@127.0.0.1:" + std::to_string(origin.port()), "alice", "pw");
    logging::RecordCapture capture;
    auto files = run(WebDavBackupClient::global().list_backup_files());
    ASSERT_TRUE(files) << files.error().render();
    ASSERT_FALSE(origin.requests().empty());
    for (const auto& r : origin.requests())
        EXPECT_EQ(r.header("authorization"), "Basic " + codec::base64_encode("alice:pw"));
    ASSERT_EQ(other.requests().size(), 2u);
    for (const auto& r : other.requests()) EXPECT_FALSE(r.has_header("authorization")) << r.request_line;
    auto propfind = other.requests()[1];
    EXPECT_EQ(method_of(propfind), "PROPFIND");
    EXPECT_EQ(propfind.header("depth"), "1");
    EXPECT_EQ(propfind.body.size(), 143u);
    // The address in the log lines carries no user information.
    for (const auto& r : capture.records())
        EXPECT_EQ(r.message.find("inline"), std::string::npos) << r.message;
    EXPECT_EQ(messages(capture, "is plain http").size(), 1u);
}

TEST_F(WebDavTest, ARedirectFromHttpsToHttpIsRefused) {
    net::testing::TestAuthority authority("backup test root");
    net::testing::TempDir dir;
    net::testing::write_bundle(dir.path() / "roots.pem", {authority.cert_pem()});
    net::set_platform_roots_file(dir.path() / "roots.pem");
    TestServer plain(TlsMode::None, nullptr,
                     [](const SeenRequest&) { return Answer{http_response(201, "Created", "")}; });
    auto cert = authority.issue_loopback();
    TestServer secure(TlsMode::Modern, &cert, [&](const SeenRequest&) {
        return Answer{
            http_response(301, "Moved Permanently", "", {"Location: " + plain.origin() + "/norvane-backup"})};
    });
    use_webdav(secure.origin(), "alice", "pw");
    auto client = run(WebDavBackupClient::global().client_for(DavOperation::Delete));
    net::set_platform_roots_file({});
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().render().find("redirect from https to http refused"), std::string::npos)
        << client.error().render();
    EXPECT_EQ(secure.requests().size(), 1u);
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(WebDavTest, FourRedirectsAreFollowedAndAFifthFails) {
    for (int hops : {4, 5}) {
        std::atomic<int> seen{0};
        TestServer server(TlsMode::None, nullptr, [&](const SeenRequest&) {
            int n = ++seen;
            if (n <= hops)
                return Answer{http_response(302, "Found", "", {"Location: /hop" + std::to_string(n)})};
            return Answer{http_response(201, "Created", "")};
        });
        use_webdav(server.origin(), "u", "p");
        auto client = run(WebDavBackupClient::global().client_for(DavOperation::Delete));
        if (hops == 4) {
            EXPECT_TRUE(client) << client.error().render();
            EXPECT_EQ(seen.load(), 5);
        } else {
            ASSERT_FALSE(client);
            EXPECT_NE(client.error().render().find("重定向次数过多"), std::string::npos)
                << client.error().render();
        }
    }
}

TEST_F(WebDavTest, AListingThatDoesNotDecodeOrAnswersBadlyFails) {
    struct Case {
        std::string reply;
        const char* message;
    };
    // Entities nested ten deep: expanded, a few hundred bytes would become gigabytes.
    std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE multistatus [\n<!ENTITY l0 \"lol\">\n";
    for (int i = 1; i <= 10; ++i)
        laughs += fmt::format("<!ENTITY l{} \"{}\">\n", i, [&] {
            std::string refs;
            for (int k = 0; k < 10; ++k) refs += fmt::format("&l{};", i - 1);
            return refs;
        }());
    laughs += "]>\n<multistatus xmlns=\"DAV:\"><response><href>&l10;</href></response></multistatus>";
    const Case cases[] = {
        {http_response(207, "Multi-Status", "<multistatus xmlns=\"DAV:\"><oops"),
         "invalid multistatus reply"},
        {http_response(404, "Not Found", ""), "expected 207"},
        {http_response(207, "Multi-Status", laughs),
         "invalid multistatus reply: document type declarations are not accepted"},
        // A login page answering 200 is not an empty listing.
        {http_response(200, "OK", "<html><body><form action=\"/login\">Sign in</form></body></html>"),
         "unexpected WebDAV listing"},
        {http_response(207, "Multi-Status", "<x:other xmlns:x=\"DAV:\"/>"), "unexpected WebDAV listing"},
        {http_response(207, "Multi-Status", "<multistatus xmlns=\"urn:other\"/>"),
         "unexpected WebDAV listing"},
    };
    for (const auto& c : cases) {
        TestServer server(TlsMode::None, nullptr, [&](const SeenRequest& r) {
            if (method_of(r) == "MKCOL") return Answer{http_response(405, "Method Not Allowed", "")};
            return Answer{c.reply};
        });
        use_webdav(server.origin(), "u", "p");
        auto files = run(WebDavBackupClient::global().list_backup_files());
        ASSERT_FALSE(files);
        EXPECT_NE(files.error().render().find(c.message), std::string::npos) << files.error().render();
    }
}

TEST_F(WebDavTest, AListingThatHangsEndsAtItsDeadline) {
    TestServer server(TlsMode::None, nullptr, [](const SeenRequest& r) {
        if (method_of(r) == "MKCOL") return Answer{http_response(405, "Method Not Allowed", "")};
        return Answer::silence();
    });
    use_webdav(server.origin(), "u", "p");
    auto limits = fast_limits();
    limits.list = std::chrono::milliseconds(150);
    WebDavBackupClient::global().set_limits(limits);
    auto files = run(WebDavBackupClient::global().list_backup_files());
    ASSERT_FALSE(files);
    // Either the whole-step limit or the request's own limit of the same length.
    EXPECT_TRUE(files.error().render().find("deadline has elapsed") != std::string::npos ||
                files.error().render().find("imeout") != std::string::npos)
        << files.error().render();
}

TEST_F(WebDavTest, ADownloadBeyondTheCapIsRefusedAndRemoved) {
    std::string big(4096, 'x');
    TestServer server(TlsMode::None, nullptr, [&](const SeenRequest& r) {
        if (method_of(r) == "MKCOL") return Answer{http_response(405, "Method Not Allowed", "")};
        return Answer{http_response(200, "OK", big)};
    });
    use_webdav(server.origin(), "u", "p");
    auto limits = fast_limits();
    limits.max_download_bytes = 1000;
    WebDavBackupClient::global().set_limits(limits);
    fs::path target = temp_root() / "download.zip";
    auto downloaded = run(WebDavBackupClient::global().download_backup_file("a.zip", target));
    ASSERT_FALSE(downloaded);
    EXPECT_NE(downloaded.error().render().find("1000 byte limit"), std::string::npos)
        << downloaded.error().render();
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace norvane::backup

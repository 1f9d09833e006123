#pragma once
// The one place that talks to the user's WebDAV server. The process-wide
// WebDavBackupClient reads the three WebDAV settings once and keeps one ready
// client per kind of operation (each kind has its own request time limit);
// building a client makes sure the backup folder exists on the server.
//
// Credentials go only to the origin of the configured address: a redirect to
// another origin is followed without them, and a redirect from https to http
// is refused. Addresses in log lines and failures carry no user information.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/utils/net/http_client.hpp"

namespace norvane::backup {

enum class DavOperation : std::uint8_t { Upload = 0, Download = 1, List = 2, Delete = 3 };

// 300 seconds for Upload and Download, 30 for List and Delete.
std::chrono::milliseconds dav_request_limit(DavOperation kind);

struct WebDavSettings {
    std::string url;  // without trailing "/"
    std::string username;
    std::string password;
};

// One file of the backup folder as the listing gives it.
struct WebDavFile {
    std::string href;
    // The moment in UTC and the offset it was written with.
    std::int64_t unix_seconds = 0;
    std::int32_t offset_minutes = 0;

    friend bool operator==(const WebDavFile&, const WebDavFile&) = default;
};
// "2025-01-31T13:05:09Z", or with the offset ("+02:00").
std::string webdav_time_text(const WebDavFile& file);

inline constexpr std::string_view kWebDavConfigMissing =
    "Unable to create web dav client, please make sure the webdav config is correct";
inline constexpr std::string_view kTooManyRedirects = "重定向次数过多";

// What the server answered to one request (after redirects).
struct DavReply {
    std::uint16_t status = 0;
    std::string body;  // unless a sink took it
};

// A ready client: cheap to copy.
class WebDavClient {
public:
    WebDavClient() = default;
    WebDavClient(net::HttpClientOptions options, std::string host, std::string username,
                 std::string password);

    // The address of `path` below the host: host, "/", path without leading "/".
    std::string address_of(std::string_view path) const;

    // Sends one request to `path`, following at most four redirects. A
    // transport failure fails; any status is a reply. A 2xx body goes to
    // `sink` when one is given.
    runtime::Task<Result<DavReply>> request(std::string method, std::string path,
                                            std::vector<std::string> headers,
                                            std::shared_ptr<const std::string> body,
                                            net::BodySink sink = {}) const;

    // The same, judged: a status outside 200-299 fails with the server's message.
    runtime::Task<Status> request_ok(std::string method, std::string path, std::vector<std::string> headers,
                                     std::shared_ptr<const std::string> body, net::BodySink sink = {}) const;

private:
    net::HttpClientOptions options_;
    std::string host_;
    std::string origin_;
    std::string authorization_;
};

// The failure of a reply outside 200-299: "<status>: <server's message>".
Failure dav_server_failure(std::uint16_t status, std::string_view body);
// The text of an XML error document's message, else the trimmed body.
std::string dav_server_message(std::string_view body);

// Reads a PROPFIND multistatus reply; folders are dropped.
Result<std::vector<WebDavFile>> parse_multistatus(std::string_view xml);

class WebDavBackupClient {
public:
    // The process-wide instance.
    static WebDavBackupClient& global();

    runtime::Task<Result<WebDavClient>> client_for(DavOperation kind);
    void reset();

    runtime::Task<Result<std::vector<WebDavFile>>> list_backup_files();
    runtime::Task<Status> delete_backup_file(std::string file_name);
    // Streams the file into `local_path` (created new, mode 0600), at most
    // `max_bytes`; a failure removes what was written.
    runtime::Task<Status> download_backup_file(std::string file_name, std::filesystem::path local_path);

    // Time limits of whole operations; tests shorten them.
    struct Limits {
        std::chrono::steady_clock::duration upload = std::chrono::seconds(300);
        std::chrono::steady_clock::duration download = std::chrono::seconds(300);
        std::chrono::steady_clock::duration list = std::chrono::seconds(30);
        std::chrono::steady_clock::duration remove = std::chrono::seconds(30);
        std::chrono::steady_clock::duration retry_delay = std::chrono::milliseconds(500);
        std::uint64_t max_download_bytes = std::uint64_t{1} << 30;
    };
    const Limits& limits() const { return limits_; }
    void set_limits(Limits limits) { limits_ = limits; }

private:
    runtime::Task<Status> ensure_backup_folder(const WebDavClient& client);

    using ClientMap = std::map<DavOperation, WebDavClient>;
    std::atomic<std::shared_ptr<const WebDavSettings>> settings_;
    std::atomic<std::shared_ptr<const ClientMap>> clients_{std::make_shared<const ClientMap>()};
    Limits limits_;
};

// Drops the cached settings and clients of the process-wide instance.
void reset_webdav_client();

// Stores the three WebDAV settings as given (the settings file keeps them
// encrypted) and, once saved, drops the cached clients.
runtime::Task<Status> save_webdav_config(std::string url, std::string username, std::string password);

// "deadline has elapsed": the failure of an operation that ran out of time.
inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";

}  // namespace norvane::backup

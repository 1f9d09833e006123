/*
 * Keeps backups in one folder of a WebDAV server: creates the folder, lists it, downloads and
 * deletes files, and hands out the clients that uploads use. Each operation asks client_for for a
 * client, cached per DavOperation once the settings are loaded and the folder is confirmed.
 * Requests go through WebDavClient::request, which follows redirects itself and decides at each
 * hop whether to send the password. Listings pass from a size-capped buffer through an Expat
 * reader into WebDavFile records. The cached settings and clients are shared state, so a change of
 * the configuration has to be followed by reset().
 */
#include "src/core/backup/webdav.hpp"

#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <ctime>
#include <limits>

#include "libs/codec/ascii.hpp"
#include "libs/codec/base64.hpp"
#include "libs/codec/outside_text.hpp"
#include "libs/codec/text.hpp"
#include "libs/logging/log.hpp"
#include "src/config/config.hpp"
#include "src/config/settings/settings_file.hpp"
#include "src/core/backup/archive.hpp"
#include "src/utils/files/files.hpp"
#include "src/utils/net/url.hpp"

namespace norvane::backup {

namespace {

constexpr std::string_view kUserAgent = "quorvel/2.5.10 (linux WebDAV-Client)";
// Redirect answers followed while the chain holds at most this many addresses.
constexpr std::size_t kMaxChainAddresses = 4;
// Error bodies and listings beyond these are cut or refused.
constexpr std::uint64_t kMaxKeptBody = 64 * 1024;
constexpr std::uint64_t kMaxListingBytes = 16 * 1024 * 1024;
// A listing is multistatus, response, propstat, prop, resourcetype,
// collection deep; a 16 MiB listing of backups holds well under a million
// elements.
constexpr std::size_t kMaxListingDepth = 64;
constexpr std::size_t kMaxListingElements = 1'000'000;

constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
    "            <D:propfind xmlns:D=\"DAV:\">\n"
    "                <D:allprop/>\n"
    "            </D:propfind>\n"
    "        ";

// Returns a view into the caller's buffer, so the result lives no longer than that. NUL bytes are
// stripped too, because strchr also matches the terminator of its list.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::strchr(" \t\r\n", s.front())) s.remove_prefix(1);
    while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.remove_suffix(1);
    return s;
}

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Puts one deadline over a whole task, redirects included, and turns an elapsed one into an
// ordinary failure, so callers have a single error path.
template <class T>
runtime::Task<Result<T>> within(runtime::Task<Result<T>> task, std::chrono::steady_clock::duration limit) {
    auto outcome = co_await runtime::with_timeout(std::move(task), limit);
    if (!outcome) co_return fail(std::string(kDeadlineElapsed));
    co_return std::move(*outcome);
}

runtime::Task<Status> within(runtime::Task<Status> task, std::chrono::steady_clock::duration limit) {
    auto outcome = co_await runtime::with_timeout(std::move(task), limit);
    if (!outcome) co_return fail(std::string(kDeadlineElapsed));
    co_return std::move(*outcome);
}

// ------------------------------------------------------------ multistatus

std::string_view local_name(const XML_Char* name) {
    std::string_view n(name);
    auto sep = n.rfind(' ');
    return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

// The namespace part of an expanded name ("DAV:" of "DAV: multistatus").
std::string_view name_space(const XML_Char* name) {
    std::string_view n(name);
    auto sep = n.rfind(' ');
    return sep == std::string_view::npos ? std::string_view() : n.substr(0, sep);
}

// Collects the entries while Expat reports the tags. Each propstat fills `current`; if its status
// is 2xx, the set becomes `good`, and the end of the response pairs `good` with the href. The
// status may come after the properties, which is why the decision waits for the closing propstat
// tag.
struct MultistatusReader {
    struct Props {
        bool collection = false;
        std::optional<std::string> last_modified;
    };
    // Open elements: their number, and how many of the two kinds whose
    // content matters are open; counted, so that each element costs the same
    // however deep it sits.
    std::size_t depth = 0;
    std::size_t open_propstat = 0;
    std::size_t open_resourcetype = 0;
    std::size_t elements = 0;
    // Expat may deliver one text in several pieces, so they are appended here and read only at the
    // closing tag.
    std::string text;
    bool in_response = false;
    std::string href;
    std::optional<Props> good;
    Props current;
    std::string propstat_status;
    std::vector<std::pair<std::string, Props>> entries;
    std::optional<std::string> error;
    XML_Parser parser = nullptr;
    bool root_seen = false;
    // The root is DAV's multistatus (a login page answering 200 is not a listing).
    bool root_is_multistatus = false;

    // False when the listing goes beyond what any backup folder needs.
    bool start(std::string_view name) {
        if (!root_seen) {
            root_seen = true;
            root_is_multistatus = name == "multistatus";
        }
        if (++depth > kMaxListingDepth) {
            error = fmt::format("elements nested deeper than {}", kMaxListingDepth);
            return false;
        }
        if (++elements > kMaxListingElements) {
            error = fmt::format("more than {} elements", kMaxListingElements);
            return false;
        }
        if (name == "propstat") ++open_propstat;
        if (name == "resourcetype") ++open_resourcetype;
        // Drops what stood before a child element, so a value holds only the text right before its
        // own closing tag.
        text.clear();
        if (name == "response") {
            in_response = true;
            href.clear();
            good.reset();
        } else if (name == "propstat") {
            current = Props{};
            propstat_status.clear();
        } else if (name == "collection" && open_resourcetype > 0) {
            // resourcetype must be open: a collection element elsewhere does not mark the entry as
            // a folder.
            current.collection = true;
        }
        return true;
    }

    void end(std::string_view name) {
        std::string value(trim(text));
        text.clear();
        // The counters go down before the in_response test, so they stay balanced for elements
        // outside a response too. The guards against zero matter because Expat may still report
        // the end of an empty root element after the start handler stopped the parse without
        // calling start().
        if (depth > 0) --depth;
        if (name == "propstat" && open_propstat > 0) --open_propstat;
        if (name == "resourcetype" && open_resourcetype > 0) --open_resourcetype;
        if (!in_response) return;
        // An href inside a propstat belongs to a property value, such as a lock's root, and must
        // not replace the address of the file.
        if (name == "href" && open_propstat == 0) {
            href = value;
        } else if (name == "status" && open_propstat > 0) {
            propstat_status = value;
        } else if (name == "getlastmodified") {
            current.last_modified = value;
        } else if (name == "propstat") {
            // "HTTP/1.1 200 OK": a success status keeps this set of properties.
            auto space = propstat_status.find(' ');
            // In "HTTP/1.1 200 OK" the first space is at index 8, so index 9 holds the '2';
            // "HTTP/1.1 404 Not Found" has a '4' there and its properties are dropped. An empty
            // status has no space and does not count as success.
            if (space != std::string::npos && propstat_status.size() > space + 1 &&
                propstat_status[space + 1] == '2') {
                // The first successful propstat wins; later ones of the same response are ignored.
                if (!good) good = current;
            }
        } else if (name == "response") {
            in_response = false;
            if (!good) {
                // Parsing goes on after this, but parse_multistatus then refuses the whole
                // listing.
                if (!error) error = "a response of the listing has no successful propstat";
                return;
            }
            entries.emplace_back(href, *good);
        }
    }
};

// "Thu, 17 Dec 2026 15:41:20 GMT" or with a numeric zone ("+0200").
std::optional<WebDavFile> read_http_date(std::string_view text) {
    std::string s(trim(text));
    std::tm tm{};
    const char* rest = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
    // The weekday is optional: without one the first pattern fails and the text is read again from
    // its start.
    if (!rest) rest = ::strptime(s.c_str(), "%d %b %Y %H:%M:%S", &tm);
    if (!rest) return std::nullopt;
    std::string_view zone = trim(rest);
    int offset = 0;
    if (zone == "GMT" || zone == "UT" || zone == "UTC" || zone == "Z") {
        offset = 0;
    } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
        for (char c : zone.substr(1))
            if (c < '0' || c > '9') return std::nullopt;
        int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
        int minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
        // "+0200" gives 120 and "-0530" gives -330.
        offset = (hours * 60 + minutes) * (zone[0] == '-' ? -1 : 1);
    } else {
        // A date without a zone, or with another zone name such as "EST", is refused rather than
        // read as UTC.
        return std::nullopt;
    }
    WebDavFile out;
    // timegm reads the fields as UTC, so the zone still has to be taken off: 15:41:20 with +0200
    // is 13:41:20 UTC, 7200 seconds less. The offset is kept so that webdav_time_text can show the
    // server's own clock time.
    out.unix_seconds = static_cast<std::int64_t>(::timegm(&tm)) - offset * 60;
    out.offset_minutes = offset;
    return out;
}

}  // namespace

std::chrono::milliseconds dav_request_limit(DavOperation kind) {
    using namespace std::chrono_literals;
    // Goes by the numeric value of DavOperation: 0 and 1 get 300 seconds, higher values 30, so
    // reordering the enumerators changes the limits.
    return static_cast<std::uint8_t>(kind) < 2 ? std::chrono::milliseconds(300s)
                                               : std::chrono::milliseconds(30s);
}

std::string webdav_time_text(const WebDavFile& file) {
    // Shifts the instant by its offset and then formats it as if it were UTC, which yields the
    // server's wall clock: 13:41:20 UTC with 120 minutes becomes 15:41:20 and ends in "+02:00".
    std::time_t local = static_cast<std::time_t>(file.unix_seconds + file.offset_minutes * 60);
    std::tm tm{};
    ::gmtime_r(&local, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    if (file.offset_minutes == 0) return std::string(stamp) + "Z";
    int off = file.offset_minutes < 0 ? -file.offset_minutes : file.offset_minutes;
    return fmt::format("{}{}{:02}:{:02}", stamp, file.offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
}

std::string dav_server_message(std::string_view body) {
    // An XML error document: its text content, tags dropped.
    std::string_view text = trim(body);
    if (text.starts_with("<")) {
        std::string plain;
        bool in_tag = false;
        for (char c : text) {
            if (c == '<') {
                in_tag = true;
                // A space in place of a tag keeps neighbouring texts apart: "one" and "two" in
                // adjacent elements read "one two", not "onetwo".
                if (!plain.empty() && plain.back() != ' ') plain.push_back(' ');
            } else if (c == '>') {
                in_tag = false;
            } else if (!in_tag) {
                plain.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
            }
        }
        std::string collapsed;
        for (char c : plain)
            if (!(c == ' ' && (collapsed.empty() || collapsed.back() == ' '))) collapsed.push_back(c);
        return std::string(trim(collapsed));
    }
    return std::string(text);
}

Failure dav_server_failure(std::uint16_t status, std::string_view body) {
    std::string message = dav_server_message(body);
    std::string text = fmt::format("WebDAV server answered {}", net::status_text(status));
    if (!message.empty()) text += ": " + codec::escape_outside_text(message);
    return Failure(std::move(text));
}

// Keeps the server's order and leaves out folders, such as the backup folder's own entry. A single
// file without a readable date fails the whole listing, so a partial list is not passed off as
// complete.
Result<std::vector<WebDavFile>> parse_multistatus(std::string_view xml) {
    MultistatusReader reader;
    // With a space as separator, Expat reports an element as "DAV: response" whatever prefix the
    // server chose; local_name and name_space split at the last space.
    XML_Parser parser = XML_ParserCreateNS(nullptr, ' ');
    if (!parser) return fail("invalid multistatus reply: out of memory");
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(
        parser,
        [](void* user, const XML_Char* name, const XML_Char**) {
            auto* reader = static_cast<MultistatusReader*>(user);
            if (!reader->root_seen && name_space(name) != "DAV:") {
                reader->root_seen = true;
                reader->error = "unexpected WebDAV listing";
                XML_StopParser(reader->parser, XML_FALSE);
                return;
            }
            if (!reader->start(local_name(name))) XML_StopParser(reader->parser, XML_FALSE);
        },
        [](void* user, const XML_Char* name) {
            static_cast<MultistatusReader*>(user)->end(local_name(name));
        });
    XML_SetCharacterDataHandler(parser, [](void* user, const XML_Char* s, int len) {
        static_cast<MultistatusReader*>(user)->text.append(s, static_cast<std::size_t>(len));
    });
    reader.parser = parser;
    // No document type: its entities could grow a small reply without end.
    // The parser stops at the declaration, before its internal subset is read.
    XML_SetStartDoctypeDeclHandler(parser,
                                   [](void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
                                       auto* reader = static_cast<MultistatusReader*>(user);
                                       reader->error = "document type declarations are not accepted";
                                       XML_StopParser(reader->parser, XML_FALSE);
                                   });
    // XML_Parse takes its length as an int, so a larger view must be refused before the cast.
    if (xml.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        XML_ParserFree(parser);
        return fail("invalid multistatus reply: too large");
    }
    // XML_TRUE marks this as the final piece, so a reply cut off midway is a parse error.
    bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
    std::string parse_error;
    if (!ok) {
        // The error code and line number live in the parser, so they must be read before it is
        // freed.
        parse_error = fmt::format("{} at line {}", XML_ErrorString(XML_GetErrorCode(parser)),
                                  XML_GetCurrentLineNumber(parser));
    }
    XML_ParserFree(parser);
    // The reader's error goes first: stopping the parse also makes `ok` false, and Expat would
    // then report only that parsing was aborted.
    if (reader.error && *reader.error == "unexpected WebDAV listing") return fail(*reader.error);
    if (reader.error) return fail("invalid multistatus reply: " + *reader.error);
    if (!ok) return fail("invalid multistatus reply: " + parse_error);
    if (!reader.root_is_multistatus) return fail("unexpected WebDAV listing");
    std::vector<WebDavFile> out;
    for (auto& [href, props] : reader.entries) {
        if (props.collection) continue;
        if (!props.last_modified)
            return fail(fmt::format("invalid multistatus reply: {} has no date", codec::outside(href)));
        auto file = read_http_date(*props.last_modified);
        if (!file) {
            return fail(fmt::format("invalid multistatus reply: unreadable date {} of {}",
                                    codec::quote_outside_text(*props.last_modified), codec::outside(href)));
        }
        file->href = href;
        out.push_back(std::move(*file));
    }
    return out;
}

// ---------------------------------------------------------------- client

WebDavClient::WebDavClient(net::HttpClientOptions options, std::string host, std::string username,
                           std::string password)
    : options_(std::move(options)), host_(std::move(host)) {
    // Uses the member, since the parameter has been moved from. An address without a valid origin
    // leaves origin_ empty, and request then sends no credentials at all.
    origin_ = net::url_origin(host_).value_or("");
    authorization_ = "Authorization: Basic " + codec::base64_encode(username + ":" + password);
}

// Exactly one slash joins the two parts: "dav//" and "/folder/" give "dav/folder/". A slash at the
// end of the path is kept, so the listing can address the folder with one.
std::string WebDavClient::address_of(std::string_view path) const {
    std::string_view host = host_;
    while (host.ends_with('/')) host.remove_suffix(1);
    while (path.starts_with('/')) path.remove_prefix(1);
    return fmt::format("{}/{}", host, path);
}

// Follows redirects by hand, so that credentials, scheme and number of hops are checked at each of
// them. An error status such as 404 is still a successful result here; judging it is left to the
// caller.
runtime::Task<Result<DavReply>> WebDavClient::request(std::string method, std::string path,
                                                      std::vector<std::string> headers,
                                                      std::shared_ptr<const std::string> body,
                                                      net::BodySink sink) const {
    std::string joined = address_of(path);
    if (auto parsed = net::parse_request_url(joined); !parsed)
        co_return std::unexpected(std::move(parsed.error()));
    // Credentials come from the settings, never from the address itself.
    std::string address = net::url_without_user_info(joined);
    std::vector<std::string> chain{address};
    for (;;) {
        auto client = co_await net::build_http_client(options_);
        if (!client) co_return std::unexpected(std::move(client.error()));
        net::HttpRequest req;
        req.method = method;
        req.url = address;
        req.headers = headers;
        // Decided anew for each hop: a redirect to another origin goes out without the password,
        // and one that leads back gets it again.
        if (net::url_origin(address) == origin_ && !origin_.empty()) req.headers.push_back(authorization_);
        req.body = body;
        auto reply = co_await client->send(std::move(req), sink, kMaxKeptBody);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        auto location = reply->headers.get("location");
        if (!is_redirect(reply->status) || !location)
            co_return DavReply{reply->status, std::move(reply->body)};
        // The chain starts with the first address, so four redirects are followed and the fifth is
        // refused: by then it holds five addresses.
        if (chain.size() > kMaxChainAddresses) co_return fail(std::string(kTooManyRedirects));
        // Location may be relative, so it is resolved against the address that sent it, not
        // against the first one.
        auto next = net::resolve_url_reference(address, *location);
        if (!next) co_return std::unexpected(std::move(next.error()));
        auto from = net::url_origin(address).value_or("");
        auto to = net::url_origin(*next).value_or("");
        if (from.starts_with("https:") && to.starts_with("http:"))
            co_return fail(
                fmt::format("redirect from https to http refused: {}", net::url_without_user_info(*next)));
        address = net::url_without_user_info(*next);
        chain.push_back(address);
        // 303 asks for the result by GET, so the method changes and the body is dropped. The other
        // codes repeat both: a PUT answered with 307 sends its bytes again from the shared body.
        if (reply->status == 303) {
            method = "GET";
            body = nullptr;
        }
    }
}

runtime::Task<Status> WebDavClient::request_ok(std::string method, std::string path,
                                               std::vector<std::string> headers,
                                               std::shared_ptr<const std::string> body,
                                               net::BodySink sink) const {
    auto reply = co_await request(std::move(method), std::move(path), std::move(headers), std::move(body),
                                  std::move(sink));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status < 200 || reply->status > 299)
        co_return fail(dav_server_failure(reply->status, reply->body));
    co_return Status{};
}

// ------------------------------------------------------ shared instance

WebDavBackupClient& WebDavBackupClient::global() {
    static WebDavBackupClient instance;
    return instance;
}

// Stores an empty map, not null, because client_for uses the loaded map without a check; null
// settings, by contrast, are the sign to read the configuration again. Clients already handed out
// are copies and keep the old settings.
void WebDavBackupClient::reset() {
    settings_.store(nullptr);
    clients_.store(std::make_shared<const ClientMap>());
}

void reset_webdav_client() {
    WebDavBackupClient::global().reset();
}

// The order matters: the save writes the committed document, and the reset comes after it so that
// the next client is built from the new address and password.
runtime::Task<Status> save_webdav_config(std::string url, std::string username, std::string password) {
    auto draft = co_await config::Config::pallow();
    config::IPallow patch;
    patch.webdav_url = std::move(url);
    patch.webdav_username = std::move(username);
    patch.webdav_password = std::move(password);
    draft.edit_draft([&](config::IPallow& doc) { config::merge_pallow_patch(doc, patch); });
    draft.commit();
    if (auto saved = co_await config::save_pallow_config(*draft.committed()); !saved) co_return saved;
    reset_webdav_client();
    co_return Status{};
}

// Returns a copy of the cached client for this kind, or builds one. Building reads the settings if
// none are cached and makes sure that the remote folder exists; a cache hit does neither.
runtime::Task<Result<WebDavClient>> WebDavBackupClient::client_for(DavOperation kind) {
    auto clients = clients_.load();
    if (auto it = clients->find(kind); it != clients->end()) co_return it->second;

    auto settings = settings_.load();
    if (!settings) {
        const config::Config* store = co_await config::global_config();
        auto doc = store->pallow_draft().committed();
        if (!doc->webdav_url || !doc->webdav_username || !doc->webdav_password)
            co_return fail(std::string(kWebDavConfigMissing));
        std::string url = *doc->webdav_url;
        while (url.ends_with('/')) url.pop_back();
        settings = std::make_shared<const WebDavSettings>(
            WebDavSettings{std::move(url), *doc->webdav_username, *doc->webdav_password});
        settings_.store(settings);
        if (auto origin = net::url_origin(settings->url); origin && origin->starts_with("http:")) {
            NV_LOG_WARN(Backup, "WebDAV address {} is plain http: the password travels unencrypted",
                        net::url_without_user_info(settings->url));
        }
    }

    net::HttpClientOptions options;
    options.user_agent = std::string(kUserAgent);
    // This timeout belongs to the HTTP client itself; within() or with_timeout adds a limit on the
    // operation as a whole.
    switch (kind) {
        case DavOperation::Upload:
            options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.upload);
            break;
        case DavOperation::Download:
            options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.download);
            break;
        case DavOperation::List:
            options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.list);
            break;
        case DavOperation::Delete:
            options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.remove);
            break;
    }
    WebDavClient client(std::move(options), settings->url, settings->username, settings->password);
    // Runs before the client is cached: if the folder cannot be ensured, the next call tries
    // again.
    if (auto ok = co_await ensure_backup_folder(client); !ok)
        co_return std::unexpected(std::move(ok.error()));

    // The map is shared and immutable, so an entry is added by copying it and swapping the
    // pointer. If another caller swapped first, the exchange fails and the loop copies the newer
    // map, keeping that entry; a weak exchange may also fail without cause, which costs one more
    // round.
    for (;;) {
        auto snapshot = clients_.load();
        auto next = std::make_shared<ClientMap>(*snapshot);
        next->insert_or_assign(kind, client);
        std::shared_ptr<const ClientMap> desired = std::move(next);
        if (clients_.compare_exchange_weak(snapshot, desired)) break;
    }
    co_return client;
}

// Sends MKCOL without looking first and lets the answer tell whether the folder exists. It uses
// request, not request_ok, because some error statuses count as good here.
runtime::Task<Status> WebDavBackupClient::ensure_backup_folder(const WebDavClient& client) {
    auto reply = co_await client.request("MKCOL", std::string(kBackupFolderName), {}, nullptr);
    if (reply && reply->status >= 200 && reply->status <= 299) {
        NV_LOG_INFO(Backup, "Successfully created backup directory");
        co_return Status{};
    }
    // 405 is WebDAV's answer to MKCOL on an address that already exists, so it counts as success.
    if (reply && reply->status == 405) {
        NV_LOG_INFO(Backup, "Backup directory already exists");
        co_return Status{};
    }
    if (reply && reply->status == 409) {
        NV_LOG_WARN(Backup, "Backup directory cannot be created because its parent folder does not exist");
        // The cached settings go too, so corrected ones take effect at the next attempt.
        reset();
        co_return fail("Failed to create backup directory: parent directory does not exist");
    }
    std::string description;
    if (reply) {
        std::string message = codec::ascii_lower(dav_server_message(reply->body));
        // Catches an existing folder reported with another status; the text is lowercased first,
        // so "Resource Already Exists" matches.
        if (message.find("already exist") != std::string::npos ||
            message.find("already taken") != std::string::npos) {
            NV_LOG_INFO(Backup, "Backup directory already exists");
            co_return Status{};
        }
        description = dav_server_failure(reply->status, reply->body).render();
    } else {
        description = reply.error().render();
    }
    NV_LOG_WARN(Backup, "Failed to create backup directory: {}", description);
    reset();
    co_return fail("Failed to create backup directory: " + description);
}

runtime::Task<Result<std::vector<WebDavFile>>> WebDavBackupClient::list_backup_files() {
    auto client = co_await client_for(DavOperation::List);
    if (!client) co_return std::unexpected(std::move(client.error()));
    // The client is a parameter and not a capture, since parameters live in the coroutine's frame
    // while captures stay in the lambda object.
    auto listing = [](WebDavClient c) -> runtime::Task<Result<std::vector<WebDavFile>>> {
        std::string body;
        net::BodySink sink = [&body](std::string_view piece) -> Status {
            // Tested before appending, so the buffer stays within the cap of 16,777,216 bytes:
            // with 16,777,000 held, a piece of 300 is refused.
            if (body.size() + piece.size() > kMaxListingBytes)
                return fail(fmt::format("response exceeded the {} byte limit", kMaxListingBytes));
            body.append(piece);
            return {};
        };
        // "Depth: 1" asks for the folder and its direct children; parse_multistatus drops the
        // folder by its collection mark.
        auto reply = co_await c.request("PROPFIND", std::string(kBackupFolderName) + "/",
                                        {"Depth: 1", "Content-Type: text/xml; charset=\"utf-8\""},
                                        std::make_shared<const std::string>(kPropfindBody), sink);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (reply->status < 200 || reply->status > 299)
            co_return fail(fmt::format("WebDAV listing answered {}, expected 207 Multi-Status",
                                       net::status_text(reply->status)));
        co_return parse_multistatus(body);
    };
    co_return co_await within(listing(std::move(*client)), limits_.list);
}

runtime::Task<Status> WebDavBackupClient::delete_backup_file(std::string file_name) {
    auto client = co_await client_for(DavOperation::Delete);
    if (!client) co_return std::unexpected(std::move(client.error()));
    // Only the file name is encoded; the slash before it has to stay a separator.
    std::string path =
        fmt::format("{}/{}", kBackupFolderName, codec::percent_encode(file_name, codec::kUrlUnreserved));
    co_return co_await within(client->request_ok("DELETE", std::move(path), {}, nullptr), limits_.remove);
}

runtime::Task<Status> WebDavBackupClient::download_backup_file(std::string file_name,
                                                               std::filesystem::path local_path) {
    auto client = co_await client_for(DavOperation::Download);
    if (!client) co_return std::unexpected(std::move(client.error()));
    std::string path =
        fmt::format("{}/{}", kBackupFolderName, codec::percent_encode(file_name, codec::kUrlUnreserved));
    std::uint64_t cap = limits_.max_download_bytes;
    auto fetch = [](WebDavClient c, std::string path, std::filesystem::path local_path,
                    std::uint64_t cap) -> runtime::Task<Status> {
        // Created only once a 2xx body starts: a refused download writes nothing.
        files::UniqueFd out;
        std::uint64_t written = 0;
        net::BodySink sink = [&](std::string_view piece) -> Status {
            // The first piece opens the file, later ones go to the same descriptor. O_TRUNC
            // replaces older content, and O_NOFOLLOW makes the open fail if the last path
            // component is a symbolic link.
            if (out.get() < 0) {
                int fd = ::open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                                kBackupFileMode);
                if (fd < 0) return fail(Failure::from_errno(errno));
                out = files::UniqueFd(fd);
            }
            // A total equal to the cap passes; the piece that would exceed it is refused before
            // any of it is written.
            if (written + piece.size() > cap)
                return fail(fmt::format("response exceeded the {} byte limit", cap));
            written += piece.size();
            return files::write_all(out.get(), piece);
        };
        auto ok = co_await c.request_ok("GET", std::move(path), {}, nullptr, sink);
        if (ok && out.get() < 0) {
            // An empty body: the file still has to exist.
            int fd = ::open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                            kBackupFileMode);
            if (fd < 0) co_return fail(Failure::from_errno(errno));
            out = files::UniqueFd(fd);
        }
        co_return ok;
    };
    auto ok = co_await within(fetch(std::move(*client), std::move(path), local_path, cap), limits_.download);
    // Clears away a partial file after a failure, an elapsed deadline included. The result is not
    // looked at, as there may be no file yet.
    if (!ok) ::unlink(local_path.c_str());
    co_return ok;
}

}  // namespace norvane::backup

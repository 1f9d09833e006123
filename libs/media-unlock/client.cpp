#include "libs/media-unlock/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <mutex>

#include "libs/codec/ascii.hpp"
#include "libs/codec/charset.hpp"
#include "libs/codec/mask.hpp"
#include "libs/curl/multi.hpp"
#include "libs/curl/status.hpp"

namespace norvane::media_unlock {

namespace {

// One request in flight: what curl's callbacks fill in.
struct Pending {
    CURLcode code = CURLE_OK;
    // curl writes its detailed message here during the transfer; it stays empty when curl has
    // nothing more specific than the code.
    std::array<char, CURL_ERROR_SIZE> error{};
    std::vector<std::pair<std::string, std::string>> headers;
    // Set by the blank line that ends a header block. It lets send keep an answer whose body broke
    // off later.
    bool head_complete = false;
    std::string body;
    bool over_cap = false;
};

}  // namespace

// The call's multi handle and its cookie store.
struct UnlockClient::Driver {
    std::shared_ptr<curl::Multi> multi;
    CURLSH* share = nullptr;
    // Indexed directly by curl_lock_data, hence one mutex for each value of that enum.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

    // The multi is closed before the share is freed, because libcurl refuses to clean up a share
    // that an easy handle still uses.
    ~Driver() {
        if (multi) multi->close();
        if (share) curl_share_cleanup(share);
    }
};

namespace {

using Driver = UnlockClient::Driver;

// The access mode is ignored: a plain mutex serves shared and exclusive requests alike, at the
// cost of readers waiting for each other.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Driver*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Driver*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
}

// Each new request of a redirect chain starts a fresh answer.
int on_prereq(void* user, char*, char*, int, int) {
    auto* p = static_cast<Pending*>(user);
    p->headers.clear();
    p->head_complete = false;
    p->body.clear();
    p->over_cap = false;
    return CURL_PREREQFUNC_OK;
}

// curl calls this once for each header line, which has no terminating zero. Returning anything but
// the full byte count would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* p = static_cast<Pending*>(user);
    std::string_view line(data, size * count);
    // A status line opens a new header block, so fields of an interim answer such as 100 Continue
    // do not mix with the final ones.
    if (line.starts_with("HTTP/")) {
        p->headers.clear();
        p->head_complete = false;
        return line.size();
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
        p->head_complete = true;
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // "Content-Type: text/html" is stored as "content-type" and "text/html". Repeated fields are
    // kept as separate entries.
    p->headers.emplace_back(codec::ascii_lower(line.substr(0, colon)), std::string(value));
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* p = static_cast<Pending*>(user);
    std::size_t n = size * count;
    // Tested before appending, so the buffer never passes the cap; a body of exactly kMaxBodyBytes
    // is still accepted.
    if (p->body.size() + n > kMaxBodyBytes) {
        p->over_cap = true;
        return 0;  // stops the transfer
    }
    p->body.append(data, n);
    return n;
}

// libcurl's description of a failure, with any address cut down to its host.
std::string failure_text(const Pending& p) {
    std::string detail(p.error.data());
    std::string text = detail.empty() ? curl_easy_strerror(p.code) : detail;
    return codec::mask_urls(text);
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Redirects that end the request rather than giving an answer.
bool is_chain_failure(CURLcode code) {
    // Both codes can arrive after a redirect's own headers were complete. Without this test send
    // would hand out that 3xx as the final answer.
    return code == CURLE_TOO_MANY_REDIRECTS || code == CURLE_UNSUPPORTED_PROTOCOL;
}

}  // namespace

std::optional<std::string> UnlockResponse::header(std::string_view lower_name) const {
    // The first match wins when a field is repeated. The stored names are lower-case, so a name
    // with capitals finds nothing.
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

std::optional<std::string> UnlockResponse::body_text() const {
    if (!raw_body) return std::nullopt;
    return codec::decode_body_text(*raw_body,
                                   codec::content_type_charset(header("content-type").value_or("")));
}

UnlockClient::UnlockClient(UnlockClientOptions options, std::shared_ptr<Driver> driver)
    : options_(std::move(options)),
      proxy_(fmt::format("http://127.0.0.1:{}", options_.proxy_port)),
      driver_(std::move(driver)) {}

UnlockClient::~UnlockClient() = default;

Result<std::shared_ptr<UnlockClient>> build_unlock_client(UnlockClientOptions options) {
    // 0 is also the option's default, so a caller who never set the port ends here.
    if (options.proxy_port == 0) return fail("创建代理失败: the mixed port is 0");
    auto driver = std::make_shared<Driver>();
    driver->multi = curl::Multi::create(runtime::global().executor());
    driver->share = curl_share_init();
    // If only one handle was made, returning drops the Driver, whose destructor releases that one.
    if (!driver->multi || !driver->share)
        return fail("创建HTTP客户端失败: libcurl could not make its handles");
    curl_share_setopt(driver->share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(driver->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    // The lock callbacks get this raw pointer back, so the Driver must stay at one address for as
    // long as the share exists.
    curl_share_setopt(driver->share, CURLSHOPT_USERDATA, driver.get());
    // Only cookies are shared through this handle.
    curl_share_setopt(driver->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    // Plain new is used because the constructor is private: this friend may call it,
    // std::make_shared could not.
    return std::shared_ptr<UnlockClient>(new UnlockClient(std::move(options), std::move(driver)));
}

runtime::Task<Result<UnlockResponse>> UnlockClient::get(std::string url) const {
    UnlockRequest request;
    request.url = std::move(url);
    co_return co_await send(std::move(request));
}

// The request, the header list and the Pending live in this coroutine's frame. curl holds raw
// pointers to the latter two, so they must last until perform has finished.
runtime::Task<Result<UnlockResponse>> UnlockClient::send(UnlockRequest request) const {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) co_return fail("libcurl could not make a request handle");
    auto pending = std::make_unique<Pending>();
    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& h : request.headers) {
        curl_slist* next = curl_slist_append(headers.get(), h.c_str());
        if (!next) co_return fail("libcurl could not hold a request header");
        (void)headers.release();
        // For a list that already had entries, next is the same head as before. Had the old
        // pointer not been released, reset would free the list it is about to own.
        headers.reset(next);
    }
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
    // No environment variable may send a request around the core.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    // The proxy's own answer to CONNECT is not the service's.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // This sets the lowest version accepted; newer TLS may still be negotiated.
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 60L);
    // Stops curl from using signals, which affect the whole process and do not suit a
    // multi-threaded program.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, driver_->share);
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory only
    // data() passes no length, which works because the view covers a whole string literal with its
    // terminating zero.
    curl_easy_setopt(e, CURLOPT_USERAGENT,
                     request.user_agent ? request.user_agent->c_str() : kDefaultUserAgent.data());
    if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    if (request.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    if (request.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        const std::string& body = request.body ? *request.body : std::string();
        // The size must be set before the copy below: curl then copies that many bytes, where it
        // would otherwise stop at the first zero byte.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else if (request.method != "GET") {
        // This changes only the method word; request.body is sent for POST alone.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, pending->error.data());
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, pending.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, pending.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, pending.get());

    auto outcome = co_await driver_->multi->perform(e);
    if (outcome.cancelled) co_return fail("the request was abandoned");
    pending->code = outcome.code;
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
    // A complete header block is enough. A 200 whose body exceeds the cap ends with a write error,
    // yet it is returned as status 200 without a body, while a time-out before the headers is a
    // failure.
    bool answered =
        outcome.code == CURLE_OK || (pending->head_complete && status > 0 && !is_chain_failure(outcome.code));
    if (!answered) co_return fail(failure_text(*pending));
    UnlockResponse response;
    response.status = static_cast<std::uint16_t>(status);
    // The effective address belongs to the easy handle, so it is copied before that handle is
    // freed.
    response.final_url = effective ? effective : request.url;
    response.headers = std::move(pending->headers);
    if (outcome.code == CURLE_OK && !pending->over_cap) response.raw_body = std::move(pending->body);
    co_return response;
}

std::string status_display(std::uint16_t status) {
    return fmt::format("{} {}", status, curl::reason_phrase(status).value_or("<unknown status code>"));
}

}  // namespace norvane::media_unlock

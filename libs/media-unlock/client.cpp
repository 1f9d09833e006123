#include "libs/media-unlock/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <map>
#include <mutex>
#include <unordered_map>

#include "libs/codec/ascii.hpp"
#include "libs/codec/charset.hpp"
#include "libs/codec/mask.hpp"

namespace norvane::media_unlock {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using DoneChannel = asio::experimental::concurrent_channel<void(error_code)>;

struct Watch {
    explicit Watch(const asio::any_io_executor& ex) : descriptor(ex) {}
    ~Watch() {
        // curl owns the socket: never let Asio close it.
        if (descriptor.is_open()) descriptor.release();
    }
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    bool removed = false;
};

// One request in flight: what curl's callbacks fill in.
struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : done(ex, 1) {}
    DoneChannel done;
    bool finished = false;
    CURLcode code = CURLE_OK;
    std::array<char, CURL_ERROR_SIZE> error{};
    std::vector<std::pair<std::string, std::string>> headers;
    bool head_complete = false;
    std::string body;
    bool over_cap = false;
};

std::once_flag g_curl_once;

}  // namespace

// The multi handle and everything its socket, timer and close callbacks
// touch. Every entry into curl happens with `mutex` held, so curl's own
// callbacks run under it too.
struct UnlockClient::Driver : std::enable_shared_from_this<Driver> {
    explicit Driver(const asio::any_io_executor& ex) : executor(ex), timer(ex) {}

    std::mutex mutex;
    asio::any_io_executor executor;
    asio::steady_timer timer;
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    bool closed = false;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
    std::map<CURL*, std::shared_ptr<Pending>> pending;

    void watch(curl_socket_t fd, int what) {
        auto& slot = watches[fd];
        if (!slot) {
            slot = std::make_shared<Watch>(executor);
            error_code ec;
            slot->descriptor.assign(fd, ec);
            if (ec) {
                watches.erase(fd);
                return;
            }
        }
        slot->wanted = what;
        arm(slot);
    }

    void forget(curl_socket_t fd) {
        auto it = watches.find(fd);
        if (it == watches.end()) return;
        it->second->removed = true;
        it->second->descriptor.release();  // also cancels its pending waits
        watches.erase(it);
    }

    void set_timer(long timeout_ms) {
        if (timeout_ms < 0) {
            timer.cancel();
            return;
        }
        timer.expires_after(std::chrono::milliseconds(timeout_ms));
        timer.async_wait([self = shared_from_this()](error_code ec) {
            if (ec) return;
            std::lock_guard lock(self->mutex);
            if (self->closed) return;
            self->act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    void act(curl_socket_t fd, int events) {
        int running = 0;
        curl_multi_socket_action(multi, fd, events, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = pending.find(msg->easy_handle);
            if (it == pending.end() || it->second->finished) continue;
            it->second->finished = true;
            it->second->code = msg->data.result;
            it->second->done.try_send(error_code{});
        }
    }

    void arm(const std::shared_ptr<Watch>& w) {
        if ((w->wanted & CURL_POLL_IN) && !w->reading) {
            w->reading = true;
            w->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_read,
                [self = shared_from_this(), w](error_code ec) { self->on_ready(w, CURL_CSELECT_IN, ec); });
        }
        if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
            w->writing = true;
            w->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_write,
                [self = shared_from_this(), w](error_code ec) { self->on_ready(w, CURL_CSELECT_OUT, ec); });
        }
    }

    void on_ready(const std::shared_ptr<Watch>& w, int event, error_code ec) {
        std::lock_guard lock(mutex);
        (event == CURL_CSELECT_IN ? w->reading : w->writing) = false;
        if (closed || w->removed || ec == asio::error::operation_aborted) return;
        auto fd = w->descriptor.native_handle();
        act(fd, ec ? CURL_CSELECT_ERR : event);
        if (!closed && !w->removed) arm(w);
    }

    // Stops watching and lets the handles go; the caller holds `mutex`.
    void shut() {
        if (closed) return;
        closed = true;
        timer.cancel();
        for (auto& [easy, p] : pending) {
            curl_multi_remove_handle(multi, easy);
            if (!p->finished) {
                p->finished = true;
                p->code = CURLE_ABORTED_BY_CALLBACK;
                p->done.try_send(error_code{});
            }
        }
        curl_multi_cleanup(multi);  // closes the cached connections
        multi = nullptr;
        for (auto& [fd, w] : watches) {
            w->removed = true;
            w->descriptor.release();
        }
        watches.clear();
        if (share) curl_share_cleanup(share);
        share = nullptr;
    }
};

namespace {

using Driver = UnlockClient::Driver;

int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* d = static_cast<Driver*>(user);
    if (what == CURL_POLL_REMOVE) {
        d->forget(fd);
    } else {
        d->watch(fd, what);
    }
    return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user) {
    static_cast<Driver*>(user)->set_timer(timeout_ms);
    return 0;
}

int on_close_socket(void* user, curl_socket_t fd) {
    // The descriptor leaves Asio's reactor before the number can be reused.
    static_cast<Driver*>(user)->forget(fd);
    return ::close(fd);
}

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

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* p = static_cast<Pending*>(user);
    std::string_view line(data, size * count);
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
    p->headers.emplace_back(codec::ascii_lower(line.substr(0, colon)), std::string(value));
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* p = static_cast<Pending*>(user);
    std::size_t n = size * count;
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
    return code == CURLE_TOO_MANY_REDIRECTS || code == CURLE_UNSUPPORTED_PROTOCOL;
}

}  // namespace

std::optional<std::string> UnlockResponse::header(std::string_view lower_name) const {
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

UnlockClient::~UnlockClient() {
    std::lock_guard lock(driver_->mutex);
    driver_->shut();
}

Result<std::shared_ptr<UnlockClient>> build_unlock_client(UnlockClientOptions options) {
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (options.proxy_port == 0) return fail("创建代理失败: the mixed port is 0");
    auto driver = std::make_shared<Driver>(runtime::global().executor());
    std::lock_guard lock(driver->mutex);
    driver->multi = curl_multi_init();
    driver->share = curl_share_init();
    if (!driver->multi || !driver->share) {
        if (driver->multi) curl_multi_cleanup(driver->multi);
        if (driver->share) curl_share_cleanup(driver->share);
        driver->multi = nullptr;
        driver->share = nullptr;
        driver->closed = true;
        return fail("创建HTTP客户端失败: libcurl could not make its handles");
    }
    curl_multi_setopt(driver->multi, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(driver->multi, CURLMOPT_SOCKETDATA, driver.get());
    curl_multi_setopt(driver->multi, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(driver->multi, CURLMOPT_TIMERDATA, driver.get());
    curl_share_setopt(driver->share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(driver->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(driver->share, CURLSHOPT_USERDATA, driver.get());
    curl_share_setopt(driver->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    return std::shared_ptr<UnlockClient>(new UnlockClient(std::move(options), std::move(driver)));
}

runtime::Task<Result<UnlockResponse>> UnlockClient::get(std::string url) const {
    UnlockRequest request;
    request.url = std::move(url);
    co_return co_await send(std::move(request));
}

runtime::Task<Result<UnlockResponse>> UnlockClient::send(UnlockRequest request) const {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) co_return fail("libcurl could not make a request handle");
    auto pending = std::make_shared<Pending>(co_await asio::this_coro::executor);
    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& h : request.headers) {
        curl_slist* next = curl_slist_append(headers.get(), h.c_str());
        if (!next) co_return fail("libcurl could not hold a request header");
        (void)headers.release();
        headers.reset(next);
    }
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
    // No environment variable may send a request around the core.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, driver_->share);
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory only
    curl_easy_setopt(e, CURLOPT_USERAGENT,
                     request.user_agent ? request.user_agent->c_str() : kDefaultUserAgent.data());
    if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    if (request.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    if (request.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        const std::string& body = request.body ? *request.body : std::string();
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else if (request.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, pending->error.data());
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, pending.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, pending.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, pending.get());
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, driver_.get());

    {
        std::lock_guard lock(driver_->mutex);
        if (driver_->closed) co_return fail("the client is closed");
        if (curl_multi_add_handle(driver_->multi, e) != CURLM_OK)
            co_return fail("libcurl refused the request");
        driver_->pending.emplace(e, pending);
    }

    // Completes when curl reports the transfer done, or with an error when
    // this task is cancelled (the check's time-out, for example).
    co_await pending->done.async_receive(asio::as_tuple(asio::use_awaitable));

    UnlockResponse response;
    {
        std::lock_guard lock(driver_->mutex);
        bool finished = pending->finished;
        if (!driver_->closed) curl_multi_remove_handle(driver_->multi, e);
        driver_->pending.erase(e);
        if (!finished) co_return fail("the request was abandoned");
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        char* effective = nullptr;
        curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
        bool answered = pending->code == CURLE_OK ||
                        (pending->head_complete && status > 0 && !is_chain_failure(pending->code));
        if (!answered) co_return fail(failure_text(*pending));
        response.status = static_cast<std::uint16_t>(status);
        response.final_url = effective ? effective : request.url;
        response.headers = std::move(pending->headers);
        if (pending->code == CURLE_OK && !pending->over_cap) response.raw_body = std::move(pending->body);
        easy.reset();
    }
    co_return response;
}

std::string status_display(std::uint16_t status) {
    static const std::map<std::uint16_t, std::string_view> kPhrases = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    auto it = kPhrases.find(status);
    return fmt::format("{} {}", status,
                       it == kPhrases.end() ? std::string_view("<unknown status code>") : it->second);
}

}  // namespace norvane::media_unlock

#include "tests/support/stub-core/api.hpp"

#include "tests/support/stub-core/core.hpp"
#include "tests/support/stub-core/delay.hpp"
#include "tests/support/stub-core/journal.hpp"
#include "tests/support/stub-core/util.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <set>

namespace norvane::stub_core {

namespace asio = boost::asio;
using Query = std::vector<std::pair<std::string, std::string>>;

// Without a '?' find gives npos, and substr then keeps the whole target.
std::string_view ApiRequest::path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

// Only the first '?' separates, so later ones belong to the query. "/logs?" and "/logs" both give
// an empty view.
std::string_view ApiRequest::query() const {
    std::string_view t = target;
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

// Returns the first match, so later lines with the same name are not seen. The pointer leads into
// this request's headers and is null when the name is absent.
const std::string* ApiRequest::header(std::string_view name) const {
    std::string want = to_lower(name);
    for (const auto& [k, v] : headers)
        if (to_lower(k) == want) return &v;
    return nullptr;
}

// The header's name matches in any case, its value only as lowercase "websocket".
bool ApiRequest::wants_websocket() const {
    const std::string* up = header("Upgrade");
    return up && *up == "websocket";
}

namespace {

ApiReply json_reply(int status, const ojson& value) {
    return ApiReply{status, "application/json", core_json(value) + "\n", {}, false};
}
ApiReply error_reply(int status, const std::string& message) {
    return json_reply(status, ojson{{"message", message}});
}
ApiReply no_content() {
    return ApiReply{204, "", "", {}, false};
}
ApiReply page_not_found() {
    return ApiReply{404, "text/plain; charset=utf-8", "404 page not found\n", {}, false};
}
ApiReply method_not_allowed() {
    return ApiReply{405, "", "", {}, false};
}
ApiReply resource_not_found() {
    return error_reply(404, "Resource not found");
}
ApiReply body_invalid() {
    return error_reply(400, "Body invalid");
}

// Path segments, each percent-decoded; a trailing slash counts for nothing.
std::vector<std::string> segments_of(std::string_view path) {
    std::vector<std::string> out;
    // One slash is dropped at each end, so "/" gives no segments, while a doubled slash inside the
    // path gives an empty one.
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.empty()) return out;
    while (true) {
        auto slash = path.find('/');
        // Decoding after the split keeps an encoded slash inside its segment:
        // "/proxies/a%2Fb/delay" gives "proxies", "a/b" and "delay".
        out.push_back(percent_decode(path.substr(0, slash)));
        if (slash == std::string_view::npos) break;
        path = path.substr(slash + 1);
    }
    return out;
}

// The request body as a JSON object, keys compared case-insensitively;
// nothing when it is empty or not an object.
std::optional<ojson> body_object(const std::string& body) {
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // turns into nothing.
    auto doc = ojson::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

// The key must be passed in lowercase, because only the object's keys are lowered. The first match
// wins, and a JSON null is returned as a pointer to null, not as nullptr, so callers test for
// both.
const ojson* field(const ojson& obj, std::string_view key) {
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (to_lower(it.key()) == key) return &*it;
    return nullptr;
}

template <class Int>
std::optional<Int> parse_integer(const std::string* text) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view s = *text;
    // from_chars accepts a minus sign but no plus, so a leading plus is removed by hand.
    if (s.starts_with('+')) s.remove_prefix(1);
    Int v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be a number that fits Int: "12ms" fails for every type, "40000" for 16
    // bits but not for 32.
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Runs the tasks side by side and waits for all of them.
template <class T>
asio::awaitable<std::vector<T>> gather(std::vector<asio::awaitable<T>> tasks) {
    auto ex = co_await asio::this_coro::executor;
    // Shared by the waiting coroutine and every completion handler. The counter is a plain
    // integer, so the executor must not run the handlers in parallel.
    struct State {
        explicit State(asio::any_io_executor e, std::size_t n) : out(n), left(n), done(e) {}
        std::vector<T> out;
        std::size_t left;
        asio::steady_timer done;
    };
    auto state = std::make_shared<State>(ex, tasks.size());
    // The timer serves as an event: it never expires by itself, and the last task to finish
    // cancels it to wake the waiter.
    state->done.expires_at(asio::steady_timer::time_point::max());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        // Each result goes to the index of its task, so the output keeps the input's order
        // whatever finishes first. A task that throws leaves a default-constructed T there and
        // still counts as done.
        asio::co_spawn(ex, std::move(tasks[i]), [state, i](std::exception_ptr e, T v) {
            if (!e) state->out[i] = std::move(v);
            if (--state->left == 0) state->done.cancel();
        });
    }
    // The counter decides, not the wake-up. With no tasks, or when all have finished already, no
    // wait is started; a cancel that came before the wait would otherwise be lost and the
    // coroutine would hang.
    while (state->left > 0) {
        boost::system::error_code ec;
        co_await state->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::move(state->out);
}

// Inserting in byte order of the names makes the reply's key order independent of the input order.
// A repeated name ends up as one key, holding the value written last.
ojson sorted_object(std::vector<std::pair<std::string, ojson>> entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ojson out = ojson::object();
    for (auto& [k, v] : entries) out[k] = std::move(v);
    return out;
}

// No credentials are needed when the secret is empty or the listener is anything but "tcp".
bool authorised(const ApiRequest& req, const std::string& secret, const Query& query) {
    if (secret.empty() || req.listener != "tcp") return true;
    if (req.wants_websocket()) {
        // A non-empty token decides alone for a WebSocket: a wrong one is refused even if the
        // Authorization header is right. An empty or missing token falls back to the header.
        if (const std::string* token = query_value(query, "token"); token && !token->empty())
            return *token == secret;
    }
    const std::string* auth = req.header("Authorization");
    if (!auth) return false;
    auto sp = auth->find(' ');
    if (sp == std::string::npos) return false;
    // Splits at the first space, so a secret may contain spaces itself. The scheme must be spelled
    // exactly "Bearer".
    return auth->substr(0, sp) == "Bearer" && auth->substr(sp + 1) == secret;
}

}  // namespace

asio::awaitable<ApiOutcome> Api::handle(const ApiRequest& req) {
    {
        ojson headers = ojson::object();
        for (const auto& [k, v] : req.headers) {
            std::string key = to_lower(k);
            // Repeated headers are joined under one lowercase key: two lines "a" and "b" are
            // journaled as "a, b".
            if (headers.contains(key))
                headers[key] = headers[key].get<std::string>() + ", " + v;
            else
                headers[key] = v;
        }
        // Written before any decision is made, so preflights, refused requests and unknown paths
        // are journaled too.
        journal_append(ojson{{"event", "request"},
                             {"listener", req.listener},
                             {"method", req.method},
                             {"path", std::string(req.path())},
                             {"query", std::string(req.query())},
                             {"headers", headers},
                             {"body", req.body}});
    }

    // CORS wraps everything and answers preflights itself.
    Headers cors;
    // This refers to the live configuration, which route may change. It is read only before route
    // runs, so a request that alters the configuration is still answered under the old CORS
    // settings.
    const CorsSettings& cs = core_.config().cors;
    if (const std::string* origin = req.header("Origin")) {
        bool any = std::find(cs.origins.begin(), cs.origins.end(), "*") != cs.origins.end();
        bool listed = std::find(cs.origins.begin(), cs.origins.end(), *origin) != cs.origins.end();
        if (any)
            cors.emplace_back("Access-Control-Allow-Origin", "*");
        else if (listed)
            cors.emplace_back("Access-Control-Allow-Origin", *origin);
        const std::string* want_method = req.header("Access-Control-Request-Method");
        // A preflight ends here, ahead of route and its authorisation, because browsers send
        // preflights without credentials. OPTIONS without the request-method header is routed like
        // any other request.
        if (req.method == "OPTIONS" && want_method) {
            ApiReply pre{200, "", "", {}, false};
            pre.headers.emplace_back("Vary",
                                     "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
            // An origin that is not allowed still gets status 200, but with Vary alone; the
            // missing allow headers are what make the browser refuse.
            if (any || listed) {
                // The assignment replaces the Vary header set above, so it is appended again after
                // the origin header.
                pre.headers = cors;
                pre.headers.emplace_back(
                    "Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
                static const std::set<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
                std::string m = *want_method;
                for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                // An unsupported method does not fail the preflight; its allow header is merely
                // left out.
                if (methods.contains(m)) pre.headers.emplace_back("Access-Control-Allow-Methods", m);
                if (const std::string* h = req.header("Access-Control-Request-Headers"))
                    pre.headers.emplace_back("Access-Control-Allow-Headers", *h);
                pre.headers.emplace_back("Access-Control-Max-Age", "300");
                const std::string* pn = req.header("Access-Control-Request-Private-Network");
                if (pn && *pn == "true" && cs.private_network)
                    pre.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
            }
            co_return pre;
        }
        // Vary is needed only where the reply depends on the origin; with "*" it is the same for
        // all of them.
        if (!any && listed) cors.emplace_back("Vary", "Origin");
    }

    // The CORS headers are passed along because a stream has to carry them in its StreamStart.
    // Finished replies get theirs below instead, so route must not add them to an ApiReply.
    auto outcome = co_await route(req, cors);
    if (auto* reply = std::get_if<ApiReply>(&outcome)) {
        for (const auto& h : cors) reply->headers.push_back(h);
        const Behaviour& b = core_.behaviour();
        // The delay comes after route has done its work, so a change is in force before its reply
        // is released. Streams and preflights are not delayed.
        if (b.reply_delay_ms > 0) {
            std::string_view p = req.path();
            // An empty list delays every path. Entries are plain prefixes of the undecoded path:
            // "/proxies" also covers "/proxies/x/delay".
            bool hit = b.reply_delay_paths.empty() ||
                       std::any_of(b.reply_delay_paths.begin(), b.reply_delay_paths.end(),
                                   [&](const std::string& prefix) { return p.starts_with(prefix); });
            if (hit) {
                asio::steady_timer t(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(b.reply_delay_ms));
                co_await t.async_wait(asio::use_awaitable);
            }
        }
    }
    co_return outcome;
}

namespace {

// The checked inputs of one delay test, with the time-out in milliseconds. Callers copy it to vary
// the URL.
struct DelayCall {
    std::string url;
    int timeout_ms;
    ExpectedStatus expected;
};

}  // namespace

asio::awaitable<ApiOutcome> Api::route(const ApiRequest& req, Headers cors) {
    const auto segs = segments_of(req.path());
    const Query query = parse_query(req.query());
    const std::string& m = req.method;
    const std::size_t n = segs.size();
    // Reading past the end gives an empty string, so routes can compare a segment without checking
    // the count first. The string is static because a reference to it is returned.
    auto seg = [&](std::size_t i) -> const std::string& {
        static const std::string none;
        return i < n ? segs[i] : none;
    };

    // Routes registered directly and prefixes mounted below the
    // authentication; anything else is a plain 404 without it.
    static const std::set<std::string> mounted = {"configs", "proxies", "group",   "rules",  "connections",
                                                  "cache",   "dns",     "restart", "upgrade"};
    static const std::set<std::string> direct = {"version", "logs", "traffic", "memory"};
    // Direct names are known only without further segments: "/version/x" is a 404 even without
    // credentials, while "/rules/x" must pass authorisation first and gets its 404 in the rules
    // branch.
    bool known = n == 0 || mounted.contains(seg(0)) || (n == 1 && direct.contains(seg(0))) ||
                 (seg(0) == "providers" && (seg(1) == "proxies" || seg(1) == "rules"));
    if (!known) co_return page_not_found();
    if (!authorised(req, core_.config().secret, query)) co_return error_reply(401, "Unauthorized");

    const Behaviour& beh = core_.behaviour();
    std::string decoded_path = percent_decode(req.path());
    // Scripted replies override the real routes but come after the two checks above, so they can
    // neither serve an unknown path nor skip authorisation. The first match wins, and the whole
    // decoded path must be equal, trailing slash included.
    for (const auto& canned : beh.replies) {
        if ((canned.method == "*" || canned.method == m) && canned.path == decoded_path) {
            ApiReply r{canned.status, canned.content_type, canned.body, {}, false};
            if (canned.status == 204) r.content_type.clear();
            co_return r;
        }
    }

    auto only = [&](std::initializer_list<const char*> methods) {
        return std::any_of(methods.begin(), methods.end(), [&](const char* x) { return m == x; });
    };

    // One delay test through `name`, recorded in its history.
    auto test_through = [this](std::string name, DelayCall call) -> asio::awaitable<ProbeResult> {
        NodeBehaviour nb;
        bool refuse = false;
        // The front of the chain is taken as the node that carries the traffic. If that is a
        // builtin other than Direct, the probe is told to refuse.
        auto chain = core_.chain_of(name);
        const std::string& leaf = chain.front();
        if (const Proxy* p = core_.config().find(leaf); p && p->kind == ProxyKind::builtin)
            refuse = p->type != "Direct";
        const auto& nodes = core_.behaviour().nodes;
        for (const auto& hop : chain) {
            if (auto it = nodes.find(hop); it != nodes.end()) {
                // Delays add up along the chain and one failing hop fails it all: hops of 20 and
                // 30 ms give 50 ms.
                nb.delay_ms += it->second.delay_ms;
                nb.fail = nb.fail || it->second.fail;
            }
        }
        ProbeResult r = co_await probe_url(call.url, std::chrono::milliseconds(call.timeout_ms), nb, refuse);
        bool ok = r.kind == ProbeResult::Kind::ok;
        // A failed probe is recorded as 0 and false. An answer with an unexpected status keeps its
        // measured delay but is also recorded as false.
        core_.record_delay(name, call.url, ok ? r.delay_ms : 0, ok && call.expected.matches(r.status));
        co_return r;
    };

    auto read_delay_call = [&](bool wide_timeout) -> std::optional<DelayCall> {
        const std::string* t = query_value(query, "timeout");
        std::optional<int> timeout;
        // Group tests read the time-out as 32 bits, single tests as 16, so "40000" is valid for a
        // group and "Body invalid" for one proxy. A missing time-out is refused in both cases.
        if (wide_timeout) {
            timeout = parse_integer<std::int32_t>(t);
        } else if (auto v = parse_integer<std::int16_t>(t)) {
            timeout = *v;
        }
        if (!timeout) return std::nullopt;
        const std::string* e = query_value(query, "expected");
        auto expected = parse_expected_status(e ? *e : "");
        if (!expected) return std::nullopt;
        // A missing URL is not refused here; it goes on as an empty string.
        const std::string* url = query_value(query, "url");
        return DelayCall{url ? *url : "", *timeout, *expected};
    };

    auto single_delay = [&](std::string name) -> asio::awaitable<ApiReply> {
        auto call = read_delay_call(false);
        if (!call) co_return body_invalid();
        ProbeResult r = co_await test_through(name, *call);
        if (r.kind == ProbeResult::Kind::timeout) co_return error_reply(504, "Timeout");
        // A measured delay of 0 counts as a failure, since 0 is also what the history holds for
        // failed tests. An unexpected status does not: the delay is still returned.
        if (r.kind == ProbeResult::Kind::error || r.delay_ms == 0)
            co_return error_reply(503, "An error occurred in the delay test");
        co_return json_reply(200, ojson{{"delay", r.delay_ms}});
    };

    // --- the routes ---
    if (n == 0) {
        if (m != "GET") co_return method_not_allowed();
        co_return json_reply(200, ojson{{"hello", "mihomo"}});
    }
    const std::string& top = seg(0);

    if (top == "version") {
        if (m != "GET") co_return method_not_allowed();
        co_return json_reply(200, ojson{{"meta", true}, {"version", core_.version()}});
    }

    if (top == "logs" || top == "traffic" || top == "memory") {
        if (m != "GET") co_return method_not_allowed();
        // Nothing is streamed here; the caller gets the kind, the options and the headers and runs
        // the stream.
        StreamStart s;
        s.websocket = req.wants_websocket();
        s.headers = cors;
        if (top == "logs") {
            s.kind = StreamKind::logs;
            // A missing or empty level keeps StreamStart's default, while an unknown one is
            // refused.
            if (const std::string* level = query_value(query, "level"); level && !level->empty()) {
                auto parsed = parse_log_level(*level);
                if (!parsed) co_return body_invalid();
                s.level = *parsed;
            }
            const std::string* format = query_value(query, "format");
            s.structured = format && *format == "structured";
        } else {
            s.kind = top == "traffic" ? StreamKind::traffic : StreamKind::memory;
        }
        co_return s;
    }

    if (top == "configs") {
        if (n == 2 && seg(1) == "geo") {
            if (m != "POST") co_return method_not_allowed();
            if (beh.geo_error) co_return error_reply(500, *beh.geo_error);
            co_return no_content();
        }
        if (n != 1) co_return page_not_found();
        if (m == "GET") co_return json_reply(200, core_.config().general);
        if (m == "PATCH") {
            auto body = body_object(req.body);
            if (!body) co_return body_invalid();
            // The patch works on a copy, so a bad key halfway through the body leaves the running
            // configuration as it was.
            ojson general = core_.config().general;
            for (auto it = body->begin(); it != body->end(); ++it) {
                // Null means "leave unchanged", so it is skipped before patch_general could see
                // it.
                if (it->is_null()) continue;
                if (!patch_general(general, to_lower(it.key()), *it)) co_return body_invalid();
            }
            // Must be worked out before the assignment below, after which old and new would be
            // equal. Sending mixed-port with its present value therefore does not count as a
            // change.
            bool ports = false;
            for (const char* key : {"port", "socks-port", "redir-port", "tproxy-port", "mixed-port",
                                    "allow-lan", "bind-address"})
                ports = ports || general[key] != core_.config().general[key];
            core_.config().general = general;
            // The result is dereferenced unchecked, so the general settings must always hold a
            // level that parse_log_level knows.
            CoreLog::instance().set_level(*parse_log_level(general["log-level"].get<std::string>()));
            // The hook runs after the new settings are stored, so it can read them from the
            // configuration.
            if (ports && hooks_.ports_changed) hooks_.ports_changed();
            co_return no_content();
        }
        if (m == "PUT") {
            const std::string* force_text = query_value(query, "force");
            bool force = force_text && *force_text == "true";
            auto body = body_object(req.body);
            if (!body) co_return body_invalid();
            const ojson* path = field(*body, "path");
            const ojson* payload = field(*body, "payload");
            if ((path && !path->is_string() && !path->is_null()) ||
                (payload && !payload->is_string() && !payload->is_null()))
                co_return body_invalid();
            std::string path_text = path && path->is_string() ? path->get<std::string>() : "";
            std::string payload_text = payload && payload->is_string() ? payload->get<std::string>() : "";
            std::optional<std::string> failure;
            // A non-empty payload wins over any path. An empty payload counts as none, and with no
            // path either the current configuration file is loaded again.
            if (!payload_text.empty()) {
                failure = hooks_.reload(payload_text, "", force);
            } else {
                if (path_text.empty())
                    path_text = core_.config_path();
                else if (!path_text.starts_with('/'))
                    co_return error_reply(400, "path is not a absolute path");
                failure = hooks_.reload(std::nullopt, path_text, force);
            }
            if (failure) co_return error_reply(400, *failure);
            co_return no_content();
        }
        co_return method_not_allowed();
    }

    if (top == "proxies") {
        if (n == 1) {
            if (m != "GET") co_return method_not_allowed();
            co_return json_reply(200, core_.proxies_reply());
        }
        if (n > 3 || (n == 3 && seg(2) != "delay")) co_return page_not_found();
        const std::string& name = seg(1);
        if (n == 3 && m != "GET") co_return method_not_allowed();
        // The method is checked before the name is looked up, so a wrong method on an unknown
        // proxy gives 405, not 404.
        if (n == 2 && !only({"GET", "PUT", "DELETE"})) co_return method_not_allowed();
        const Proxy* p = core_.config().find(name);
        if (!p) co_return resource_not_found();
        if (n == 3) co_return co_await single_delay(name);
        if (m == "GET") co_return json_reply(200, core_.proxy_json(*p));
        if (m == "PUT") {
            auto body = body_object(req.body);
            if (!body) co_return body_invalid();
            const ojson* member = field(*body, "name");
            if (member && !member->is_string() && !member->is_null()) co_return body_invalid();
            // A missing or null name reaches select as an empty string, and select's own error
            // text becomes the 400 reply.
            std::string failure =
                core_.select(name, member && member->is_string() ? member->get<std::string>() : "");
            if (!failure.empty()) co_return error_reply(400, failure);
            co_return no_content();
        }
        // Only DELETE gets this far; the check above let through GET, PUT and DELETE, and the
        // first two have returned.
        if (!core_.unfix(name)) co_return body_invalid();
        co_return no_content();
    }

    if (top == "group") {
        if (n == 1) {
            if (m != "GET") co_return method_not_allowed();
            co_return json_reply(200, core_.groups_reply());
        }
        if (n > 3 || (n == 3 && seg(2) != "delay")) co_return page_not_found();
        if (m != "GET") co_return method_not_allowed();
        const std::string& name = seg(1);
        const Proxy* g = core_.config().find(name);
        if (!g || !g->is_group()) co_return resource_not_found();
        if (n == 2) co_return json_reply(200, core_.proxy_json(*g));
        auto call = read_delay_call(true);
        if (!call) co_return body_invalid();
        // Comes after the query check, so an invalid call leaves the group's fixed choice alone.
        if (g->type == "URLTest" || g->type == "Fallback") core_.unfix(name);
        DelayCall member_call = *call;
        // For this type the group's own test URL replaces the one in the query; other groups use
        // the query's.
        if (g->type == "URLTest" && !g->test_url.empty()) member_call.url = g->test_url;
        // Copied because another request may reload the configuration while the tests are awaited,
        // which could leave g dangling. The copy also pairs names with results below.
        std::vector<std::string> members = g->all;
        std::vector<asio::awaitable<ProbeResult>> tasks;
        // The coroutines use the captures of the test_through object in this frame, so gather must
        // finish before route returns.
        for (const auto& member : members) tasks.push_back(test_through(member, member_call));
        auto results = co_await gather(std::move(tasks));
        std::vector<std::pair<std::string, ojson>> delays;
        // Results stand in member order, so one index serves both lists. Failed members are left
        // out, and only when none answered does the whole call fail.
        for (std::size_t i = 0; i < members.size(); ++i)
            if (results[i].kind == ProbeResult::Kind::ok)
                delays.emplace_back(members[i], results[i].delay_ms);
        if (delays.empty()) co_return error_reply(504, "get delay: all proxies timeout");
        co_return json_reply(200, sorted_object(std::move(delays)));
    }

    if (top == "providers" && seg(1) == "proxies") {
        if (n == 2) {
            if (m != "GET") co_return method_not_allowed();
            co_return json_reply(200, core_.proxy_providers_reply());
        }
        const std::string& pname = seg(2);
        auto& provs = core_.config().proxy_providers;
        // Gives a pointer into the live list, to be used before the next await, as a reload could
        // replace the list.
        auto find_prov = [&]() -> ProxyProvider* {
            auto it = std::find_if(provs.begin(), provs.end(),
                                   [&](const ProxyProvider& p) { return p.name == pname; });
            return it == provs.end() ? nullptr : &*it;
        };
        if (n == 3) {
            if (!only({"GET", "PUT"})) co_return method_not_allowed();
            ProxyProvider* prov = find_prov();
            if (!prov) co_return resource_not_found();
            if (m == "GET") co_return json_reply(200, core_.proxy_provider_json(*prov));
            // GET has already returned, so the scripted error affects updates only.
            if (beh.provider_update_error) co_return error_reply(503, *beh.provider_update_error);
            // Nothing is fetched; an update only moves the time stamp. Providers of other kinds
            // get the same 204 with no change.
            if (prov->vehicle == "HTTP" || prov->vehicle == "File")
                prov->updated_at = rfc3339_nano(std::chrono::system_clock::now());
            co_return no_content();
        }
        if (n == 4 && seg(3) == "healthcheck") {
            if (m != "GET") co_return method_not_allowed();
            ProxyProvider* prov = find_prov();
            if (!prov) co_return resource_not_found();
            // There is no query to check here: the time-out is fixed, and the provider's expected
            // status must parse, since it is dereferenced directly.
            DelayCall call{prov->test_url, 5000, *parse_expected_status(prov->expected_status)};
            std::vector<asio::awaitable<ProbeResult>> tasks;
            for (const auto& member : prov->proxies) tasks.push_back(test_through(member, call));
            // The results are dropped on purpose of the 204: what remains of the check is the
            // history test_through records, even when every member fails.
            co_await gather(std::move(tasks));
            co_return no_content();
        }
        if (n == 4 || (n == 5 && seg(4) == "healthcheck")) {
            if (m != "GET") co_return method_not_allowed();
            ProxyProvider* prov = find_prov();
            if (!prov) co_return resource_not_found();
            const std::string& name = seg(3);
            // Being in the configuration is not enough: a proxy that exists but is not listed by
            // this provider gives 404.
            if (std::find(prov->proxies.begin(), prov->proxies.end(), name) == prov->proxies.end())
                co_return resource_not_found();
            const Proxy* p = core_.config().find(name);
            if (!p) co_return resource_not_found();
            if (n == 4) co_return json_reply(200, core_.proxy_json(*p));
            co_return co_await single_delay(name);
        }
        co_return page_not_found();
    }

    if (top == "providers" && seg(1) == "rules") {
        if (n == 2) {
            if (m != "GET") co_return method_not_allowed();
            co_return json_reply(200, core_.rule_providers_reply());
        }
        if (n != 3) co_return page_not_found();
        if (m != "PUT") co_return method_not_allowed();
        auto& rps = core_.config().rule_providers;
        // No await lies between this lookup and the last use of the iterator, so a reload cannot
        // invalidate it in between.
        auto it =
            std::find_if(rps.begin(), rps.end(), [&](const RuleProvider& rp) { return rp.name == seg(2); });
        if (it == rps.end()) co_return resource_not_found();
        if (beh.provider_update_error) co_return error_reply(503, *beh.provider_update_error);
        if (it->vehicle == "HTTP" || it->vehicle == "File")
            it->updated_at = rfc3339_nano(std::chrono::system_clock::now());
        co_return no_content();
    }

    if (top == "rules") {
        if (n != 1) co_return page_not_found();
        if (m != "GET") co_return method_not_allowed();
        co_return json_reply(200, core_.rules_reply());
    }

    if (top == "connections") {
        if (n == 1) {
            if (m == "DELETE") {
                core_.close_all_connections();
                co_return no_content();
            }
            if (m != "GET") co_return method_not_allowed();
            // A plain GET gets one snapshot and ignores the interval parameter.
            if (!req.wants_websocket()) co_return json_reply(200, core_.connections_snapshot());
            StreamStart s;
            s.kind = StreamKind::connections;
            s.websocket = true;
            s.headers = cors;
            s.interval_ms = beh.tick_ms;
            // The interval falls back to the scripted tick when missing or empty; "0", negative
            // numbers and text are refused.
            if (const std::string* iv = query_value(query, "interval"); iv && !iv->empty()) {
                auto v = parse_integer<int>(iv);
                if (!v || *v <= 0) co_return body_invalid();
                s.interval_ms = *v;
            }
            co_return s;
        }
        if (n != 2) co_return page_not_found();
        if (m != "DELETE") co_return method_not_allowed();
        // Any id gets 204, because the outcome of the call is not looked at.
        core_.close_connection(seg(1));
        co_return no_content();
    }

    if (top == "cache") {
        bool fakeip = n == 3 && seg(1) == "fakeip" && seg(2) == "flush";
        // With dns_flush off the path gives 404, as on a core that lacks this route. Both flushes
        // only answer and change nothing.
        bool dns = n == 3 && seg(1) == "dns" && seg(2) == "flush" && beh.dns_flush;
        if (!fakeip && !dns) co_return page_not_found();
        if (m != "POST") co_return method_not_allowed();
        co_return no_content();
    }

    if (top == "dns") {
        if (n != 2 || seg(1) != "query") co_return page_not_found();
        if (m != "GET") co_return method_not_allowed();
        static const std::pair<const char*, int> types[] = {
            {"A", 1},    {"NS", 2},    {"CNAME", 5}, {"SOA", 6},    {"PTR", 12}, {"MX", 15},
            {"TXT", 16}, {"AAAA", 28}, {"SRV", 33},  {"HTTPS", 65}, {"ANY", 255}};
        const std::string* type_text = query_value(query, "type");
        std::string type = type_text && !type_text->empty() ? *type_text : "A";
        for (auto& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Zero marks an unknown type, which works because no entry in the table uses it.
        int qtype = 0;
        for (const auto& [tn, code] : types)
            if (type == tn) qtype = code;
        if (qtype == 0) co_return error_reply(400, "invalid query type");
        const std::string* name_text = query_value(query, "name");
        std::string name = name_text ? *name_text : "";
        // The reply uses the name with its final dot, while the local check needs it without:
        // "localhost" is reported as "localhost." and compared as "localhost". An empty name
        // becomes ".", the root.
        if (!name.ends_with('.')) name += '.';
        std::string bare = name.substr(0, name.size() - 1);
        // The dot in the suffix matters: "app.localhost" is local, "mylocalhost" is not.
        bool local = to_lower(bare) == "localhost" || to_lower(bare).ends_with(".localhost");
        ojson reply = ojson::object();
        reply["AD"] = false;
        // Only A and AAAA have an address to give. A local name asked for MX gets Status 0 without
        // an Answer.
        if (local && (qtype == 1 || qtype == 28))
            reply["Answer"] = ojson::array({ojson{
                {"TTL", 60}, {"data", qtype == 1 ? "127.0.0.1" : "::1"}, {"name", name}, {"type", qtype}}});
        reply["CD"] = false;
        reply["Question"] = ojson::array({ojson{{"Name", name}, {"Qtype", qtype}, {"Qclass", 1}}});
        reply["RA"] = true;
        reply["RD"] = true;
        // Status 3 is DNS's "no such name", given for everything that is not local, as no real
        // lookup is made.
        reply["Status"] = local ? 0 : 3;
        reply["TC"] = false;
        co_return json_reply(200, reply);
    }

    if (top == "restart") {
        if (n != 1) co_return page_not_found();
        if (m != "POST") co_return method_not_allowed();
        if (beh.restart_error) co_return error_reply(500, *beh.restart_error);
        ApiReply r = json_reply(200, ojson{{"status", "ok"}});
        // Only marks the reply; nothing restarts here, which lets the caller send the answer
        // first.
        r.restart_after = true;
        co_return r;
    }

    if (top == "upgrade") {
        if (n == 1) {
            if (m != "POST") co_return method_not_allowed();
            if (beh.upgrade_error) co_return error_reply(500, *beh.upgrade_error);
            ApiReply r = json_reply(200, ojson{{"status", "ok"}});
            r.restart_after = true;
            co_return r;
        }
        if (n == 2 && seg(1) == "ui") {
            if (m != "POST") co_return method_not_allowed();
            if (beh.ui_error) co_return error_reply(500, *beh.ui_error);
            co_return json_reply(200, ojson{{"status", "ok"}});
        }
        if (n == 2 && seg(1) == "geo") {
            if (m != "POST") co_return method_not_allowed();
            if (beh.geo_error) co_return error_reply(500, *beh.geo_error);
            co_return no_content();
        }
        co_return page_not_found();
    }

    // Each known name has returned by now. A name added to the sets above without a branch of its
    // own would end here.
    co_return page_not_found();
}

}  // namespace norvane::stub_core

/*
 * Answers requests by trying three routes in a fixed order, each matching on the token check, the
 * path or both. A failed check on the way is only remembered, so a later route can still answer,
 * and it decides the final status when none does. Effects go through the RouteEnvironment
 * callbacks, which in the running process hand the window and link work to other tasks, so an "ok"
 * means the work was taken on, not that it is done.
 */
#include "src/utils/server/routes.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "libs/logging/log.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "src/utils/scheme/deep_link.hpp"
#include "src/utils/scheme/url_text.hpp"
#include "src/utils/server/state.hpp"

namespace norvane::server {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale; other bytes must be
// equal.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Compares in time that depends only on the lengths, so the answer time
// tells nothing about how much of a guessed token was right.
bool same_token(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size()) return false;
    unsigned char diff = 0;
    // Differing bits pile up in `diff` and are never cleared: 'a' against 'b' leaves 3, whatever
    // follows. Leaving the loop early would make the time depend on the content.
    for (std::size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return diff == 0;
}

// Tab and 0x20 to 0x7E pass, and so does an empty value; a single byte such as 0xC3 refuses the
// whole value.
bool valid_header_value(std::string_view value) {
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

// The two Invalid values end as a 400 in `handle`; NotAccepted is not reported and falls through
// to the plain 404.
enum class Check { Accepted, NotAccepted, InvalidHeader, InvalidQuery };

// A missing token and a wrong one give the same result, so the answer does not tell them apart.
Check check_instance_token(const HttpRequest& request, std::string_view token) {
    auto value = request.header(kTokenHeader);
    if (!value) return Check::NotAccepted;
    if (!valid_header_value(*value)) return Check::InvalidHeader;
    return same_token(*value, token) ? Check::Accepted : Check::NotAccepted;
}

// Without a '?' `find` gives npos and the whole target is the path. The view points into `target`,
// which must outlive it.
std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

std::optional<std::string_view> query_of(std::string_view target) {
    std::size_t q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    return target.substr(q + 1);
}

// "/commands/<segment>" with at most one trailing '/', compared byte for byte.
bool path_matches(std::string_view target, std::string_view segment) {
    std::string_view path = path_of(target);
    std::string expected = fmt::format("/commands/{}", segment);
    if (!path.starts_with(expected)) return false;
    // For "visible", the path "/commands/visible/x" leaves "/x" and fails. Nothing is
    // percent-decoded first.
    std::string_view rest = path.substr(expected.size());
    return rest.empty() || rest == "/";
}

HttpResponse text(unsigned status, std::string body) {
    return HttpResponse{status, std::string(kTextContentType), std::move(body)};
}

HttpResponse not_ready() {
    return text(503, "starting");
}

// The restore runs on a thread of the blocking pool, so the answer does not
// wait for the window.
void restore_on_blocking_pool() {
    boost::asio::post(runtime::global().blocking_executor(), [] {
        // Nobody waits for this posted work, so an exception has to be caught and reported here.
        try {
            runtime::global().block_on(restore_window_for_secondary_instance());
        } catch (...) {
            runtime::report_fault("window restore for a second instance", std::current_exception());
        }
    });
}

// The link is taken by value because the task runs on after the request that brought it has been
// answered.
runtime::Task<void> resolve_handed_over_link(std::string link) {
    auto resolver = deep_link_resolver();
    if (!resolver) {
        NV_LOG_WARN(Window, "deep link handed over before the import is available, dropped: {}",
                    scheme::mask_link_for_log(link));
        co_return;
    }
    co_await (*resolver)(std::move(link));
}

}  // namespace

bool TakenHandovers::first_time(std::string_view id) {
    std::lock_guard lock(mutex_);
    // A hand-over is rare and the list short: a plain search is enough.
    if (std::ranges::find(order_, id) != order_.end()) return false;
    // Ids stay in order of first arrival, and a repeat does not move its id back. One id is added
    // per call, so dropping one keeps the limit.
    order_.emplace_back(id);
    if (order_.size() > capacity_) order_.pop_front();
    return true;
}

// The view points into `headers` and is good only while the request lives unchanged.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return std::string_view(value);
    return std::nullopt;
}

bool is_own_host(std::optional<std::string_view> host, std::uint16_t port) {
    if (!host) return false;
    const std::string suffix = fmt::format(":{}", port);
    if (!host->ends_with(suffix)) return false;
    std::string_view name = host->substr(0, host->size() - suffix.size());
    return name == "127.0.0.1" || iequals(name, "localhost");
}

std::string render_pac_script(std::string_view template_text, std::uint16_t port) {
    static constexpr std::string_view kPlaceholder = "%mixed-port%";
    std::string digits = std::to_string(port);
    std::string out;
    out.reserve(template_text.size());
    while (true) {
        std::size_t at = template_text.find(kPlaceholder);
        if (at == std::string_view::npos) break;
        out.append(template_text.substr(0, at));
        out += digits;
        // The search goes on behind the placeholder, so inserted digits are not scanned again and
        // each turn shortens the text.
        template_text.remove_prefix(at + kPlaceholder.size());
    }
    out.append(template_text);
    return out;
}

runtime::Task<void> restore_window_for_secondary_instance() {
    NV_LOG_INFO(Window, "Restoring the application window from a secondary instance");
    if (!handle::app_handle_if_set()) co_return;
    auto restorer = window_restorer();
    if (!restorer) co_return;
    if (restorer->exit_lightweight_mode) {
        bool left = co_await restorer->exit_lightweight_mode();
        // When leaving lightweight mode reports true, the main window is not shown a second time;
        // false falls through to showing it.
        if (left) co_return;
    }
    if (restorer->show_main_window) co_await restorer->show_main_window();
}

RouteEnvironment process_route_environment() {
    return RouteEnvironment{
        &app_ready,
        &core_running,
        &pac_source,
        &restore_on_blocking_pool,
        [](std::string link) {
            runtime::spawn(resolve_handed_over_link(std::move(link)), "deep link import");
        },
    };
}

// `visible_token_` must be initialized first, as it is by declaration order: it copies the token
// that `scheme_token_` then moves from.
EmbeddedRoutes::EmbeddedRoutes(std::string token, RouteEnvironment env)
    : visible_token_(token), scheme_token_(std::move(token)), env_(std::move(env)) {}

// The request is held by value in the coroutine, so the views taken from it stay valid. The method
// is const, yet calls share and change the ids behind `taken_`.
runtime::Task<HttpResponse> EmbeddedRoutes::handle(HttpRequest request) const {
    std::optional<Check> error;

    // 1. Show the window.
    Check visible = check_instance_token(request, visible_token_);
    if (visible == Check::Accepted && path_matches(request.target, "visible")) {
        if (!env_.app_ready()) co_return not_ready();
        env_.restore_window();
        co_return text(200, "ok");
    }
    if (visible == Check::InvalidHeader) error = visible;

    // 2. Take over a deep link.
    Check scheme_check = check_instance_token(request, scheme_token_);
    if (scheme_check == Check::Accepted && path_matches(request.target, "scheme")) {
        std::optional<std::string> param;
        bool bad_query = false;
        for (auto& [key, value] : scheme::parse_form_pairs(query_of(request.target).value_or(""))) {
            if (key != "param") continue;
            // A second "param" spoils the query even when both values are equal.
            if (param) bad_query = true;
            param = std::move(value);
        }
        auto id = request.header(kHandoverIdHeader);
        if (!param || bad_query) {
            if (!error) error = Check::InvalidQuery;
        } else if (id && (id->size() > kMaxHandoverIdLength || !valid_header_value(*id))) {
            co_return text(400, fmt::format("Invalid request header \"{}\"", kHandoverIdHeader));
        } else {
            // Readiness is checked before the id is recorded. The other way round, a start told
            // "starting" would get "ok" on its retry and its link would be lost.
            if (!env_.app_ready()) co_return not_ready();
            // The start asks again when our answer came too late for it: the
            // link it handed over was taken then.
            if (id && !id->empty() && !taken_->first_time(*id)) co_return text(200, "ok");
            env_.take_deep_link(std::move(*param));
            co_return text(200, "ok");
        }
    }
    if (scheme_check == Check::InvalidHeader && !error) error = scheme_check;

    // 3. The proxy auto-configuration script.
    if (path_matches(request.target, "pac")) {
        auto source = env_.pac_source();
        if (!env_.core_running() || !source)
            co_return HttpResponse{503, std::nullopt, "PAC endpoint is inactive"};
        // Template and port are fetched anew for each request, so a script never carries values
        // kept from an earlier one.
        PacInputs inputs = co_await (*source)();
        co_return HttpResponse{200, std::string(kPacContentType),
                               render_pac_script(inputs.template_text, inputs.mixed_port)};
    }

    // A malformed token header gives 400 for any path no route answered, even an unknown one.
    if (error == Check::InvalidHeader) {
        co_return text(400, fmt::format("Invalid request header \"{}\"", kTokenHeader));
    }
    if (error == Check::InvalidQuery) co_return text(400, "Invalid query string");
    co_return HttpResponse{404, std::nullopt, ""};
}

}  // namespace norvane::server

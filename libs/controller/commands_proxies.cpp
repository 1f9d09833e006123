// Proxy and group commands.

#include <fmt/format.h>

#include <map>

#include "libs/codec/outside_text.hpp"
#include "libs/controller/command_support.hpp"
#include "libs/controller/model/json_fields.hpp"
#include "libs/controller/model/json_writer.hpp"
#include "libs/controller/plugin_log.hpp"

namespace norvane::controller {

using namespace detail;

namespace {

// GET "/group": an object whose "proxies" member (required, once) is the
// array of groups; other members are skipped.
Result<Groups> decode_groups(std::string_view body, std::string_view url) {
    // Only one key is listed, so the callback has no use for the index it is handed.
    static constexpr std::array<std::string_view, 1> kKeys{"proxies"};
    JsonReader r(body);
    Groups out;
    bool seen = false;
    Status status = r.begin_object("struct Groups");
    if (status) {
        status = read_members(r, kKeys, nullptr, [&](std::size_t) -> Status {
            seen = true;
            auto list = deserialize_proxy_list_json(r);
            if (!list) return std::unexpected(list.error());
            out.proxies = std::move(*list);
            return {};
        });
    }
    // An object that reads well but has no list still fails: {"other":[]} ends here. Testing
    // status first keeps an earlier read error from being replaced by this one.
    if (status && !seen) status = std::unexpected(Failure("missing field `proxies`"));
    return finish_reply(r, std::move(status), std::move(out), url);
}

// The reply of a group delay test: proxy name to delay; a name given twice
// keeps its later value.
Result<std::map<std::string, std::uint32_t>> decode_group_delays(std::string_view body,
                                                                 std::string_view url) {
    JsonReader r(body);
    // The map sorts by name, so the order of the reply is not kept: {"A":40,"B":0,"A":41} ends as
    // A 41, B 0.
    std::map<std::string, std::uint32_t> out;
    Status status = r.begin_object("a map");
    while (status) {
        auto key = r.next_key();
        if (!key) {
            status = std::unexpected(key.error());
            break;
        }
        // The key has two layers: the outer one carries a read error, the inner one is empty once
        // the object has no more members.
        if (!*key) break;
        std::uint32_t delay = 0;
        status = read_u32(r, delay);
        // Stored only after a good read. A delay that is not an unsigned 32-bit number, such as -1
        // or 1.5, leaves status failed, which also ends the loop.
        if (status) out[std::move(**key)] = delay;
    }
    return finish_reply(r, std::move(status), std::move(out), url);
}

std::string write_group_delays(const std::map<std::string, std::uint32_t>& delays) {
    std::string out;
    JsonObjectWriter w(out);
    for (const auto& [name, delay] : delays) w.unsigned_int(name, delay);
    // The writer appends to out, so the object has to be closed before out is returned.
    w.close();
    return out;
}

// "Some(\"name\")" or "None", as the debug line shows a fixed member.
std::string debug_optional(const std::optional<std::string>& name) {
    if (!name) return "None";
    std::string out = "Some(\"";
    for (char c : *name) {
        // Quotes and backslashes get a backslash, so a"b shows as Some("a\"b"); other bytes pass
        // unchanged.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += "\")";
    return out;
}

}  // namespace

// The reply is parsed by request_proxies and written out anew, so the caller gets this program's
// JSON form and not the controller's own text.
Task<PluginResult<JsonText>> get_proxies(const Mihomo& m) {
    auto proxies = co_await m.request_proxies();
    if (!proxies) co_return plugin_fail(std::move(proxies.error()));
    JsonText out;
    serialize_proxies_json(out, *proxies);
    co_return out;
}

// The name is taken by value so that the coroutine holds it across suspensions. The Mihomo is held
// by reference and must outlive the task.
Task<PluginResult<JsonText>> get_proxy_by_name(const Mihomo& m, std::string proxy_name) {
    // Encoding keeps the name in one path segment: "HK 01/a" becomes HK%2001%2Fa, so its slash
    // cannot split the path. The failure text shows the name unencoded.
    co_return co_await read_and_write(prepare(m, "GET", "/proxies/" + encode_path_segment(proxy_name)),
                                      fmt::format("get proxy[{}] failed, ", codec::outside(proxy_name)),
                                      deserialize_proxy_reply, serialize_proxy_json);
}

Task<PluginResult<JsonText>> get_groups(const Mihomo& m) {
    // The prefix belongs to refused requests. A successful reply that decode_groups rejects
    // reports the plain decoding error without it.
    co_return co_await read_and_write(prepare(m, "GET", "/group"), "get all groups failed, ", decode_groups,
                                      serialize_groups_json);
}

Task<PluginResult<JsonText>> get_group_by_name(const Mihomo& m, std::string group_name) {
    auto group = co_await m.request_group(std::move(group_name));
    if (!group) co_return plugin_fail(std::move(group.error()));
    JsonText out;
    serialize_proxy_json(out, *group);
    co_return out;
}

Task<PluginResult<JsonText>> select_node_for_group(const Mihomo& m, std::string group_name,
                                                   std::string node) {
    auto done = co_await m.request_select_node(std::move(group_name), std::move(node));
    if (!done) co_return plugin_fail(std::move(done.error()));
    // A selection has no data to report, so success is the JSON text null.
    co_return JsonText(kNull);
}

Task<PluginResult<JsonText>> unfixed_proxy(const Mihomo& m, std::string group_name) {
    // The group is addressed under /proxies, not /group. The body of a successful reply is not
    // looked at, so even HTML there gives null.
    co_return co_await unread(prepare(m, "DELETE", "/proxies/" + encode_path_segment(group_name)),
                              fmt::format("unfixed group[{}] failed, ", codec::outside(group_name)));
}

Task<PluginResult<JsonText>> delay_proxy_by_name(const Mihomo& m, std::string proxy_name,
                                                 std::string test_url, std::uint32_t timeout_ms) {
    // The request's own time-out is derived from the test's, so the controller can finish the test
    // and answer before the client gives up.
    auto request = prepare(m, "GET", "/proxies/" + encode_path_segment(proxy_name) + "/delay",
                           delay_request_timeout(m, timeout_ms),
                           {{"timeout", std::to_string(timeout_ms)}, {"url", std::move(test_url)}});
    if (!request) co_return plugin_fail(std::move(request.error()));
    // The body is wanted for a refusal too, because the reason is in it. The status is judged
    // below and not by exchange, as delay_group does, since a refusal here can still be a result.
    auto reply = co_await send_prepared(*request, ReadBody::Always);
    if (!reply) co_return plugin_fail(std::move(reply.error()));
    std::string url = request->url();
    if (!reply->success()) {
        // A refused test is a delay of 0 when the controller says why.
        if (!reply->body_failure) {
            // A 504 with {"message":"Timeout"} becomes {"delay":0}. A 404 with plain text does not
            // parse as a refusal and falls through to the error below.
            if (auto refusal = parse_error_response_body(reply->body, url)) {
                NV_CTL_DEBUG(kClientTarget, "delay proxy[{}], mark it timeout, response error message: {}",
                             codec::outside(proxy_name), codec::outside(refusal->message));
                co_return proxy_delay_to_json(ProxyDelay{0});
            }
        }
        co_return plugin_fail(failed_reply_error(
            *reply, url, fmt::format("delay proxy[{}] failed, ", codec::outside(proxy_name))));
    }
    auto body = success_body(*reply);
    if (!body) co_return plugin_fail(std::move(body.error()));
    auto delay = deserialize_proxy_delay_reply(*body, url);
    if (!delay) co_return plugin_fail(MihomoPluginError::http(std::move(delay.error())));
    co_return proxy_delay_to_json(*delay);
}

Task<PluginResult<JsonText>> delay_group(const Mihomo& m, std::string group_name, std::string test_url,
                                         std::uint32_t timeout_ms, bool keep_fixed) {
    std::optional<std::string> fixed;
    if (keep_fixed) {
        // The fixed member has to be read before the test, which clears it. The name is copied,
        // not moved, because the path, the failure text and the later selection still need it.
        auto group = co_await m.request_group(group_name);
        if (!group) co_return plugin_fail(std::move(group.error()));
        fixed = group->fixed.to_optional();
    }
    NV_CTL_DEBUG(kCommandTarget, "delay group, fixed: {}", debug_optional(fixed));

    auto request = prepare(m, "GET", "/group/" + encode_path_segment(group_name) + "/delay",
                           delay_request_timeout(m, timeout_ms),
                           {{"url", std::move(test_url)}, {"timeout", std::to_string(timeout_ms)}});
    if (!request) co_return plugin_fail(std::move(request.error()));
    // Unlike a single proxy's test, a refusal is an error here even when it gives a reason.
    auto reply = co_await exchange(*request, ReadBody::Always,
                                   fmt::format("delay group[{}] failed, ", codec::outside(group_name)));
    if (!reply) co_return plugin_fail(std::move(reply.error()));
    auto body = success_body(*reply);
    if (!body) co_return plugin_fail(std::move(body.error()));
    auto delays = decode_group_delays(*body, request->url());
    if (!delays) co_return plugin_fail(MihomoPluginError::http(std::move(delays.error())));

    // The test drops a group's fixed member; choose it again.
    if (fixed && !fixed->empty()) {
        auto selected = co_await m.request_select_node(group_name, *fixed);
        // A failed selection fails the whole command, and the delays already measured are not
        // returned.
        if (!selected) co_return plugin_fail(std::move(selected.error()));
    }
    co_return write_group_delays(*delays);
}

}  // namespace norvane::controller

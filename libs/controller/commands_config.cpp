// Configuration, connection, version and core maintenance commands.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <system_error>

#include "libs/codec/text.hpp"
#include "libs/controller/command_support.hpp"
#include "libs/records/connections.hpp"

namespace norvane::controller {

using namespace detail;

Result<std::string> encode_connection_id(std::string_view id) {
    // "." and ".." would be read as steps of the path, not as an id.
    if (id == "." || id == "..") return fail(fmt::format("`{}` is not a connection id", id));
    // Percent-encoding leaves dots alone, hence the separate check above. A slash is encoded, so
    // `a/b` becomes `a%2Fb` and cannot split the id into two segments.
    return codec::percent_encode(id, codec::kUrlUnreserved);
}

Result<std::string> checked_config_path(std::string_view path, const std::filesystem::path& home) {
    namespace fs = std::filesystem;
    auto refuse = [&](std::string_view why) {
        return fail(fmt::format("configuration file `{}` {}", path, why));
    };
    fs::path given(path);
    // A relative path would be resolved against the working directory of this process, which need
    // not be that of the core.
    if (path.empty() || !given.is_absolute()) return refuse("is not an absolute path");
    std::error_code ec;
    // `canonical` needs an existing file and resolves `..` and symbolic links, so the tests below
    // judge the real target: a link inside `home` that leads to `/x/a.yaml` is treated as
    // `/x/a.yaml` and refused.
    fs::path file = fs::canonical(given, ec);
    if (ec)
        return fail(Failure::from_error_code(ec).context(
            fmt::format("configuration file `{}` cannot be read", path)));
    // The overload with `ec` does not throw; a failed status query yields false and ends in the
    // same refusal.
    if (!fs::is_regular_file(file, ec)) return refuse("is not a regular file");
    // The home folder may itself be reached through a link. Comparing a resolved file with an
    // unresolved root would refuse files that do lie inside.
    fs::path root = fs::canonical(home, ec);
    if (ec)
        return fail(Failure::from_error_code(ec).context("the application's home folder cannot be resolved"));
    auto rel = file.lexically_relative(root);
    // With the root `/h`, the file `/h/a.yaml` gives `a.yaml` and passes, while `/x/a.yaml` gives
    // `../x/a.yaml` and is refused. The comparison goes by path components, so `/h2/a.yaml` does
    // not pass for a file under `/h` as it would with a plain prefix test.
    if (rel.empty() || rel.native().starts_with(".."))
        return refuse("is not inside the application's home folder");
    return file.native();
}

Task<PluginResult<JsonText>> patch_base_config(const Mihomo& m, values::JsonValue data) {
    auto done = co_await m.request_patch_base_config(std::move(data));
    if (!done) co_return plugin_fail(std::move(done.error()));
    co_return JsonText(kNull);
}

Task<PluginResult<JsonText>> reload_config(const Mihomo& m, bool force, std::string config_path) {
    // The front-end may only point the core at the application's own files.
    auto home = m.home_dir();
    // A missing home folder and a refused path both end as io errors before any request is made.
    if (!home) co_return plugin_fail(MihomoPluginError::io(std::move(home.error())));
    auto checked = checked_config_path(config_path, *home);
    if (!checked) co_return plugin_fail(MihomoPluginError::io(std::move(checked.error())));
    // The core is given the resolved path, not the caller's text, so the request names the file
    // that was checked.
    auto done = co_await m.request_reload_configs(force, std::move(*checked));
    if (!done) co_return plugin_fail(std::move(done.error()));
    co_return JsonText(kNull);
}

Task<PluginResult<JsonText>> get_base_config(const Mihomo& m) {
    // The reply is decoded and written again from the record, so the front-end gets text produced
    // here and not the controller's bytes.
    auto base = co_await m.request_base_config();
    if (!base) co_return plugin_fail(std::move(base.error()));
    JsonText out;
    config::serialize_base_config_json(out, *base);
    co_return out;
}

Task<PluginResult<JsonText>> close_connection(const Mihomo& m, std::string connection_id) {
    auto segment = encode_connection_id(connection_id);
    if (!segment) co_return plugin_fail(MihomoPluginError::io(std::move(segment.error())));
    // `prepare` may return an error instead of a request; `unread` looks for that first, so its
    // result can be handed on unchecked.
    co_return co_await unread(prepare(m, "DELETE", "/connections/" + *segment), "close connection failed, ");
}

Task<PluginResult<JsonText>> close_all_connections(const Mihomo& m) {
    auto done = co_await m.request_close_all_connections();
    if (!done) co_return plugin_fail(std::move(done.error()));
    co_return JsonText(kNull);
}

Task<PluginResult<JsonText>> get_connections(const Mihomo& m) {
    co_return co_await read_and_write(
        prepare(m, "GET", "/connections"), "get all connections failed, ",
        [](std::string_view body, std::string_view url) -> Result<config::Connections> {
            // This decoder takes the body alone, so the lambda adds the URL to its failure before
            // `read_and_write` turns it into a plugin error.
            auto snapshot = config::deserialize_connections_json(body);
            if (!snapshot) return fail(http_decode_failure(url, std::move(snapshot.error())));
            return snapshot;
        },
        config::serialize_connections_json);
}

Task<PluginResult<JsonText>> get_version(const Mihomo& m) {
    auto version = co_await m.request_core_version();
    if (!version) co_return plugin_fail(std::move(version.error()));
    JsonText out;
    serialize_version_json(out, *version);
    co_return out;
}

std::string upgrade_refusal_message(std::string message) {
    // The phrase is ASCII, and no character outside ASCII lower-cases to one
    // of its letters, so ASCII lower-casing finds it as full lower-casing would.
    std::string lower = message;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    constexpr std::string_view kLatest = "already using latest version";
    // `Core is Already using latest version` is cut down to the bare phrase. Without a match the
    // original `message` is returned with its capitals, which is why the lower-casing works on a
    // copy.
    if (lower.find(kLatest) != std::string::npos) return std::string(kLatest);
    return message;
}

Task<PluginResult<JsonText>> upgrade_geo(const Mihomo& m) {
    // The three upgrade commands share `operations.upgrade` as their limit and `update_geo` has
    // `geo_update`, while `restart` and the two flushes pass none and keep the request's default.
    auto timeout = m.current_controller_config()->operations.upgrade;
    co_return co_await unread(prepare(m, "POST", "/upgrade/geo", timeout), "upgrade geo database failed, ");
}

Task<PluginResult<JsonText>> upgrade_ui(const Mihomo& m) {
    auto timeout = m.current_controller_config()->operations.upgrade;
    co_return co_await unread(prepare(m, "POST", "/upgrade/ui", timeout), "upgrade ui failed, ");
}

Task<PluginResult<JsonText>> upgrade_core(const Mihomo& m, CoreUpgradeChannel channel, bool force) {
    auto timeout = m.current_controller_config()->operations.upgrade;
    auto request = prepare(
        m, "POST", "/upgrade", timeout,
        {{"channel", std::string(core_upgrade_channel_name(channel))}, {"force", force ? "true" : "false"}});
    if (!request) co_return plugin_fail(std::move(request.error()));
    // `unread` does not fit here, because a refusal's message has to be examined and perhaps
    // reworded before it becomes an error. `OnFailure` is enough, since the body matters just for
    // a refusal.
    auto reply = co_await send_prepared(*request, ReadBody::OnFailure);
    if (!reply) co_return plugin_fail(std::move(reply.error()));
    if (!reply->success()) {
        std::string url = request->url();
        // Only a message the controller sent is reworded, never the fallback text.
        if (!reply->body_failure) {
            // A body that does not parse as an error reply falls through to `failed_reply_error`,
            // which builds the text from the command's context instead.
            if (auto refusal = parse_error_response_body(reply->body, url)) {
                co_return plugin_fail(
                    MihomoPluginError::failed_response(upgrade_refusal_message(refusal->message)));
            }
        }
        co_return plugin_fail(failed_reply_error(*reply, url, "upgrade core failed, "));
    }
    co_return JsonText(kNull);
}

Task<PluginResult<JsonText>> update_geo(const Mihomo& m) {
    auto timeout = m.current_controller_config()->operations.geo_update;
    co_return co_await unread(prepare(m, "POST", "/configs/geo", timeout), "update geo database failed, ");
}

Task<PluginResult<JsonText>> restart(const Mihomo& m) {
    co_return co_await unread(prepare(m, "POST", "/restart"), "restart core failed, ");
}

Task<PluginResult<JsonText>> flush_dns(const Mihomo& m) {
    co_return co_await unread(prepare(m, "POST", "/cache/dns/flush"), "flush dns cache failed, ");
}

Task<PluginResult<JsonText>> flush_fakeip(const Mihomo& m) {
    co_return co_await unread(prepare(m, "POST", "/cache/fakeip/flush"), "flush fakeip cache failed, ");
}

}  // namespace norvane::controller

/*
 * Reads the committed base configuration, not a draft still being edited, and gives the page
 * either a JSON object with the connection settings or the outbound mode alone.
 */
#include "src/cmd/clash_info.hpp"

#include "libs/controller/model/json_writer.hpp"
#include "src/config/clash.hpp"
#include "src/config/config.hpp"

namespace norvane::cmd {

namespace {

std::string clash_info_json(const config::ClashInfo& info) {
    std::string out;
    controller::JsonObjectWriter w(out);
    w.unsigned_int("mixed_port", info.mixed_port);
    w.unsigned_int("socks_port", info.socks_port);
    w.unsigned_int("port", info.port);
    w.string("server", info.server);
    // The key is written in both cases. A secret that is set but empty goes out as an empty
    // string, not as null.
    if (info.secret) {
        w.string("secret", *info.secret);
    } else {
        w.null("secret");
    }
    w.close();
    return out;
}

}  // namespace

runtime::Task<std::string> clash_info_json() {
    auto base = (co_await config::Config::clash()).committed();
    co_return clash_info_json(config::build_clash_info(*base));
}

runtime::Task<std::optional<std::string>> saved_clash_mode() {
    auto base = (co_await config::Config::clash()).committed();
    const values::YamlValue* mode = base->find("mode");
    // A mode that is a number, such as 7, gives nothing, just like a missing key; it is not
    // converted to text.
    if (!mode || !mode->is_string()) co_return std::nullopt;
    co_return mode->as_string();
}

}  // namespace norvane::cmd

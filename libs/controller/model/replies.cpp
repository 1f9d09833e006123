/*
 * Turns small controller reply bodies into records and writes two of those records back as JSON.
 * Each reading function runs a JsonReader over the body, fills a default record, and hands the
 * resulting status, good or bad, to finish_reply with the url. Writers append to a string and must
 * close the object themselves.
 */
#include "libs/controller/model/replies.hpp"

#include <array>

#include "libs/controller/model/json_fields.hpp"
#include "libs/controller/model/json_writer.hpp"

namespace norvane::controller {

Result<ProxyDelay> deserialize_proxy_delay_reply(std::string_view body, std::string_view url) {
    JsonReader r(body);
    ProxyDelay out;
    // An absent member leaves the delay at 0, so an error body such as {"message":"Timeout"} reads
    // as 0.
    auto status =
        read_single_member_reply(r, "delay", "struct ProxyDelay", [&] { return read_u32(r, out.delay); });
    return finish_reply(r, std::move(status), out, url);
}

std::string proxy_delay_to_json(const ProxyDelay& delay) {
    std::string out;
    JsonObjectWriter w(out);
    w.unsigned_int("delay", delay.delay);
    w.close();
    return out;
}

Result<ErrorResponse> parse_error_response_body(std::string_view body, std::string_view url) {
    JsonReader r(body);
    ErrorResponse out;
    auto status = read_single_member_reply(r, "message", "struct ErrorResponse",
                                           [&] { return read_into(r, out.message); });
    return finish_reply(r, std::move(status), std::move(out), url);
}

Result<MihomoVersion> deserialize_version_reply(std::string_view body, std::string_view url) {
    // The index given to the lambda follows this order: 0 is meta, 1 is version.
    static constexpr std::array<std::string_view, 2> kKeys{"meta", "version"};
    JsonReader r(body);
    MihomoVersion out;
    // Unlike the two single-member replies, this one has no array form: [] is refused.
    Status status = r.begin_object("struct MihomoVersion");
    if (status) {
        status = read_members(r, kKeys, &out.other_fields, [&](std::size_t i) -> Status {
            return i == 0 ? read_into(r, out.meta) : read_into(r, out.version);
        });
    }
    return finish_reply(r, std::move(status), std::move(out), url);
}

void serialize_version_json(std::string& out, const MihomoVersion& v) {
    JsonObjectWriter w(out);
    w.boolean("meta", v.meta);
    w.string("version", v.version);
    w.other_fields(v.other_fields);
    w.close();
}

}  // namespace norvane::controller

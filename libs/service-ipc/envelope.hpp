#pragma once
// The reply envelope of the service, {"code", "message", "data"}: an object
// with its members in any order (others skipped, none of the three given
// twice), or an array of exactly those three values. Only white space may
// stand around it. The HTTP status of a reply is not looked at.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/service-ipc/json_support.hpp"

namespace norvane::service_ipc {

template <class T>
struct Response {
    std::uint16_t code = 0;
    std::string message;
    std::optional<T> data;
};

// The data of a reply that carries none (/clash/stop, /writer).
struct NoData {};

namespace detail {

Failure invalid_length(const JsonReader& r, std::size_t length);
Status read_no_data(JsonReader& r, NoData& out);

template <class T, class Read>
Status read_envelope_data(JsonReader& r, std::optional<T>& out, Read& read) {
    auto null = r.take_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
        out.reset();
        return {};
    }
    T v{};
    if (auto s = read(r, v); !s) return s;
    out = std::move(v);
    return {};
}

}  // namespace detail

// Reads a reply body into a Response whose data is read by
// `read(JsonReader&, T&) -> Status`.
template <class T, class Read>
Result<Response<T>> read_response(std::string_view body, Read read) {
    detail::JsonReader r(body);
    Response<T> out;
    Status status;
    if (r.peek() == detail::JsonNext::Array) {
        status = r.begin_array("struct Response");
        std::size_t n = 0;
        while (status) {
            auto more = r.next_element();
            if (!more) {
                status = std::unexpected(std::move(more.error()));
                break;
            }
            if (!*more) break;
            if (n == 0) {
                status = controller::read_u16(r, out.code);
            } else if (n == 1) {
                status = controller::read_into(r, out.message);
            } else if (n == 2) {
                status = detail::read_envelope_data(r, out.data, read);
            } else {
                status = r.skip_value();
            }
            ++n;
        }
        if (status && n != 3) status = std::unexpected(detail::invalid_length(r, n));
    } else {
        static constexpr std::string_view keys[] = {"code", "message", "data"};
        status = r.begin_object("struct Response");
        if (status) {
            status = detail::read_fields(r, keys, 0b011, [&](std::size_t i) -> Status {
                if (i == 0) return controller::read_u16(r, out.code);
                if (i == 1) return controller::read_into(r, out.message);
                return detail::read_envelope_data(r, out.data, read);
            });
        }
    }
    if (status) status = r.finish();
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
}

// A reply whose data must be null or missing.
Result<Response<NoData>> decode_service_response(std::string_view body);

}  // namespace norvane::service_ipc

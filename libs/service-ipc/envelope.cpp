/*
 * Keeps the parts of the envelope reader that depend on no template argument: the error for an
 * array of the wrong length, and decoding for replies without data.
 */
#include "libs/service-ipc/envelope.hpp"

#include <fmt/format.h>

namespace norvane::service_ipc {

namespace detail {

Failure invalid_length(const JsonReader& r, std::size_t length) {
    return r.error(fmt::format("invalid length {}, expected struct Response with 3 elements", length));
}

// Runs only for data that is not null, since read_envelope_data takes null first, so it can refuse
// without reading the value.
Status read_no_data(JsonReader& r, NoData&) {
    return std::unexpected(r.invalid_type("unit"));
}

}  // namespace detail

Result<Response<NoData>> decode_service_response(std::string_view body) {
    return read_response<NoData>(body, detail::read_no_data);
}

}  // namespace norvane::service_ipc

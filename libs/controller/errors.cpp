/*
 * Turns failures of the controller plugin into values with a kind, a finished text and, where
 * there is one, a cause. The factories format the text once, at creation, and the payload keeps
 * the bare value that went into it. Causes follow two patterns: a factory that writes its own text
 * keeps the whole failure as cause, while one that adopts the failure's message takes over that
 * failure's causes. The free functions at the end build the HTTP client's failures, whose message
 * `http` then uses unchanged.
 */
#include "libs/controller/errors.hpp"

#include <fmt/format.h>

namespace norvane::controller {

namespace {

// The cause a wrapped failure passes on: its own causes, not itself.
std::optional<Failure> own_cause(const Failure& failure) {
    // Returns a copy, so the result stays valid after the wrapped failure is gone.
    if (const Failure* c = failure.cause()) return *c;
    return std::nullopt;
}

}  // namespace

MihomoPluginError MihomoPluginError::missing_path_parameter(std::string_view name) {
    return {PluginErrorKind::MissingPathParameter, fmt::format("Missing {} parameter", name),
            std::string(name)};
}

MihomoPluginError MihomoPluginError::io(Failure error) {
    // Braced initialisers run left to right, so the message is formatted before the failure is
    // moved away.
    return {PluginErrorKind::Io, fmt::format("I/O error: {}", error.message()), {}, std::move(error)};
}

MihomoPluginError MihomoPluginError::http(Failure client_failure) {
    // The failure's message becomes this error's text; keeping the failure itself as cause would
    // print that message twice in to_failure(). A send failure caused by "operation timed out"
    // thus gives the send text, then the time-out once.
    auto cause = own_cause(client_failure);
    return {PluginErrorKind::Http, client_failure.message(), {}, std::move(cause)};
}

MihomoPluginError MihomoPluginError::json(Failure error) {
    auto cause = own_cause(error);
    return {PluginErrorKind::Json, error.message(), {}, std::move(cause)};
}

MihomoPluginError MihomoPluginError::websocket(std::string_view description) {
    return {PluginErrorKind::Websocket, fmt::format("Websocket error: {}", description),
            std::string(description)};
}

MihomoPluginError MihomoPluginError::connection_not_found(std::string_view id_text) {
    return {PluginErrorKind::ConnectionNotFound,
            fmt::format("Connection not found for the given id: {}", id_text), std::string(id_text)};
}

MihomoPluginError MihomoPluginError::invalid_header_value() {
    return {PluginErrorKind::InvalidHeaderValue, "failed to parse header value"};
}

MihomoPluginError MihomoPluginError::invalid_header_name() {
    return {PluginErrorKind::InvalidHeaderName, "invalid HTTP header name"};
}

MihomoPluginError MihomoPluginError::timeout(Failure error) {
    // The fixed text says nothing of the failure passed in, which can be read through cause() or
    // to_failure() alone.
    return {PluginErrorKind::Timeout, "IPC send timeout", {}, std::move(error)};
}

MihomoPluginError MihomoPluginError::method_not_supported(std::string_view method) {
    return {PluginErrorKind::MethodNotSupported, fmt::format("The {} method not supported", method),
            std::string(method)};
}

MihomoPluginError MihomoPluginError::failed_response(std::string message) {
    // Formatted first, because the next line moves the message into the payload.
    std::string text = fmt::format("Failed Response, {}", message);
    return {PluginErrorKind::FailedResponse, std::move(text), std::move(message)};
}

MihomoPluginError MihomoPluginError::http_error(Failure error) {
    auto cause = own_cause(error);
    return {PluginErrorKind::HttpError, error.message(), {}, std::move(cause)};
}

MihomoPluginError MihomoPluginError::parse_error(std::string_view text) {
    return {PluginErrorKind::ParseError, fmt::format("Parse error, {}", text), std::string(text)};
}

Failure MihomoPluginError::to_failure() const {
    if (cause_) return Failure(text_, *cause_);
    return Failure(text_);
}

Failure http_builder_failure(std::string_view url, Failure cause) {
    return Failure(fmt::format("builder error for url ({})", url), std::move(cause));
}

Failure http_send_failure(std::string_view url, Failure cause) {
    return Failure(fmt::format("error sending request for url ({})", url), std::move(cause));
}

Failure http_body_failure(std::string_view url, Failure cause) {
    return Failure(fmt::format("request or response body error for url ({})", url), std::move(cause));
}

Failure http_decode_failure(std::string_view url, Failure cause) {
    return Failure(fmt::format("error decoding response body for url ({})", url), std::move(cause));
}

}  // namespace norvane::controller

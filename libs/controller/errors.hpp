#pragma once
// The one error type of the controller plugin. Every failure of a client
// call, a stream or a plugin command is one of these kinds; its text is what
// the front-end receives and what the rest of the application shows.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::controller {

enum class PluginErrorKind : std::uint8_t {
    MissingPathParameter,
    Io,
    Http,
    Json,
    Websocket,
    ConnectionNotFound,
    InvalidHeaderValue,
    InvalidHeaderName,
    Timeout,
    MethodNotSupported,
    FailedResponse,
    HttpError,
    ParseError,
};

class MihomoPluginError {
public:
    // "Missing {name} parameter"
    static MihomoPluginError missing_path_parameter(std::string_view name);
    // "I/O error: {error}"; the error is kept as the cause.
    static MihomoPluginError io(Failure error);
    // A failure of the HTTP client: its message is the text ("error sending
    // request for url (...)"), its cause passes through.
    static MihomoPluginError http(Failure client_failure);
    // The JSON error's own text.
    static MihomoPluginError json(Failure error);
    // "Websocket error: {description}"
    static MihomoPluginError websocket(std::string_view description);
    // "Connection not found for the given id: {id}"
    static MihomoPluginError connection_not_found(std::string_view id_text);
    // "failed to parse header value"
    static MihomoPluginError invalid_header_value();
    // "invalid HTTP header name"
    static MihomoPluginError invalid_header_name();
    // "IPC send timeout"
    static MihomoPluginError timeout(Failure error);
    // "The {method} method not supported"
    static MihomoPluginError method_not_supported(std::string_view method);
    // "Failed Response, {message}"
    static MihomoPluginError failed_response(std::string message);
    // The HTTP message type failure's own text.
    static MihomoPluginError http_error(Failure error);
    // "Parse error, {text}"
    static MihomoPluginError parse_error(std::string_view text);

    PluginErrorKind kind() const { return kind_; }
    // The text the front-end receives.
    const std::string& text() const { return text_; }
    // The carried message of FailedResponse, the parameter name of
    // MissingPathParameter, the method of MethodNotSupported.
    const std::string& payload() const { return payload_; }
    const std::optional<Failure>& cause() const { return cause_; }
    // The text with its causes, for logs: "text: cause: cause".
    Failure to_failure() const;

    friend bool operator==(const MihomoPluginError& a, const MihomoPluginError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_;
    }

private:
    MihomoPluginError(PluginErrorKind kind, std::string text, std::string payload = {},
                      std::optional<Failure> cause = std::nullopt)
        : kind_(kind), text_(std::move(text)), payload_(std::move(payload)), cause_(std::move(cause)) {}

    PluginErrorKind kind_;
    std::string text_;
    std::string payload_;
    std::optional<Failure> cause_;
};

template <class T>
using PluginResult = std::expected<T, MihomoPluginError>;
using PluginStatus = std::expected<void, MihomoPluginError>;

inline std::unexpected<MihomoPluginError> plugin_fail(MihomoPluginError error) {
    return std::unexpected(std::move(error));
}

// The HTTP client's failure texts, by kind; each names the request's URL.
Failure http_builder_failure(std::string_view url, Failure cause);
Failure http_send_failure(std::string_view url, Failure cause);
Failure http_body_failure(std::string_view url, Failure cause);
Failure http_decode_failure(std::string_view url, Failure cause);

}  // namespace norvane::controller

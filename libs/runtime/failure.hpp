#pragma once
// Failures are values: a message plus an optional chain of causes, rendered
// "message: cause: cause". Context is added as a failure travels up.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace norvane {

class Failure {
public:
    Failure() = default;
    explicit Failure(std::string message) : message_(std::move(message)) {}
    Failure(std::string message, Failure cause)
        : message_(std::move(message)), cause_(std::make_shared<const Failure>(std::move(cause))) {}

    // A failure from an operating-system error: the message is the system's
    // text and the code stays available for callers that branch on it.
    static Failure from_errno(int err);
    static Failure from_error_code(std::error_code ec);

    // Wraps this failure as the cause of a new one with the given text.
    [[nodiscard]] Failure context(std::string outer) const& { return Failure(std::move(outer), *this); }
    [[nodiscard]] Failure context(std::string outer) && {
        return Failure(std::move(outer), std::move(*this));
    }

    const std::string& message() const { return message_; }
    const Failure* cause() const { return cause_.get(); }
    // The innermost failure of the chain (this one when it has no cause).
    const Failure& root_cause() const;
    // The operating-system error of the first failure in the chain that has one.
    std::error_code code() const;
    Failure& with_code(std::error_code ec) {
        code_ = ec;
        return *this;
    }

    // "message: cause: cause"
    std::string render() const;
    // Each message of the chain, outermost first.
    std::vector<std::string> chain() const;

    friend bool operator==(const Failure& a, const Failure& b) { return a.render() == b.render(); }

private:
    std::string message_;
    std::shared_ptr<const Failure> cause_;
    std::error_code code_;
};

template <class T>
using Result = std::expected<T, Failure>;
using Status = std::expected<void, Failure>;

inline std::unexpected<Failure> fail(std::string message) {
    return std::unexpected(Failure(std::move(message)));
}
inline std::unexpected<Failure> fail(Failure f) {
    return std::unexpected(std::move(f));
}

// Adds an outer context text to a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T>&& r, std::string_view outer) {
    if (r) return std::move(r);
    return std::unexpected(std::move(r.error()).context(std::string(outer)));
}

}  // namespace norvane

/*
 * Makes failures from system error codes and walks the cause chain from the outermost failure
 * inwards to find a code, the innermost cause or the joined text.
 */
#include "libs/runtime/failure.hpp"

#include <cstring>

namespace norvane {

Failure Failure::from_errno(int err) {
    // errno numbers are POSIX codes, which the generic category maps, so the code compares equal
    // to std::errc values.
    return from_error_code(std::error_code(err, std::generic_category()));
}

Failure Failure::from_error_code(std::error_code ec) {
    Failure f(ec.message());
    f.code_ = ec;
    return f;
}

const Failure& Failure::root_cause() const {
    const Failure* f = this;
    while (f->cause_) f = f->cause_.get();
    return *f;
}

std::error_code Failure::code() const {
    // A code of value 0 tests false and is passed over; the outermost real code wins.
    for (const Failure* f = this; f; f = f->cause_.get())
        if (f->code_) return f->code_;
    return {};
}

std::string Failure::render() const {
    std::string out = message_;
    for (const Failure* f = cause_.get(); f; f = f->cause_.get()) {
        out += ": ";
        out += f->message_;
    }
    return out;
}

std::vector<std::string> Failure::chain() const {
    std::vector<std::string> out;
    for (const Failure* f = this; f; f = f->cause_.get()) out.push_back(f->message_);
    return out;
}

}  // namespace norvane

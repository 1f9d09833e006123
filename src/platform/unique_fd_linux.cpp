/*
 * Closes owned descriptors through reset, shared by the destructor and move assignment, which
 * leaves -1 so none is closed twice.
 */
#include "src/platform/unique_fd.hpp"

#include <unistd.h>

namespace norvane::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    reset();
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace norvane::platform

/*
 * Passes a finished message to logging::emit; the recorded file and line are this function's, not
 * the caller's.
 */
#include "libs/sysproxy/package_log.hpp"

namespace norvane::sysproxy {

void package_log(logging::Level level, std::string_view target, std::string message) {
    logging::emit(logging::Record{level, target, target, __FILE__, __LINE__, std::move(message)});
}

}  // namespace norvane::sysproxy

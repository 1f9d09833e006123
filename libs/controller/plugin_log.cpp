#include "libs/controller/plugin_log.hpp"

#include "libs/trace/dispatch.hpp"

namespace norvane::controller {

bool plugin_log_enabled(logging::Level level, std::string_view target) {
    if (!logging::enabled(level)) return false;
    // A capture or the stderr fallback before logging starts sees everything
    // that passes the global threshold; an installed destination may still
    // filter by target.
    auto sink = trace::global_logger();
    if (!sink || !trace::log_level_enabled(level)) return true;
    return sink->enabled(level, target);
}

void plugin_log(logging::Level level, std::string_view target, const char* file, unsigned line,
                std::string message) {
    logging::emit(logging::Record{level, target, target, file, line, std::move(message)});
}

}  // namespace norvane::controller

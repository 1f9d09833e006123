#pragma once
// Keeping the core startable when another program holds the mixed proxy
// port: a free port is chosen for the rest of this run only (the stored
// settings never change), the runtime configuration is regenerated, checked
// and written with it, and the user is told.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/values/value.hpp"

namespace norvane::manager {

// The addresses the core's mixed listener binds for a base configuration:
// 127.0.0.1 unless "allow-lan"; then "bind-address" decides.
Result<std::vector<std::string>> mixed_listener_scope(const values::YamlMapping& base);

enum class PortProbe : std::uint8_t { Available, Conflict, Indeterminate };
// TCP and UDP on every address of the scope.
PortProbe probe_mixed_port_scope(const std::vector<std::string>& scope, std::uint16_t port);

// True when a fallback port is now in force, false when nothing changed.
runtime::Task<Result<bool>> apply_mixed_port_fallback();

// Records a failed fallback (it blocks every later start of this run), logs
// it and tells the front-end.
void record_mixed_port_fallback_failure(const Failure& failure);
// The recorded failure's text, when a fallback failed in this run.
std::optional<std::string> mixed_port_fallback_failure_text();
// Tells the front-end about a fallback not yet announced ("7897,1025").
void flush_mixed_port_fallback_notice();

// How long the notices wait before they are sent (the page may still load).
void set_mixed_port_notice_delay(std::chrono::steady_clock::duration delay);

}  // namespace norvane::manager

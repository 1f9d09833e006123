#pragma once
// The process-wide application handle: every subsystem reaches windows, the
// tray, events and managed state through it. The setup hook sets it once,
// before any task that uses it starts.

#include <memory>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/shell/app.hpp"

namespace norvane::handle {

inline constexpr std::string_view kAppHandleNotInitialized = "App handle not initialized";

// Sets the handle. Fails with "failed to set global app handle" while another
// live application holds it; once that application is gone the handle may be
// set again (a program builds one application, tests build one per case).
Status set_app_handle(const std::shared_ptr<shell::App>& app);

// A clone of the handle; fails with "App handle not initialized" before it
// was set or after its application ended.
Result<std::shared_ptr<shell::App>> app_handle();

// The handle when it is set, else null; for the callers that skip their work
// without a handle rather than failing.
std::shared_ptr<shell::App> app_handle_if_set();

}  // namespace norvane::handle

/*
 * Turns a close request into a hide by cancelling the default close first and looking up the
 * window afterwards.
 */
#include "src/core/notify/main_window_close.hpp"

#include "libs/shell/handle/app_handle.hpp"
#include "src/core/notify/exiting.hpp"
#include "src/core/notify/frontend_event.hpp"

namespace norvane::notify {

void on_main_window_close_requested(shell::RunEvent& event) {
    if (event.kind() != shell::RunEvent::Kind::Window ||
        event.window_event() != shell::WindowEventKind::CloseRequested)
        return;
    if (is_exiting()) return;
    event.prevent_default();
    auto app = handle::app_handle_if_set();
    // The close is already prevented at this point, so without a handle the window simply stays
    // open.
    if (!app) return;
    if (auto window = app->get_window(kMainWebviewLabel)) (void)window->hide();
}

}  // namespace norvane::notify

#include "src/cmd/service_views.hpp"

#include <gtest/gtest.h>

#include "libs/logging/ring_buffer.hpp"
#include "src/utils/runstate/running_mode.hpp"

namespace norvane::cmd {
namespace {

// The core's recent lines as the page reads them: each one whole, however
// the core printed a name a subscription chose.
TEST(ClashLogLines, ThePageGetsEachLineWithItsControlsEscaped) {
    const std::string printed = "level=info msg=\"proxy \\\"A\x1b]0;T\x07\r\xe2\x80\xae\\\"\"";
    logging::clear_log_lines();
    logging::push_log_line(printed);
    logging::push_log_line("plain");
    runstate::set_running_mode(runstate::RunningMode::Sidecar);
    auto lines = runtime::global().block_on(clash_log_lines());
    runstate::set_running_mode(runstate::RunningMode::NotRunning);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "level=info msg=\"proxy \\\"A\\u{1b}]0;T\\u{7}\\r\\u{202e}\\\"\"", "plain"}));
    // The buffer keeps what the core printed, for the end notice's own marking.
    EXPECT_EQ(logging::snapshot_log_lines().front(), printed);
    logging::clear_log_lines();
}

}  // namespace
}  // namespace norvane::cmd

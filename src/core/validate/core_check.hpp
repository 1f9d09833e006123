#pragma once
// The core checks configurations itself: the core executable runs once in its
// check mode on a file, and its exit status and output become a
// ValidationOutcome. Configuration text held in memory is checked through a
// copy in the home folder ("quorvel-check.yaml"), one check at a time, and
// text that already passed with the same core and geo data is not checked again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/enhance/validation.hpp"

namespace norvane::validate {

using enhance::ValidationOutcome;

inline constexpr std::string_view kCheckCopyName = "quorvel-check.yaml";

// Before a check the runtime files the privileged service holds (provider
// caches, geo data) are copied back into the home folder; the service layer
// installs the step that does it. Without one there is nothing to fetch.
using ServiceFilesFetcher = std::function<runtime::Task<void>()>;
void set_service_runtime_files_fetcher(ServiceFilesFetcher fetcher);
runtime::Task<void> fetch_service_runtime_files();

struct CoreCheckOptions {
    // A core still checking after this long is killed; the outcome is then
    // invalid with the timeout kind.
    std::chrono::steady_clock::duration time_limit = std::chrono::seconds(30);
    // Where the core's name comes from: by default `clash_core` of the
    // latest settings document; unset there means the stable core.
    std::function<runtime::Task<std::optional<std::string>>()> core_setting;
};

class CoreChecker {
public:
    explicit CoreChecker(CoreCheckOptions options = {});

    // Checks configuration text through the check copy. Busy while another
    // call of this checker runs; valid at once when the same text passed
    // before with the same core executable and geo data files.
    runtime::Task<Result<ValidationOutcome>> check_config_with_core(std::string configuration);

    // Runs the core's check mode on an existing file. Not serialised: file
    // checks may run beside check_config_with_core.
    runtime::Task<Result<ValidationOutcome>> run_core_check(std::string path);

    bool in_progress() const { return in_progress_.load(std::memory_order_acquire); }
    runtime::Task<std::string> core_name() const;

private:
    CoreCheckOptions options_;
    std::atomic<bool> in_progress_{false};
    std::mutex passed_mutex_;
    std::optional<std::uint64_t> last_passed_;
};

// The program's checker. Its core name comes from the latest settings.
CoreChecker& core_checker();
runtime::Task<Result<ValidationOutcome>> check_config_with_core(std::string configuration);
runtime::Task<Result<ValidationOutcome>> run_core_check(std::string path);

// The fingerprint of one check: the text, the core name, and size and write
// time of the core executable and of the six geo data files of the home folder.
std::uint64_t check_fingerprint(std::string_view configuration, std::string_view core_name);

// The message and kind of a check the core did not pass (exposed for tests):
// stdout when it holds anything, else stderr, else the exit-code text, else
// the terminated text; output that is not UTF-8 is decoded with replacements.
ValidationOutcome rejected_check_outcome(std::optional<int> exit_code, std::string_view stdout_text,
                                         std::string_view stderr_text);

}  // namespace norvane::validate

/*
 * Checks the texts and codes of the failure kinds and the way a kind travels through a chain of
 * failures. The first test builds one failure of each kind and compares code, display text and
 * debug text, then wraps it in a Failure and finds the kind again. The second builds chains with
 * context layers, OS errors and nested kinds, and checks both the kind that is found and the
 * rendered text.
 */
#include "libs/sysproxy/failure_kind.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace norvane::sysproxy {
namespace {

TEST(SystemProxyFailureKind, CodesAndTextsOfEveryKind) {
    struct Case {
        SystemProxyFailure failure;
        std::string_view code;
        std::string text;
        std::string debug;
    };
    // The quotes in the DirectFallback detail show how the two texts differ: the display text
    // keeps them as they are, the debug text puts a backslash before each.
    const Case cases[] = {
        {SystemProxyFailure::privilege_required(), "SYSPROXY_PRIVILEGE_REQUIRED",
         "system proxy write requires elevated privileges", "PrivilegeRequired"},
        {SystemProxyFailure::direct_fallback("pac \"down\""), "SYSPROXY_DIRECT_FALLBACK",
         "system proxy failed and fell back to direct: pac \"down\"",
         R"(DirectFallback { detail: "pac \"down\"" })"},
        {SystemProxyFailure::sidecar_while_service_ready(), "SYSPROXY_SIDECAR_WHILE_SERVICE_READY",
         "system proxy write was refused locally while the service was ready", "SidecarWhileServiceReady"},
        {SystemProxyFailure::guard_stopped("3 failures"), "SYSPROXY_GUARD_STOPPED",
         "system proxy guard stopped after repeated failures: 3 failures",
         R"(GuardStopped { detail: "3 failures" })"},
        {SystemProxyFailure::core_not_ready(), "SYSPROXY_CORE_NOT_READY",
         "the core is not ready, so the system proxy was not enabled", "CoreNotReady"},
        {SystemProxyFailure::system_call_failed(), "SYSPROXY_SYSTEM_CALL_FAILED",
         "a Windows system call failed while writing the system proxy", "SystemCallFailed"},
    };
    for (const Case& c : cases) {
        // Adds the row's code to the message of a failed check, which would otherwise not tell
        // which row it came from.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(system_proxy_failure_code(c.failure.kind), c.code);
        EXPECT_EQ(display_text(c.failure), c.text);
        EXPECT_EQ(debug_text(c.failure), c.debug);
        // The failure itself carries its kind and reads as its display text.
        Failure f = make_failure(c.failure);
        // With no cause beneath it, the rendered text is the display text alone, without a ": "
        // part.
        EXPECT_EQ(f.render(), c.text);
        EXPECT_EQ(find_system_proxy_failure_kind(f), c.failure.kind);
    }
}

// The rendered text joins the layers from the outermost inwards with ": ". It is compared next to
// the kind, which shows that marking a layer adds nothing to what the user reads.
TEST(SystemProxyFailureKind, FoundInAnyLayerOutermostFirst) {
    const auto core = SystemProxyFailure::core_not_ready();
    const auto guard = SystemProxyFailure::guard_stopped("x");
    struct Case {
        std::string name;
        Failure failure;
        // Empty where no layer carries a kind, as in the rows made only of plain text and OS
        // errors.
        std::optional<SystemProxyFailureKind> kind;
        std::string rendered;
    };
    // The row "beneath an os error" needs the search to go on past a code of another category, and
    // the last row needs it to stop at the first kind from outside. "Permission denied" and
    // "Input/output error" are the glibc texts for EACCES and EIO, so those rows depend on the
    // platform's wording.
    const Case cases[] = {
        {"plain failure", Failure("boom").context("failed to restart"), std::nullopt,
         "failed to restart: boom"},
        {"os error only", Failure::from_errno(EACCES).context("failed to write"), std::nullopt,
         "failed to write: Permission denied"},
        {"layer over a cause, under context",
         make_failure(core, Failure("cannot apply system proxy before core readiness")).context("restart"),
         SystemProxyFailureKind::CoreNotReady,
         "restart: the core is not ready, so the system proxy was not enabled: cannot apply system proxy "
         "before core readiness"},
        {"innermost, beneath an os error layer",
         Failure("outer", Failure::from_errno(EIO).context("io").context("mid")).context("top"), std::nullopt,
         "top: outer: mid: io: Input/output error"},
        {"beneath an os error",
         Failure("outer",
                 Failure("io", make_failure(guard)).with_code(std::make_error_code(std::errc::io_error))),
         SystemProxyFailureKind::GuardStopped,
         "outer: io: system proxy guard stopped after repeated failures: x"},
        {"two kinds: the outer one wins", make_failure(guard, make_failure(core)).context("c"),
         SystemProxyFailureKind::GuardStopped,
         "c: system proxy guard stopped after repeated failures: x: the core is not ready, so the system "
         "proxy "
         "was not enabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_system_proxy_failure_kind(c.failure), c.kind);
        EXPECT_EQ(c.failure.render(), c.rendered);
    }
}

}  // namespace
}  // namespace norvane::sysproxy

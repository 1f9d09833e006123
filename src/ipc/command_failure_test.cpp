/*
 * Checks the two halves of failure reporting separately: how a CommandFailure becomes JSON and a
 * rejecting reply, and how each builder picks the code and the detail from a chain of failures.
 * Both tests run over tables of cases and compare complete values, so an extra or missing member
 * fails too.
 */
#include "src/ipc/command_failure.hpp"

#include <gtest/gtest.h>

#include "libs/sysproxy/failure_kind.hpp"

namespace norvane::ipc {
namespace {

using sysproxy::SystemProxyFailure;

// The expected texts are compared byte for byte, so they also fix the member order: code, detail,
// operation. The last case has quotes and a newline in the detail, which must come out escaped.
TEST(CommandFailure, JsonHasCodeAndOperationOnlyWhenPresent) {
    struct Case {
        CommandFailure failure;
        std::string json;
    };
    const Case cases[] = {
        {command_failure_from_detail("x"), R"({"detail":"x"})"},
        {{"PROFILE_DELETE_FAILED", "gone", std::nullopt},
         R"({"code":"PROFILE_DELETE_FAILED","detail":"gone"})"},
        {{std::nullopt, "d", notify::FailedOperation::SystemProxyEnable},
         R"({"detail":"d","operation":"systemProxyEnable"})"},
        {{"SYSPROXY_PRIVILEGE_REQUIRED", "a \"b\"\n", notify::FailedOperation::SystemProxyDisable},
         R"({"code":"SYSPROXY_PRIVILEGE_REQUIRED","detail":"a \"b\"\n","operation":"systemProxyDisable"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(command_failure_json(c.failure), c.json);
        auto reply = serialize_command_failure(c.failure);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.json, c.json);
    }
}

TEST(CommandFailure, BuiltFromAnError) {
    const Failure chain = Failure("outer", Failure("middle", Failure("inner")));
    // The system-proxy failure sits below the added context and has a cause of its own, so finding
    // its code means looking past the outermost failure.
    const Failure proxy_under_context =
        sysproxy::make_failure(SystemProxyFailure::core_not_ready(), Failure("cannot apply before readiness"))
            .context("failed to restart");
    // Here the system-proxy failure is the cause of a plain failure "a". Its code must replace the
    // default "X_FAILED", and must appear even when no default is given.
    const Failure guard_deep = Failure("a", sysproxy::make_failure(SystemProxyFailure::guard_stopped("x")));
    struct Case {
        std::string name;
        CommandFailure built;
        CommandFailure expected;
    };
    const Case cases[] = {
        {"message form",
         command_failure_with_code("PROFILE_ENHANCE_FAILED", chain),
         {"PROFILE_ENHANCE_FAILED", "outer", std::nullopt}},
        {"chain form",
         command_failure_with_chain("PROFILE_READ_FAILED", chain),
         {"PROFILE_READ_FAILED", "outer: middle: inner", std::nullopt}},
        {"classified, no system-proxy failure",
         command_failure_from_error(chain, codes::kCoreRestartFailed),
         {"CORE_RESTART_FAILED", "outer: middle: inner", std::nullopt}},
        {"classified, system-proxy failure under context",
         command_failure_from_error(proxy_under_context, codes::kCoreRestartFailed),
         {"SYSPROXY_CORE_NOT_READY",
          "failed to restart: the core is not ready, so the system proxy was not enabled: cannot apply "
          "before "
          "readiness",
          std::nullopt}},
        {"classified, guard failure deep in the chain",
         command_failure_from_error(guard_deep, "X_FAILED"),
         {"SYSPROXY_GUARD_STOPPED", "a: system proxy guard stopped after repeated failures: x",
          std::nullopt}},
        {"no code of its own, plain failure",
         command_failure_from_error(chain),
         {std::nullopt, "outer: middle: inner", std::nullopt}},
        {"no code of its own, system-proxy failure",
         command_failure_from_error(guard_deep),
         {"SYSPROXY_GUARD_STOPPED", "a: system proxy guard stopped after repeated failures: x",
          std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The defaulted equality compares code, detail and operation together; the trace names the
        // case that differs.
        EXPECT_EQ(c.built, c.expected);
    }
}

}  // namespace
}  // namespace norvane::ipc

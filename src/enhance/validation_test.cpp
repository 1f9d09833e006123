/*
 * Checks the classification of error texts, the choice of notice, and the logging and notice
 * sending together. The first three tests compare plain values; the last runs on the headless
 * fixture, feeds three outcomes through notify_validation_result and compares the events sent and
 * the warnings captured. Expected keys, JSON and messages are spelled out, so rewording one in the
 * program needs the same change here.
 */
#include "src/enhance/validation.hpp"

#include <gtest/gtest.h>

#include "libs/logging/capture.hpp"
#include "src/core/notify/headless_fixture.hpp"

namespace norvane::enhance {
namespace {

using Kind = ValidationErrorKind;

// Rows cover letter case, overlapping markers and both languages. The third row holds "yaml syntax
// error" first and "mapping values are not allowed" after it, yet gives YamlMapping: the position
// in the marker table counts, not the position in the message.
TEST(ClassifyValidationError, FirstMarkerDecides) {
    struct Case {
        const char* message;
        Kind kind;
    };
    const Case cases[] = {
        {"", Kind::CoreRejected},
        {"FILE NOT FOUND: /x/y.yaml", Kind::FileMissing},
        {"YAML syntax error: mapping values are not allowed in this context", Kind::YamlMapping},
        {"failed to read file: YAML syntax error", Kind::FileRead},
        {"无法读取文件", Kind::FileRead},
        {"Script syntax error: syntax check timed out", Kind::ScriptSyntax},
        {"Script must contain a main function", Kind::ScriptMissingMain},
        {"did not find expected key", Kind::YamlSyntax},
        {"failed to apply merge", Kind::YamlMapping},
        {"core check Timeout", Kind::Timeout},
        {"验证超时", Kind::Timeout},
        {"process terminated by signal", Kind::ProcessTerminated},
        {"进程被终止", Kind::ProcessTerminated},
        {"core exited with status 2", Kind::CoreRejected},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_validation_error(c.message), c.kind) << c.message;
}

// Classification lower-cases a copy, so the capital S must survive both in the outcome and in its
// JSON form.
TEST(ValidationOutcome, InvalidFromTextKeepsTheMessage) {
    auto outcome = invalid_outcome_from_text("Script must contain a main function");
    EXPECT_EQ(outcome,
              ValidationOutcome::invalid(Kind::ScriptMissingMain, "Script must contain a main function"));
    EXPECT_EQ(
        ipc::serialize_validation_outcome(outcome),
        R"({"status":"invalid","kind":"scriptMissingMain","message":"Script must contain a main function"})");
}

// YamlSyntax and YamlMapping appear with all three file kinds because their status depends on it.
// The two script kinds are tried with a YAML and a merge file to show that the file kind does not
// matter there.
TEST(ValidationOutcome, NoticeStatusByKindAndFile) {
    using F = ValidationFileKind;
    struct Case {
        ValidationOutcome outcome;
        F file;
        std::string_view status;  // the notice key; empty: no notice
    };
    auto inv = [](Kind k) { return ValidationOutcome::invalid(k, "m"); };
    const Case cases[] = {
        {ValidationOutcome::valid(), F::Yaml, ""},
        {ValidationOutcome::busy(), F::Script, "config_validate::error"},
        {ValidationOutcome::skipped(ValidationSkipReason::Exiting), F::Yaml, "config_validate::error"},
        {inv(Kind::FileMissing), F::Merge, "config_validate::file_not_found"},
        {inv(Kind::FileRead), F::Script, "config_validate::script_error"},
        {inv(Kind::FileRead), F::Merge, "config_validate::yaml_read_error"},
        {inv(Kind::YamlSyntax), F::Yaml, "config_validate::yaml_syntax_error"},
        {inv(Kind::YamlSyntax), F::Merge, "config_validate::merge_syntax_error"},
        {inv(Kind::YamlSyntax), F::Script, "config_validate::script_error"},
        {inv(Kind::YamlMapping), F::Yaml, "config_validate::yaml_mapping_error"},
        {inv(Kind::YamlMapping), F::Merge, "config_validate::merge_mapping_error"},
        {inv(Kind::YamlMapping), F::Script, "config_validate::script_error"},
        {inv(Kind::ScriptSyntax), F::Yaml, "config_validate::script_syntax_error"},
        {inv(Kind::ScriptMissingMain), F::Merge, "config_validate::script_missing_main"},
        {inv(Kind::ProcessTerminated), F::Yaml, "config_validate::process_terminated"},
        {inv(Kind::CoreRejected), F::Script, "config_validate::error"},
        {inv(Kind::Timeout), F::Yaml, "config_validate::error"},
    };
    for (const auto& c : cases) {
        auto status = validation_notice_status(c.outcome, c.file);
        // A missing status becomes the empty string, which the valid row expects.
        EXPECT_EQ(status ? notify::notice_status_key(*status) : "", c.status)
            << ipc::validation_error_kind_name(c.outcome.kind) << " " << static_cast<int>(c.file);
    }
}

using NotifyValidationResult = notify::testing::HeadlessApp;

TEST_F(NotifyValidationResult, LogsAndSendsTheNotice) {
    // Created before the first call, so that the records of all three calls can be captured.
    logging::RecordCapture capture;
    notify_validation_result(ValidationOutcome::valid(), ValidationFileKind::Yaml, "运行时配置");
    notify_validation_result(ValidationOutcome::busy(), ValidationFileKind::Yaml, "运行时配置");
    notify_validation_result(invalid_outcome_from_text("Script syntax error: x"), ValidationFileKind::Script,
                             "脚本文件");
    // Two events for three calls: the valid outcome sends nothing, and the busy one comes first
    // because the calls are made in that order.
    EXPECT_EQ(
        await_events(2),
        (std::vector<std::string>{
            R"(pallow://notice-message ["config_validate::error","Configuration validation is already running"])",
            R"(pallow://notice-message ["config_validate::script_syntax_error","Script syntax error: x"])"}));
    // Other code may log during the test, so only records with the target used by write_warning
    // are compared.
    std::vector<logging::CapturedRecord> warnings;
    for (auto& r : capture.records()) {
        if (r.target == "app_lib::cmd::validate") warnings.push_back(r);
    }
    // ASSERT ends the test on a wrong count, as the lines below index both elements.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].level, logging::Level::Warn);
    EXPECT_EQ(warnings[0].message,
              "[Config] 运行时配置 验证跳过: Configuration validation is already running");
    EXPECT_EQ(warnings[1].message, "[Config] 脚本文件 验证失败: Script syntax error: x");
}

}  // namespace
}  // namespace norvane::enhance

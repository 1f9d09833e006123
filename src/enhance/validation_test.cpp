#include "src/enhance/validation.hpp"

#include <gtest/gtest.h>

#include "libs/logging/capture.hpp"
#include "src/enhance/notice.hpp"

namespace norvane::enhance {
namespace {

using Kind = ValidationErrorKind;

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

TEST(ValidationOutcome, DisplayAndJson) {
    struct Case {
        ValidationOutcome outcome;
        const char* display;
        const char* json;
    };
    const Case cases[] = {
        {ValidationOutcome::valid(), "configuration is valid", R"({"status":"valid"})"},
        {invalid_outcome_from_text("Script must contain a main function"), "Script must contain a main function",
         R"({"status":"invalid","kind":"scriptMissingMain","message":"Script must contain a main function"})"},
        {ValidationOutcome::invalid(Kind::CoreRejected, "a \"b\"\n"), "a \"b\"\n",
         R"({"status":"invalid","kind":"coreRejected","message":"a \"b\"\n"})"},
        {ValidationOutcome::skipped(ValidationSkipReason::Exiting),
         "Configuration validation skipped: application is exiting", R"({"status":"skipped","reason":"exiting"})"},
        {ValidationOutcome::skipped(ValidationSkipReason::Debounced), "Configuration validation skipped: debounced",
         R"({"status":"skipped","reason":"debounced"})"},
        {ValidationOutcome::busy(), "Configuration validation is already running", R"({"status":"busy"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_validation_outcome(c.outcome), c.display);
        std::string json;
        serialize_validation_outcome(json, c.outcome);
        EXPECT_EQ(json, c.json);
    }
}

TEST(ValidationOutcome, NoticeStatusByKindAndFile) {
    using F = ValidationFileKind;
    struct Case {
        ValidationOutcome outcome;
        F file;
        std::string_view status;
    };
    auto inv = [](Kind k) { return ValidationOutcome::invalid(k, "m"); };
    const Case cases[] = {
        {ValidationOutcome::valid(), F::Yaml, ""},
        {ValidationOutcome::busy(), F::Script, kNoticeValidateError},
        {ValidationOutcome::skipped(ValidationSkipReason::Exiting), F::Yaml, kNoticeValidateError},
        {inv(Kind::FileMissing), F::Merge, kNoticeFileNotFound},
        {inv(Kind::FileRead), F::Script, kNoticeScriptError},
        {inv(Kind::FileRead), F::Merge, kNoticeYamlReadError},
        {inv(Kind::YamlSyntax), F::Yaml, kNoticeYamlSyntaxError},
        {inv(Kind::YamlSyntax), F::Merge, kNoticeMergeSyntaxError},
        {inv(Kind::YamlSyntax), F::Script, kNoticeScriptError},
        {inv(Kind::YamlMapping), F::Yaml, kNoticeYamlMappingError},
        {inv(Kind::YamlMapping), F::Merge, kNoticeMergeMappingError},
        {inv(Kind::YamlMapping), F::Script, kNoticeScriptError},
        {inv(Kind::ScriptSyntax), F::Yaml, kNoticeScriptSyntaxError},
        {inv(Kind::ScriptMissingMain), F::Merge, kNoticeScriptMissingMain},
        {inv(Kind::ProcessTerminated), F::Yaml, kNoticeProcessTerminated},
        {inv(Kind::CoreRejected), F::Script, kNoticeValidateError},
        {inv(Kind::Timeout), F::Yaml, kNoticeValidateError},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validation_notice_status(c.outcome, c.file), c.status)
            << validation_error_kind_name(c.outcome.kind) << " " << static_cast<int>(c.file);
    }
}

struct RecordingSink : NoticeSink {
    std::vector<std::pair<std::string, std::string>> sent;
    void send_notice(std::string_view status, std::string_view message) override {
        sent.emplace_back(status, message);
    }
};

TEST(NotifyValidationResult, LogsAndSendsTheNotice) {
    auto sink = std::make_shared<RecordingSink>();
    set_notice_sink(sink);
    logging::RecordCapture capture;
    notify_validation_result(ValidationOutcome::valid(), ValidationFileKind::Yaml, "运行时配置");
    notify_validation_result(ValidationOutcome::busy(), ValidationFileKind::Yaml, "运行时配置");
    notify_validation_result(invalid_outcome_from_text("Script syntax error: x"), ValidationFileKind::Script,
                             "脚本文件");
    set_notice_sink(nullptr);
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(sink->sent, (std::vector<P>{{"config_validate::error", "Configuration validation is already running"},
                                          {"config_validate::script_syntax_error", "Script syntax error: x"}}));
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, logging::Level::Warn);
    EXPECT_EQ(records[0].target, "app_lib::cmd::validate");
    EXPECT_EQ(records[0].message, "[Config] 运行时配置 验证跳过: Configuration validation is already running");
    EXPECT_EQ(records[1].message, "[Config] 脚本文件 验证失败: Script syntax error: x");
}

}  // namespace
}  // namespace norvane::enhance

/*
 * Pins down, through tables of inputs, how a file's kind is chosen and how a failed core run
 * becomes a message and an error kind. The functions under test work on plain values, so no core
 * is started and no file is read. The table loops print the name, text or message of a failing
 * row.
 */
#include <gtest/gtest.h>

#include "src/core/validate/core_check.hpp"
#include "src/core/validate/file_validation.hpp"

namespace norvane::validate {
namespace {

using enhance::ValidationErrorKind;

// The last dot decides, so "a.tar.js" is a script, and a dot in first place starts a hidden name,
// not an extension, so ".yaml" gives no kind.
TEST(FileKind, ExtensionDecidesIgnoringCase) {
    struct Case {
        std::string_view name;
        std::optional<FileKind> kind;
    };
    const Case cases[] = {
        {"a.yaml", FileKind::Yaml},     {"a.YML", FileKind::Yaml}, {"m.Js", FileKind::Script},
        {".yaml", std::nullopt},        {"noext", std::nullopt},   {"a.txt", std::nullopt},
        {"a.tar.js", FileKind::Script},
    };
    for (const auto& c : cases) EXPECT_EQ(kind_from_extension(c.name), c.kind) << c.name;
}

// Rows follow the decision steps: markers of one kind, markers of neither kind ("word"), then
// markers of both. In the mixed "# let it be" rows, "#" counts for YAML and "let " for a script,
// which leaves the choice to the number of key-value lines.
TEST(FileKind, ContentDecidesWithoutExtension) {
    struct Case {
        std::string_view text;
        FileKind kind;
        bool undecided;
    };
    const Case cases[] = {
        {"function main(config) {\n  return config;\n}\n", FileKind::Script, false},
        {"mixed-port: 7890\n", FileKind::Yaml, false},
        {"word", FileKind::Yaml, true},
        {"  - item\n", FileKind::Yaml, false},
        // Both kinds of markers, a strong script marker: a script.
        {"// comment\nfunction main(c) { return {a: 1}; }\n# x\n", FileKind::Script, false},
        // Both kinds, no strong marker: three key-value lines make YAML ...
        {"# let it be\na: 1\nb: 2\nc: 3\n", FileKind::Yaml, false},
        // ... fewer leave it undecided, still YAML.
        {"# let it be\na: 1\n", FileKind::Yaml, true},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so the test fails if the function leaves
        // the flag unwritten.
        bool undecided = !c.undecided;
        EXPECT_EQ(kind_from_content(c.text, undecided), c.kind) << c.text;
        EXPECT_EQ(undecided, c.undecided) << c.text;
    }
}

// A colon counts only with a space after it, which leaves out "b:2", and a line counts once, so
// "y: y: z" adds one.
TEST(FileKind, CountsKeyValueLines) {
    EXPECT_EQ(count_key_value_lines(""), 0u);
    EXPECT_EQ(count_key_value_lines("a: 1\r\nb:2\nc: 3"), 2u);
    EXPECT_EQ(count_key_value_lines("x: \ny: y: z\n\n"), 2u);
}

// Covers the order stdout, stderr, exit code, termination text. The size check at the end counts
// UTF-8 bytes: 43 characters of three bytes plus 5 ASCII bytes make 134.
TEST(RejectedCheck, MessageAndKindFollowTheOutput) {
    struct Case {
        std::optional<int> code;
        std::string out, err;
        std::string message;
        ValidationErrorKind kind;
    };
    const Case cases[] = {
        {1, "level=error msg=\"yaml: mapping values are not allowed in this context\"\n", "stderr ignored",
         "level=error msg=\"yaml: mapping values are not allowed in this context\"\n",
         ValidationErrorKind::YamlMapping},
        {1, "", "proxy 0: missing server\n", "proxy 0: missing server\n", ValidationErrorKind::CoreRejected},
        {1, "", "", "验证进程异常退出，退出码: 1", ValidationErrorKind::CoreRejected},
        {-3, "", "", "验证进程异常退出，退出码: -3", ValidationErrorKind::CoreRejected},
        {std::nullopt, "", "",
         "验证进程被终止，请检查是否有安全软件阻止了内核运行，或电脑 CPU/运行环境是否支持该内核程序。",
         ValidationErrorKind::ProcessTerminated},
        // Output is the message, the kind is still the termination.
        {std::nullopt, "file not found\n", "", "file not found\n", ValidationErrorKind::ProcessTerminated},
        // Output that is not UTF-8 is kept, with replacement characters.
        {1, "bad \xff output", "err text", "bad \xEF\xBF\xBD output", ValidationErrorKind::CoreRejected},
    };
    for (const auto& c : cases) {
        auto outcome = rejected_check_outcome(c.code, c.out, c.err);
        // The function is called only for checks that did not pass, so the status is Invalid in
        // every row and only message and kind vary.
        EXPECT_EQ(outcome.status, ValidationOutcome::Status::Invalid);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(outcome.kind, c.kind) << c.message;
    }
    // The terminated text is the documented 134 bytes.
    EXPECT_EQ(rejected_check_outcome(std::nullopt, "", "").message.size(), 134u);
}

}  // namespace
}  // namespace norvane::validate

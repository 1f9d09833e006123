/*
 * Validates files written to the temporary home and compares status, kind and message. The file's
 * extension, its content and the merge flag decide whether it is only parsed, evaluated as a
 * script or handed to the core. Table tests pass each case through validate and expect_outcome,
 * then use the journal to confirm how often the core was started. The remaining tests cover a
 * script that never ends, a missing file and a program that is exiting.
 */
#include "src/core/validate/file_validation.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "src/core/notify/exiting.hpp"
#include "src/core/validate/tests/check_fixture.hpp"

namespace norvane::validate::testing {
namespace {

using namespace std::chrono_literals;
using enhance::ValidationErrorKind;
using Status = ValidationOutcome::Status;

// Hands its own checker to each validation, so the program's shared one is not touched.
class FileValidation : public CheckFixture {
protected:
    Result<ValidationOutcome> validate(const fs::path& path, bool merge,
                                       std::chrono::steady_clock::duration syntax_limit = 5s) {
        FileValidationOptions options;
        options.syntax_time_limit = syntax_limit;
        options.checker = &checker_;
        return run(validate_config_file(path.string(), merge, options));
    }

    // Can call make_checker here because the base fixture is fully constructed before this member.
    CoreChecker checker_ = make_checker();
};

// Cases built inside a test leave `file` and `text` empty, as only the table loops use them to
// write a file.
struct FileCase {
    std::string name;
    std::string file;
    std::string text;
    bool merge;
    Status status;
    ValidationErrorKind kind;
    std::string message;  // exact, or a prefix when it ends with "*"
};

// An ASSERT in here ends only this helper, so a table loop goes on with its next case.
void expect_outcome(const Result<ValidationOutcome>& outcome, const FileCase& c) {
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().render();
    EXPECT_EQ(outcome->status, c.status) << c.name << ": " << outcome->message;
    if (c.status != Status::Invalid) return;
    EXPECT_EQ(outcome->kind, c.kind) << c.name << ": " << outcome->message;
    // For "YAML syntax error: *" the star is cut off and the rest must begin the message. A lone
    // "*" leaves an empty prefix, which accepts any message, so such a case checks only status and
    // kind.
    if (!c.message.empty() && c.message.back() == '*') {
        EXPECT_TRUE(outcome->message.starts_with(c.message.substr(0, c.message.size() - 1)))
            << c.name << ": " << outcome->message;
    } else {
        EXPECT_EQ(outcome->message, c.message) << c.name;
    }
}

TEST_F(FileValidation, MergeFilesAreOnlyParsed) {
    // The two broken texts show that parse errors are sorted into kinds: an unclosed list is
    // YamlSyntax, while "a: b: c" is YamlMapping. Bytes that are not UTF-8 are reported as a read
    // failure before any parsing error.
    const FileCase cases[] = {
        {"a list", "m.yaml", "- a\n- b\n", true, Status::Valid, {}, ""},
        {"a scalar", "m.yaml", "just text\n", true, Status::Valid, {}, ""},
        // Not sent to the core: a mapping the core would refuse still passes.
        {"core would refuse", "m.yaml", "proxies:\n  - {name: a}\n", true, Status::Valid, {}, ""},
        {"broken YAML", "m.yaml", "a: [1, 2\n", true, Status::Invalid, ValidationErrorKind::YamlSyntax,
         "YAML syntax error: *"},
        {"mapping value in a plain scalar", "m.yaml", "a: b: c\n", true, Status::Invalid,
         ValidationErrorKind::YamlMapping, "YAML syntax error: *"},
        {"not UTF-8", "m.yaml", "a: \xff\n", true, Status::Invalid, ValidationErrorKind::FileRead,
         "Failed to read file: *"},
    };
    for (const auto& c : cases) {
        write_file(home_ / c.file, c.text);
        expect_outcome(validate(home_ / c.file, c.merge), c);
    }
    // Checked once for the whole table: no merge file may start the core, not even one the core
    // would accept.
    EXPECT_TRUE(check_starts().empty());
}

TEST_F(FileValidation, ScriptsAreEvaluatedNotRun) {
    // A script with a syntax error and no main reports the syntax error, so evaluation comes
    // before the search for main. A throw at the top level counts as ScriptSyntax even though main
    // is declared. The name "s.JS" covers the extension in upper case, and the file called
    // "script" has none, so its content has to decide.
    const FileCase cases[] = {
        {"with main",
         "s.js",
         "function main(config, name) { return config; }\n",
         false,
         Status::Valid,
         {},
         ""},
        {"console at top level",
         "s.JS",
         "console.log('hi');\nconst main = (c) => c;\n",
         false,
         Status::Valid,
         {},
         ""},
        {"no main", "s.js", "function helper() { return 1; }\n", false, Status::Invalid,
         ValidationErrorKind::ScriptMissingMain, "Script must contain a main function"},
        {"syntax error", "s.js", "function main(config { return config; }\n", false, Status::Invalid,
         ValidationErrorKind::ScriptSyntax, "Script syntax error: SyntaxError*"},
        {"syntax error and no main", "s.js", "function f( {\n", false, Status::Invalid,
         ValidationErrorKind::ScriptSyntax, "Script syntax error: SyntaxError*"},
        {"top level throws", "s.js", "throw new TypeError('boom');\nfunction main(c) { return c; }\n", false,
         Status::Invalid, ValidationErrorKind::ScriptSyntax, "Script syntax error: TypeError: boom"},
        {"main is never called",
         "s.js",
         "function main(c) { throw new Error('x'); }\n",
         false,
         Status::Valid,
         {},
         ""},
        {"content decides without extension",
         "script",
         "function main(config) {\n  return config;\n}\n",
         false,
         Status::Valid,
         {},
         ""},
        {"not UTF-8", "s.js", "function main(c) { return '\xff'; }\n", false, Status::Invalid,
         ValidationErrorKind::FileRead, "Failed to read script file: *"},
    };
    for (const auto& c : cases) {
        write_file(home_ / c.file, c.text);
        expect_outcome(validate(home_ / c.file, c.merge), c);
    }
    // Scripts are judged by the JavaScript engine alone.
    EXPECT_TRUE(check_starts().empty());
}

TEST_F(FileValidation, AScriptThatNeverEndsIsStoppedAtTheLimit) {
    // main is present and the code is valid, so the endless loop is the only thing that can fail
    // the check.
    write_file(home_ / "loop.js", "function main(c) { return c; }\nwhile (true) {}\n");
    auto start = std::chrono::steady_clock::now();
    auto outcome = validate(home_ / "loop.js", false, 300ms);
    // Left alone, the script would never end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // A timeout gets a fixed text in place of the engine's own error, so the message is compared
    // exactly.
    expect_outcome(outcome, {"loop", "", "", false, Status::Invalid, ValidationErrorKind::ScriptSyntax,
                             "Script syntax error: syntax check timed out"});
    // The engine's thread is free again: the next check runs normally.
    write_file(home_ / "ok.js", "function main(c) { return c; }\n");
    expect_outcome(validate(home_ / "ok.js", false), {"after", "", "", false, Status::Valid, {}, ""});
}

TEST_F(FileValidation, YamlFilesGoToTheCore) {
    // Covers both extensions and two files without one. The single word gives no clear sign of its
    // kind, and the expected CoreRejected shows that it is treated as YAML.
    const FileCase cases[] = {
        {"profile", "p.yaml", "mixed-port: 7890\n", false, Status::Valid, {}, ""},
        {"by content", "profile", "mixed-port: 7890\nmode: rule\n", false, Status::Valid, {}, ""},
        {"a plain word", "word", "word\n", false, Status::Invalid, ValidationErrorKind::CoreRejected, "*"},
        {"rejected", "bad.yml", "proxies:\n  - {name: a}\n", false, Status::Invalid,
         ValidationErrorKind::CoreRejected, "*"},
    };
    for (const auto& c : cases) {
        write_file(home_ / c.file, c.text);
        expect_outcome(validate(home_ / c.file, c.merge), c);
    }
    // One start per case: each file went to the core, the accepted ones and the rejected ones
    // alike.
    EXPECT_EQ(check_starts().size(), 4u);
}

TEST_F(FileValidation, AMissingFileAndAnExitingProgram) {
    fs::path missing = home_ / "gone.yaml";
    // A missing file is an Invalid outcome rather than a failed call, and the merge flag makes no
    // difference to the message.
    expect_outcome(validate(missing, false),
                   {"missing", "", "", false, Status::Invalid, ValidationErrorKind::FileMissing,
                    "File not found: " + missing.string()});
    expect_outcome(validate(missing, true),
                   {"missing merge", "", "", true, Status::Invalid, ValidationErrorKind::FileMissing,
                    "File not found: " + missing.string()});
    notify::set_exiting(true);
    // The file is still missing, yet the result is Skipped: exiting takes precedence over the
    // missing file.
    auto skipped = validate(missing, false);
    // Put back before the ASSERT, so that a failure here cannot leave the flag set for other
    // tests.
    notify::set_exiting(false);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->status, Status::Skipped);
}

}  // namespace
}  // namespace norvane::validate::testing

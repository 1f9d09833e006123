/*
 * Compares the writers' output with complete strings, so member order, spacing and escaping are
 * all fixed by the expectations. Outcomes are made through the factory functions of their types,
 * and edge values such as an empty reason and the largest delay are included.
 */
#include "src/utils/results/result_encodings.hpp"

#include <gtest/gtest.h>

namespace norvane::ipc {
namespace {

TEST(ValidationOutcome, JsonAndDisplayText) {
    struct Case {
        ValidationOutcome outcome;
        std::string json;
        std::string text;
    };
    // Each row checks both forms of one outcome. In the first Invalid row the JSON holds the
    // quotes and line break as escapes, while the display text keeps the raw characters.
    const Case cases[] = {
        {ValidationOutcome::valid(), R"({"status":"valid"})", "configuration is valid"},
        {ValidationOutcome::invalid(ValidationErrorKind::YamlSyntax, "bad \"key\"\nline 2"),
         R"({"status":"invalid","kind":"yamlSyntax","message":"bad \"key\"\nline 2"})",
         "bad \"key\"\nline 2"},
        {ValidationOutcome::invalid(ValidationErrorKind::CoreRejected, "no"),
         R"({"status":"invalid","kind":"coreRejected","message":"no"})", "no"},
        {ValidationOutcome::skipped(ValidationSkipReason::Exiting),
         R"({"status":"skipped","reason":"exiting"})",
         "Configuration validation skipped: application is exiting"},
        {ValidationOutcome::skipped(ValidationSkipReason::Debounced),
         R"({"status":"skipped","reason":"debounced"})", "Configuration validation skipped: debounced"},
        {ValidationOutcome::busy(), R"({"status":"busy"})", "Configuration validation is already running"},
    };
    for (const Case& c : cases) {
        // Labels a failed expectation with the row's JSON, since the loop gives no other hint of
        // the row.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(serialize_validation_outcome(c.outcome), c.json);
        EXPECT_EQ(display_validation_outcome(c.outcome), c.text);
    }
}

TEST(ValidationOutcome, ErrorKindsInTheirOrder) {
    const char* names[] = {"fileMissing",  "fileRead",          "yamlSyntax",
                           "yamlMapping",  "scriptSyntax",      "scriptMissingMain",
                           "coreRejected", "processTerminated", "timeout"};
    // Casting the plain numbers 0 to 8 ties each name to the enumerator's value, so reordering
    // either the enum or the name table fails here.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(validation_error_kind_name(static_cast<ValidationErrorKind>(i)), names[i]);
}

TEST(ResultEncodings, StateTextsForLogRecords) {
    EXPECT_EQ(proxy_write_path_text(ProxyWritePath::Local), "Local");
    EXPECT_EQ(proxy_write_path_text(ProxyWritePath::Service), "Service");
}

TEST(ResultEncodings, ServiceInstallStreamIdAndDelay) {
    EXPECT_EQ(serialize_service_install_outcome(ServiceInstallOutcome::service_installed()),
              R"({"status":"installed"})");
    // An empty reason must stay in the object as an empty string.
    EXPECT_EQ(serialize_service_install_outcome(ServiceInstallOutcome::sidecar("")),
              R"({"status":"sidecar","reason":""})");
    EXPECT_EQ(serialize_service_install_outcome(ServiceInstallOutcome::sidecar("no \"pipe\"")),
              R"({"status":"sidecar","reason":"no \"pipe\""})");

    // Each byte holds its own index, so a swapped byte or a misplaced dash shows in the text.
    StreamId ascending{};
    for (std::uint8_t i = 0; i < 16; ++i) ascending[i] = i;
    EXPECT_EQ(uuid_to_json_value(ascending), R"("00010203-0405-0607-0809-0a0b0c0d0e0f")");
    StreamId high;
    // Both halves of 0xAB are above 9, which checks that letters come out in lower case.
    high.fill(0xAB);
    EXPECT_EQ(uuid_to_json_value(high), R"("abababab-abab-abab-abab-abababababab")");
    // 32 digits, 4 dashes and 2 quotes.
    EXPECT_EQ(uuid_to_json_value(high).size(), 38u);

    EXPECT_EQ(proxy_delay_to_json_value(0), R"({"delay":0})");
    EXPECT_EQ(proxy_delay_to_json_value(12), R"({"delay":12})");
    // The largest 32-bit value; passing through a signed 32-bit type would turn it into -1.
    EXPECT_EQ(proxy_delay_to_json_value(4294967295u), R"({"delay":4294967295})");
}

}  // namespace
}  // namespace norvane::ipc

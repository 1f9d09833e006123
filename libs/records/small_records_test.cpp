/*
 * Checks the exact JSON text written for service proxy modes, service requests, failed operation
 * names and update preferences. Records are built in memory, serialized and compared with whole
 * strings, so member order, spacing and escapes count as part of the expected result. The longest
 * text is also parsed back to show that its escapes decode to the original values.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/records/service_payload.hpp"
#include "libs/records/update_prefs.hpp"
#include "libs/values/json.hpp"

namespace norvane::config {
namespace {

TEST(ServicePayload, ModesAreTaggedObjects) {
    struct Case {
        ServiceProxyMode mode;
        std::string_view json;
    };
    // The expected texts have their keys in alphabetical order, "bypass" before "mode", although
    // the serializer sets "mode" first. An empty bypass is still written.
    for (const Case& c : {Case{ServiceProxyDisabled{}, R"({"mode":"disabled"})"},
                          Case{ServiceProxyGlobal{"127.0.0.1", 80, ""},
                               R"({"bypass":"","host":"127.0.0.1","mode":"global","port":80})"},
                          Case{ServiceProxyPac{"http://127.0.0.1:33331/commands/pac"},
                               R"({"mode":"pac","url":"http://127.0.0.1:33331/commands/pac"})"}}) {
        EXPECT_EQ(values::json_value_to_text(serialize_service_proxy_mode(c.mode)), c.json);
    }
    // The existing members must survive, and "payload" lands between "credentials" and "session"
    // because of the sorted keys.
    values::JsonValue request = {{"credentials", {{"token", "t"}}}, {"session", "s"}};
    serialize_service_payload_request(request, ServiceProxyMode{ServiceProxyPac{"u"}});
    EXPECT_EQ(values::json_value_to_text(request),
              R"({"credentials":{"token":"t"},"payload":{"mode":"pac","url":"u"},"session":"s"})");
    // Without a mode the member is still there, as an explicit null rather than left out.
    values::JsonValue status = {{"credentials", nullptr}};
    serialize_service_payload_request(status, std::nullopt);
    EXPECT_EQ(values::json_value_to_text(status), R"({"credentials":null,"payload":null})");
}

TEST(FailedOperationJson, WritesTheQuotedName) {
    std::string out;
    serialize_failed_operation(out, FailedOperation::SystemProxyGuard);
    // The quotes are part of the output, whereas failed_operation_text gives the bare name.
    EXPECT_EQ(out, "\"systemProxyGuard\"");
    EXPECT_EQ(failed_operation_text(FailedOperation::SystemProxyRestore), "systemProxyRestore");
}

TEST(UpdatePrefsJson, WritesEveryMemberIndented) {
    UpdatePrefs prefs;
    prefs.line = "auto";
    // A list that is set but empty must be written as [], while the unset one in the next check
    // gives null.
    prefs.lines = std::vector<UpdateLine>{};
    EXPECT_EQ(
        serialize_update_prefs_json(prefs),
        "{\n  \"line\": \"auto\",\n  \"device_id\": null,\n  \"last_pub_date\": null,\n  \"lines\": [],\n"
        "  \"lines_issued\": null\n}");
    // Even with nothing set, all five members appear, each as null.
    EXPECT_EQ(serialize_update_prefs_json(UpdatePrefs{}),
              "{\n  \"line\": null,\n  \"device_id\": null,\n  \"last_pub_date\": null,\n  \"lines\": null,\n"
              "  \"lines_issued\": null\n}");

    UpdatePrefs full;
    full.device_id = "0123456789abcdef0123456789abcdef";
    // The values carry a quote, a backslash and Chinese text: the first two must come out escaped,
    // the last as plain UTF-8. Two entries also show the comma and the indentation between list
    // elements.
    full.lines =
        std::vector<UpdateLine>{{"cn", "国内线路", "China \"A\"", "https://a.example.com/x\\y", true},
                                {"gl", "全球", "Global", "https://b.example.com/", false}};
    full.lines_issued = "2025-03-01T00:00:00Z";
    std::string text = serialize_update_prefs_json(full);
    EXPECT_EQ(text,
              "{\n  \"line\": null,\n  \"device_id\": \"0123456789abcdef0123456789abcdef\",\n"
              "  \"last_pub_date\": null,\n  \"lines\": [\n    {\n      \"id\": \"cn\",\n"
              "      \"name_zh\": \"国内线路\",\n      \"name_en\": \"China \\\"A\\\"\",\n"
              "      \"base\": \"https://a.example.com/x\\\\y\",\n      \"rand_label\": true\n    },\n"
              "    {\n      \"id\": \"gl\",\n      \"name_zh\": \"全球\",\n      \"name_en\": \"Global\",\n"
              "      \"base\": \"https://b.example.com/\",\n      \"rand_label\": false\n    }\n  ],\n"
              "  \"lines_issued\": \"2025-03-01T00:00:00Z\"\n}");
    // The text is JSON that reads back to the same members.
    auto back = nlohmann::json::parse(text);
    // Parsing undoes the escapes, so the quotes around A are back without their backslashes.
    EXPECT_EQ(back["lines"][0]["name_en"], "China \"A\"");
    EXPECT_EQ(back["lines"][1]["rand_label"], false);
}

}  // namespace
}  // namespace norvane::config

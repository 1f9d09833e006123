/*
 * Checks the reader and the writer of the connection snapshot against each other and against fixed
 * replies. The bodies of the case table and the full fixture are read, written back and read
 * again, and both snapshots must compare equal, so a field the writer drops or renames shows up as
 * a difference. Exact output text is compared only for the empty snapshot. Refused bodies are
 * checked by the start of the rendered failure.
 */
#include "libs/records/connections.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "libs/controller/model/test_fixtures.hpp"

namespace norvane::config {
namespace {

std::string write(const Connections& c) {
    std::string out;
    serialize_connections_json(out, c);
    return out;
}

TEST(ConnectionsJson, FixtureSurvivesReadWriteRead) {
    auto first =
        deserialize_connections_json(controller::testing::read_controller_fixture("connections.json"));
    ASSERT_TRUE(first) << first.error().render();
    ASSERT_TRUE(first->connections);
    // The lines below take the front element and index 6, so a wrong count has to stop the test
    // here.
    ASSERT_EQ(first->connections->size(), 8u);
    EXPECT_EQ(first->memory, 61431808u);
    const Connection& tun = first->connections->front();
    EXPECT_EQ(tun.metadata.type, controller::InboundKind::Tun);
    EXPECT_EQ(tun.metadata.dns_mode, controller::DnsModeKind::FakeIp);
    EXPECT_EQ(tun.metadata.destination_port, "443");
    EXPECT_EQ(tun.chains.back(), "🚀 节点选择");
    // Tests for no value at all; an empty list would fail here.
    EXPECT_FALSE(tun.provider_chains);
    EXPECT_EQ((*first->connections)[6].metadata.type, controller::InboundKind::Inner);

    auto second = deserialize_connections_json(write(*first));
    ASSERT_TRUE(second) << second.error().render();
    // The defaulted equality takes in other_fields too, so keys the records do not know have to
    // survive the writing as well.
    EXPECT_EQ(*second, *first);

    auto empty =
        deserialize_connections_json(controller::testing::read_controller_fixture("connections_empty.json"));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->connections);
    // The exact text also fixes the order of the members, and that nothing follows "memory" when
    // there are no other keys.
    EXPECT_EQ(write(*empty), R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0})");
}

TEST(ConnectionsJson, ReadsWhatTheCoreMaySend) {
    struct Case {
        std::string_view body;
        // Runs on the first reading only; the second reading is compared with the first as a
        // whole.
        std::function<void(const Connections&)> check;
    };
    const Case cases[] = {
        {"{}", [](const Connections& c) { EXPECT_EQ(c, Connections{}); }},
        {"{}\n", [](const Connections&) {}},
        {R"({"connections":[]})", [](const Connections& c) { EXPECT_EQ(c.connections->size(), 0u); }},
        {R"({"connections":[{}]})",
         [](const Connections& c) {
             const Connection& one = c.connections->at(0);
             EXPECT_EQ(one, Connection{});
             // Together with the line before, this ties init_empty_keyed_record() to
             // default-constructed metadata: the two have to stay equal.
             EXPECT_EQ(one.metadata, controller::init_empty_keyed_record());
         }},
        {R"({"connections":[{"upload":18446744073709551615,"providerChains":null}]})",
         [](const Connections& c) { EXPECT_EQ(c.connections->at(0).upload, UINT64_MAX); }},
        {R"({"connections":[{"providerChains":[]}]})",
         [](const Connections& c) {
             // An optional without a value never equals a plain vector, so this tells an empty
             // list from an absent one.
             EXPECT_EQ(c.connections->at(0).provider_chains, std::vector<std::string>{});
         }},
        {R"({"connections":[{"destinationIP":"1.1.1.1","x":1,"x":{"y":2}}]})",
         [](const Connections& c) {
             const Connection& one = c.connections->at(0);
             // A metadata key placed directly on the connection is not taken as metadata: it is
             // kept in other_fields and destination_ip stays empty.
             EXPECT_EQ(one.metadata.destination_ip, "");
             EXPECT_TRUE(one.other_fields.contains("destinationIP"));
             // Of a repeated unknown key the last value stays: "x" is first 1, then {"y":2}. A
             // repeated known key is refused instead, see RefusesBadValues.
             EXPECT_EQ(*one.other_fields.find("x"), nlohmann::json::parse(R"({"y":2})"));
         }},
        {R"({"DownloadTotal":5})",
         [](const Connections& c) {
             // Keys match by exact case, so "DownloadTotal" counts as unknown and the total keeps
             // its 0.
             EXPECT_EQ(c.download_total, 0u);
             EXPECT_TRUE(c.other_fields.contains("DownloadTotal"));
         }},
        {R"({"connections":[{"id":"a"},{"id":"a"}]})",
         [](const Connections& c) { EXPECT_EQ(c.connections->size(), 2u); }},
    };
    for (const Case& c : cases) {
        auto s = deserialize_connections_json(c.body);
        ASSERT_TRUE(s) << c.body << ": " << s.error().render();
        c.check(*s);
        auto again = deserialize_connections_json(write(*s));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *s) << c.body;
    }
}

TEST(ConnectionsJson, RefusesBadValues) {
    struct Case {
        std::string_view body, error;
    };
    // The braced list becomes an initializer_list, which the range-for keeps alive for the whole
    // loop; each element names Case so that its type can be deduced.
    for (const Case& c : {
             Case{"", "EOF while parsing a value"},
             Case{"  ", "EOF while parsing a value"},
             Case{"[]", "invalid type: sequence, expected struct Connections"},
             Case{"{} 5", "trailing characters"},
             Case{R"({"connections":{}})", "invalid type: map, expected a sequence"},
             Case{R"({"connections":[null]})", "invalid type: null, expected struct Connection"},
             Case{R"({"connections":[[]]})", "invalid type: sequence, expected struct Connection"},
             Case{R"({"connections":[{"upload":-1}]})", "invalid value: integer `-1`, expected u64"},
             Case{R"({"connections":[{"upload":1.0}]})", "invalid type: floating point `1.0`, expected u64"},
             Case{R"({"connections":[{"upload":1e3}]})",
                  "invalid type: floating point `1000.0`, expected u64"},
             Case{R"({"connections":[{"upload":"5"}]})", "invalid type: string \"5\", expected u64"},
             Case{R"({"downloadTotal":0,"downloadTotal":0})", "duplicate field `downloadTotal`"},
             Case{R"({"memory":null})", "invalid type: null, expected u64"},
             Case{R"({"connections":[{"chains":null}]})", "invalid type: null, expected a sequence"},
             Case{R"({"connections":[{"metadata":null}]})",
                  "invalid type: null, expected struct ConnectionMetaData"},
             Case{R"({"connections":[{"metadata":{"uid":-1}}]})",
                  "invalid value: integer `-1`, expected u32"},
             Case{R"({"connections":[{"id":null}]})", "invalid type: null, expected a string"},
         }) {
        auto s = deserialize_connections_json(c.body);
        ASSERT_FALSE(s) << c.body;
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with test; whatever follows the expected text is not compared.
        EXPECT_EQ(s.error().render().rfind(c.error, 0), 0u) << c.body << " gave " << s.error().render();
    }
}

}  // namespace
}  // namespace norvane::config

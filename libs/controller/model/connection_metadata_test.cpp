/*
 * Checks that ConnectionMetaData survives the way from JSON text to record and back. One helper
 * reads a complete text, the other writes a record, and the tests run small JSON objects through
 * them. They cover defaults for missing members, enumeration spellings the record does not list,
 * keys it does not name, and the start of the message for refused input.
 */
#include "libs/controller/model/connection_metadata.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace norvane::controller {
namespace {

// The opening brace is consumed here because the deserializer is called with the reader already
// inside the object. finish runs only after a successful read, so an earlier failure is returned
// unchanged.
Result<ConnectionMetaData> read_meta(std::string_view text) {
    JsonReader r(text);
    if (auto s = r.begin_object("struct ConnectionMetaData"); !s) return std::unexpected(s.error());
    auto m = deserialize_connection_metadata_json(r);
    if (m) {
        if (auto s = r.finish(); !s) return std::unexpected(s.error());
    }
    return m;
}

std::string write_meta(const ConnectionMetaData& m) {
    std::string out;
    serialize_connection_metadata_json(out, m);
    return out;
}

// Missing members are no failure. The whole output text is compared, which pins the member order
// too: a missing text is written as "", a missing list as null and a missing number as 0.
TEST(ConnectionMetaDataJson, EmptyObjectIsWrittenWithAllMembers) {
    auto m = read_meta("{}");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, init_empty_keyed_record());
    EXPECT_EQ(write_meta(*m),
              R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"","sourceGeoIP":null,)"
              R"("destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"","sourcePort":"",)"
              R"("destinationPort":"","inboundIP":"","inboundPort":"","inboundName":"","inboundUser":"",)"
              R"("host":"","dnsMode":"normal","uid":0,"process":"","processPath":"","specialProxy":"",)"
              R"("specialRules":"","remoteDestination":"","dscp":0,"sniffHost":""})");
}

// Spellings are matched by case: Socks5 is listed while SOCKS5 is kept as an other value, and both
// are written back as they came. An empty network is also an other value, not the default tcp.
TEST(ConnectionMetaDataJson, EnumerationsKeepUnlistedSpellings) {
    struct Case {
        std::string_view text, key, written;
        bool other;
    };
    for (const Case& c : {Case{R"({"type":"Socks5"})", "type", "Socks5", false},
                          Case{R"({"type":"SOCKS5"})", "type", "SOCKS5", true},
                          Case{R"({"type":"Hysteria"})", "type", "Hysteria", true},
                          Case{R"({"type":"TrustTunnel"})", "type", "TrustTunnel", false},
                          Case{R"({"network":"udp"})", "network", "udp", false},
                          Case{R"({"network":"UDP"})", "network", "UDP", true},
                          Case{R"({"network":""})", "network", "", true},
                          Case{R"({"dnsMode":"fake-ip"})", "dnsMode", "fake-ip", false},
                          Case{R"({"dnsMode":"fakeip"})", "dnsMode", "fakeip", true}}) {
        auto m = read_meta(c.text);
        ASSERT_TRUE(m) << c.text;
        bool other = c.key == "type"      ? m->type.is_other()
                     : c.key == "network" ? m->network.is_other()
                                          : m->dns_mode.is_other();
        EXPECT_EQ(other, c.other) << c.text;
        EXPECT_EQ(nlohmann::json::parse(write_meta(*m))[std::string(c.key)], c.written) << c.text;
    }
}

TEST(ConnectionMetaDataJson, ValuesAndKeptKeys) {
    struct Case {
        std::string_view text;
        std::function<void(const ConnectionMetaData&)> check;
    };
    const Case cases[] = {
        {R"({"sourcePort":"443","uid":4294967295,"dscp":255})",
         [](const ConnectionMetaData& m) {
             EXPECT_EQ(m.source_port, "443");
             // The largest u32 and, on the next line, the largest u8 are still accepted;
             // RefusesBadValues tries one more of each.
             EXPECT_EQ(m.uid, 4294967295u);
             EXPECT_EQ(m.dscp, 255);
         }},
        {R"({"sourceGeoIP":null,"destinationGeoIP":[]})",
         [](const ConnectionMetaData& m) {
             EXPECT_FALSE(m.source_geo_ip);
             // ASSERT_TRUE leaves just this lambda, which is enough to keep the next check from
             // reading a missing list.
             ASSERT_TRUE(m.destination_geo_ip);
             EXPECT_TRUE(m.destination_geo_ip->empty());
         }},
        {R"({"sourceGeoIP":["CN","HK"]})",
         [](const ConnectionMetaData& m) {
             EXPECT_EQ(m.source_geo_ip, (std::vector<std::string>{"CN", "HK"}));
         }},
        {R"({"SourceIP":"1.1.1.1","sourceIp":"2","\u0075id":7,"a":{"b":[1,null]},"a":"later"})",
         [](const ConnectionMetaData& m) {
             EXPECT_EQ(m.source_ip, "");
             EXPECT_EQ(m.uid, 7u);
             EXPECT_EQ(m.other_fields.size(), 3u);
             EXPECT_EQ(*m.other_fields.find("a"), "later");
         }},
    };
    for (const Case& c : cases) {
        auto m = read_meta(c.text);
        ASSERT_TRUE(m) << c.text << ": " << m.error().render();
        c.check(*m);
        // A second trip would show a lost key, or a null list turned into an empty one.
        auto again = read_meta(write_meta(*m));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *m) << c.text;
    }
}

TEST(ConnectionMetaDataJson, RefusesBadValues) {
    struct Case {
        std::string_view text, error;
    };
    // An integer out of range is an invalid value, while another kind of value is an invalid type,
    // even 1.0 for an integer field. A null member counts as given, so a second sourceGeoIP is a
    // duplicate.
    for (const Case& c : {
             Case{R"({"sourcePort":443})", "invalid type: integer `443`, expected a string"},
             Case{R"({"sourcePort":null})", "invalid type: null, expected a string"},
             Case{R"({"uid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
             Case{R"({"uid":-1})", "invalid value: integer `-1`, expected u32"},
             Case{R"({"uid":1.0})", "invalid type: floating point `1.0`, expected u32"},
             Case{R"({"uid":"1"})", "invalid type: string \"1\", expected u32"},
             Case{R"({"dscp":256})", "invalid value: integer `256`, expected u8"},
             Case{R"({"dscp":1.5})", "invalid type: floating point `1.5`, expected u8"},
             Case{R"({"sourceGeoIP":["CN",1]})", "invalid type: integer `1`, expected a string"},
             Case{R"({"host":"a","host":"b"})", "duplicate field `host`"},
             Case{R"({"sourceGeoIP":null,"sourceGeoIP":[]})", "duplicate field `sourceGeoIP`"},
             Case{R"({"type":1})", "invalid type: integer `1`, expected a string"},
             Case{R"({"host":"a",})", "trailing comma"},
             Case{"[]", "invalid type: sequence, expected struct ConnectionMetaData"},
         }) {
        auto m = read_meta(c.text);
        ASSERT_FALSE(m) << c.text;
        // rfind from position 0 can match only at the start, so this is a prefix test and the
        // message may go on after the expected words.
        EXPECT_EQ(m.error().render().rfind(c.error, 0), 0u) << c.text << " gave " << m.error().render();
    }
}

}  // namespace
}  // namespace norvane::controller

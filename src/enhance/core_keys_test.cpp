#include "src/enhance/core_keys.hpp"

#include <gtest/gtest.h>

#include "src/enhance/test_support.hpp"

namespace norvane::enhance {
namespace {

using testing::dump;
using testing::normal;
using testing::ym;

TEST(CoreKeys, TheEntryTheCoreReadsForAName) {
    struct Case {
        const char* name;
        const char* yaml;
        const char* field;
        KeyMatch match;
        std::optional<std::size_t> index;  // of the entry read, none when none is
    };
    const Case cases[] = {
        {"the exact key", "{a: 1, path: x}", "path", KeyMatch::AnyCase, 1},
        {"the exact key before an earlier spelling", "{PATH: x, path: y}", "path", KeyMatch::AnyCase, 1},
        {"a spelling in capitals", "{a: 1, PATH: x}", "path", KeyMatch::AnyCase, 1},
        {"mixed letters", "{pAtH: x}", "path", KeyMatch::AnyCase, 0},
        {"the first of two spellings", "{Path: x, PATH: y}", "path", KeyMatch::AnyCase, 0},
        {"a tagged key counts as its text", "{!x path: x}", "path", KeyMatch::AnyCase, 0},
        {"a tagged spelling in capitals", "{!x Path: x}", "path", KeyMatch::AnyCase, 0},
        {"not a longer key", "{paths: x, path-x: y}", "path", KeyMatch::AnyCase, std::nullopt},
        {"not a shorter key", "{pat: x}", "path", KeyMatch::AnyCase, std::nullopt},
        {"not a key with a space", "{'path ': x}", "path", KeyMatch::AnyCase, std::nullopt},
        {"not a key that is no text", "1: x\n? [path]\n: y\n", "path", KeyMatch::AnyCase, std::nullopt},
        {"underscore for dash in proxies", "{private_key: x}", "private-key", KeyMatch::AnyCaseDashes, 0},
        {"underscore in capitals", "{Private_Key: x}", "private-key", KeyMatch::AnyCaseDashes, 0},
        {"no underscore for dash in providers", "{private_key: x}", "private-key", KeyMatch::AnyCase,
         std::nullopt},
        {"a dash is no underscore", "{private-key: x}", "private_key", KeyMatch::AnyCaseDashes, std::nullopt},
        {"the Kelvin sign is a k", "{\"private-\\u212Aey\": x}", "private-key", KeyMatch::AnyCase, 0},
        {"the long s is an s", "{\"li\\u017Ften\": x}", "listen", KeyMatch::AnyCaseDashes, 0},
        {"a dotted capital I is no i", "{\"l\\u0130sten\": x}", "listen", KeyMatch::AnyCaseDashes,
         std::nullopt},
        {"a full-width letter is no letter", "{\"\\uFF43a\": x}", "ca", KeyMatch::AnyCase, std::nullopt},
        {"a plain section reads the exact key only", "{Listen: x}", "listen", KeyMatch::Exact, std::nullopt},
        {"a plain section with the exact key", "{Listen: x, listen: y}", "listen", KeyMatch::Exact, 1},
    };
    for (const auto& c : cases) {
        auto m = ym(c.yaml);
        EXPECT_EQ(core_key_index(m, c.field, c.match), c.index) << c.name;
        const values::YamlValue* v = core_value(m, c.field, c.match);
        EXPECT_EQ(v, c.index ? &m.value_at(*c.index) : nullptr) << c.name;
    }
}

// One spelling stays, the one the core reads, and the others are named
// where they stood; keys no check reads keep all their spellings.
TEST(CoreKeys, OnlyTheSpellingTheCoreReadsStays) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
        std::vector<std::string> dropped;
    };
    const Case cases[] = {
        {"one spelling each stays as it is",
         "proxies:\n  - {name: S, Private-Key: /k, CA: /c}\nproxy-providers:\n  p: {PATH: x, Type: http}\n",
         "proxies:\n  - {name: S, Private-Key: /k, CA: /c}\nproxy-providers:\n  p: {PATH: x, Type: http}\n",
         {}},
        {"the exact key stays in a provider",
         "proxy-providers:\n  p: {Path: a, type: http, path: b, PATH: c}\n",
         "proxy-providers:\n  p: {type: http, path: b}\n",
         {"proxy-providers.p.Path", "proxy-providers.p.PATH"}},
        {"the first spelling stays without the exact key",
         "rule-providers:\n  r: {pAth: a, PATH: b, behavior: domain}\n",
         "rule-providers:\n  r: {pAth: a, behavior: domain}\n",
         {"rule-providers.r.PATH"}},
        {"a proxy's underscore spelling",
         "proxies:\n  - {name: A, private_key: /a, Private-Key: /b}\n  - {name: B, certificate: /c, "
         "Certificate: /d}\n",
         "proxies:\n  - {name: A, private_key: /a}\n  - {name: B, certificate: /c}\n",
         {"proxies.0.Private-Key", "proxies.1.Certificate"}},
        {"a provider's underscore spelling is another key",
         "proxy-providers:\n  p: {path: a, pa_th: b}\n",
         "proxy-providers:\n  p: {path: a, pa_th: b}\n",
         {}},
        {"a listener's address",
         "listeners:\n  - {name: in, LISTEN: 0.0.0.0, listen: 127.0.0.1, Private_Key: /k, private-key: /l}\n",
         "listeners:\n  - {name: in, listen: 127.0.0.1, private-key: /l}\n",
         {"listeners.0.LISTEN", "listeners.0.Private_Key"}},
        {"the inline proxies of a provider under another spelling",
         "proxy-providers:\n  p: {type: inline, Payload: [{name: S, CA: /a, ca: /b}], PAYLOAD: []}\n",
         "proxy-providers:\n  p: {type: inline, Payload: [{name: S, ca: /b}]}\n",
         {"proxy-providers.p.PAYLOAD", "proxy-providers.p.payload.0.CA"}},
        {"the type and the address",
         "proxy-providers:\n  p: {type: http, TYPE: file, url: a, Url: b}\n",
         "proxy-providers:\n  p: {type: http, url: a}\n",
         {"proxy-providers.p.TYPE", "proxy-providers.p.Url"}},
        {"keys no check reads",
         "proxies:\n  - {name: A, Name: B, password: p, Password: q}\n",
         "proxies:\n  - {name: A, Name: B, password: p, Password: q}\n",
         {}},
        {"sections the core reads as spelt",
         "tuic-server: {private-key: /a, Private-Key: /b}\n",
         "tuic-server: {private-key: /a, Private-Key: /b}\n",
         {}},
    };
    for (const auto& c : cases) {
        auto m = ym(c.in);
        DroppedKeys dropped = keep_core_spellings(m);
        EXPECT_EQ(dump(m), normal(c.out)) << c.name;
        EXPECT_EQ(dropped.other_spellings, c.dropped) << c.name;
        EXPECT_EQ(dropped.names(), c.dropped) << c.name;
    }
}

}  // namespace
}  // namespace norvane::enhance

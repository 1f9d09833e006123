#include "src/enhance/plain_keys.hpp"

#include <gtest/gtest.h>

#include "src/enhance/test_support.hpp"

namespace norvane::enhance {
namespace {

using testing::dump;
using testing::normal;
using testing::ym;

TEST(PlainKeys, TaggedKeysBecomeTheKeysTheCoreReads) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"nothing tagged", "a: 1\nb: {c: [d]}\n", "a: 1\nb: {c: [d]}\n"},
        {"a tagged key in a provider", "proxy-providers:\n  p: {type: http, !x path: pallow.yaml, url: u}\n",
         "proxy-providers:\n  p: {type: http, path: pallow.yaml, url: u}\n"},
        {"in a list inside a tagged mapping", "proxies: !l\n  - !m {name: S, !k private-key: /k}\n",
         "proxies: !l\n  - !m {name: S, private-key: /k}\n"},
        {"a binary key", "r: {!!binary cGF0aA==: /etc/shadow}\n", "r: {path: /etc/shadow}\n"},
        {"a binary value", "r: {path: !!binary L2V0Yy9zaGFkb3c=}\n", "r: {path: /etc/shadow}\n"},
        {"a binary key that is no base64 is dropped", "r: {!!binary '*': /etc/shadow, b: 1}\n",
         "r: {b: 1}\n"},
        {"a binary key that is no text is dropped", "r: {!!binary /w==: /etc/shadow, b: 1}\n", "r: {b: 1}\n"},
        {"a binary value that is no text stays", "r: {path: !!binary /w==}\n", "r: {path: !!binary /w==}\n"},
        {"the later of two spellings wins in the earlier place", "a: {path: one, b: 2, !x path: two}\n",
         "a: {path: two, b: 2}\n"},
        {"top-level keys", "!x dns: {!y listen: ':53'}\nmode: rule\n", "dns: {listen: ':53'}\nmode: rule\n"},
        {"a tagged number key", "a: {!x 1: one}\n", "a: {1: one}\n"},
    };
    for (const auto& c : cases) {
        auto m = ym(c.in);
        untag_keys(m);
        EXPECT_EQ(dump(m), normal(c.out)) << c.name;
    }
}

}  // namespace
}  // namespace norvane::enhance

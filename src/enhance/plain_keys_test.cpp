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
        EXPECT_EQ(normalize_keys(m), 0u) << c.name;
        EXPECT_EQ(dump(m), normal(c.out)) << c.name;
    }
}

TEST(PlainKeys, MergeKeysAreResolvedAsTheCoresReaderWould) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
        std::size_t dropped = 0;
    };
    const Case cases[] = {
        {"a tagged merge key at the top", "mode: rule\n!x <<: {secret: s, mode: global}\n",
         "mode: rule\nsecret: s\n"},
        {"a merge-tagged merge key", "!!merge <<: {a: 1}\n", "a: 1\n"},
        {"a binary merge key", "!!binary PDw=: {a: 1}\n", "a: 1\n"},
        {"deep inside lists and tagged mappings", "p: !l\n  - !m {name: H, !x <<: {ca: /etc/shadow}}\n",
         "p: !l\n  - !m {name: H, ca: /etc/shadow}\n"},
        {"a written key wins, also in another spelling", "p: {!y path: own, !x <<: {path: lent, b: 1}}\n",
         "p: {path: own, b: 1}\n"},
        {"what is lent is normalised first", "p: {path: own, !x <<: {!y path: lent, !z <<: {c: 1}}}\n",
         "p: {path: own, c: 1}\n"},
        {"earlier mappings of a list win", "p: {!x <<: [{a: 1}, {a: 2, b: 2}]}\n", "p: {a: 1, b: 2}\n"},
        {"earlier merge keys win", "p: {!x <<: {a: 1}, !!merge <<: {a: 2, b: 2}}\n", "p: {a: 1, b: 2}\n"},
        {"a plain merge key from a script", "dns: {enable: true, '<<': {listen: ':53'}}\n",
         "dns: {enable: true, listen: ':53'}\n"},
        {"a merge key that merges nothing", "p: {a: 1, !x <<: 5}\nq: {!!merge <<: [{b: 1}, x]}\n",
         "p: {a: 1}\nq: {}\n", 2},
        {"a binary text is no mapping", "p: {!x <<: !!binary e2E6IDF9}\n", "p: {}\n", 1},
    };
    for (const auto& c : cases) {
        auto m = ym(c.in);
        EXPECT_EQ(normalize_keys(m), c.dropped) << c.name;
        EXPECT_EQ(dump(m), normal(c.out)) << c.name;
    }
}

}  // namespace
}  // namespace norvane::enhance

#include <gtest/gtest.h>

#include <random>

#include "libs/codec/base64.hpp"
#include "libs/values/yaml.hpp"

namespace norvane::values {
namespace {

YamlValue parse_ok(std::string_view text) {
    auto v = parse_yaml_value(text);
    EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().render());
    return v ? std::move(*v) : YamlValue();
}

// As YAML text, so that a failure shows the value (and its key order).
std::string text(const YamlValue& v) {
    auto t = write_yaml_value(v);
    return t ? *t : "<unwritable>";
}

// Keys written in the mapping win over merged ones, earlier merged mappings
// over later ones, whatever tag a key carries: a reader that ignores key tags
// sees one key there.
TEST(YamlMergeKeys, AMergedKeyNeverReplacesOneThatReadsTheSame) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"a tagged merged key under a plain one", "m: {path: own, <<: {!x path: lent, b: 1}}\n",
         "m: {path: own, b: 1}\n"},
        {"a plain merged key under a tagged one", "m: {!x path: own, <<: {path: lent}}\n",
         "m: {!x path: own}\n"},
        {"a binary merged key under a plain one", "m: {path: own, <<: {!!binary cGF0aA==: lent}}\n",
         "m: {path: own}\n"},
        {"earlier mappings of a list win across spellings", "m: {<<: [{!x a: 1}, {a: 2, b: 3}]}\n",
         "m: {!x a: 1, b: 3}\n"},
        {"a tagged mapping merges", "m: {a: 1, <<: !t {a: 2, b: 2}}\n", "m: {a: 1, b: 2}\n"},
        {"a tagged list of tagged mappings merges", "m: {<<: !l [!t {b: 2}, {b: 3, c: 3}]}\n",
         "m: {b: 2, c: 3}\n"},
    };
    for (const auto& c : cases) {
        YamlValue v = parse_ok(c.in);
        auto s = apply_merge_keys(v);
        ASSERT_TRUE(s) << c.name << ": " << s.error().render();
        EXPECT_EQ(text(v), text(parse_ok(c.out))) << c.name;
    }
}

// As a merging reader reads them: a lent mapping's own merge keys are
// resolved before it is lent, keys written in the mapping win, earlier
// mappings of a list win, and of several merge keys in one mapping the later
// one wins.
TEST(YamlMergeKeys, NestedMergesReadAsAMergingReaderReadsThem) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"an aliased mapping's merge beside a merge in another spelling",
         "a: &a {!!merge <<: {s: 1}}\nc: {<<: *a, !!merge <<: {p: 1}}\n", "a: {s: 1}\nc: {s: 1, p: 1}\n"},
        {"an aliased mapping's merge before a later mapping of the list",
         "a: &a {!!merge <<: {s: 1}}\nc: {<<: [*a, {s: 2}]}\n", "a: {s: 1}\nc: {s: 1}\n"},
        {"the later of two merge keys wins", "c: {<<: {s: 1}, !!merge <<: {s: 2}}\n", "c: {s: 2}\n"},
        {"the later of two merge keys wins in either spelling", "c: {!!merge <<: {s: 1}, <<: {s: 2, t: 2}}\n",
         "c: {s: 2, t: 2}\n"},
        {"a later list over an earlier merge key",
         "c: {<<: {s: 1}, !!merge <<: [{s: 2, t: 2}, {t: 3, u: 3}]}\n", "c: {s: 2, t: 2, u: 3}\n"},
        {"what the aliased mapping wrote wins in it", "a: &a {<<: {s: 1, t: 1}, t: 2}\nc: {<<: *a}\n",
         "a: {s: 1, t: 2}\nc: {s: 1, t: 2}\n"},
        {"aliases of merged mappings in either order",
         "a: &a {<<: {s: 1}}\nb: &b {<<: *a, s: 2}\nc: {<<: [*a, *b]}\nd: {<<: [*b, *a]}\n",
         "a: {s: 1}\nb: {s: 2}\nc: {s: 1}\nd: {s: 2}\n"},
        {"a chain of three", "a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nc: &c {<<: *b, x: 3}\nd: {<<: *c, z: 4}\n",
         "a: {x: 1}\nb: {x: 1, y: 2}\nc: {x: 3, y: 2}\nd: {x: 3, y: 2, z: 4}\n"},
        {"a written key over what an aliased mapping merged",
         "a: &a {!!merge <<: {s: 1, t: 1}}\nc: {s: 0, <<: *a}\n", "a: {s: 1, t: 1}\nc: {s: 0, t: 1}\n"},
        {"in the items of a list", "l: [{<<: {a: 1}, b: 2}, {!!merge <<: [{b: 3}, {b: 4, c: 4}]}]\n",
         "l: [{a: 1, b: 2}, {b: 3, c: 4}]\n"},
        {"a list inside a list", "c: {<<: [{<<: [{a: 1}, {a: 2, b: 2}]}, {a: 3, b: 3, c: 3}]}\n",
         "c: {a: 1, b: 2, c: 3}\n"},
        {"a key written after the merge key", "c: {<<: {a: 1}, a: 2}\n", "c: {a: 2}\n"},
        {"two merge keys in a mapping lent beside a third",
         "a: &a {!!merge <<: {s: 1}, <<: {s: 2, t: 2}}\nc: {<<: [{t: 3}, *a], !!merge <<: {u: 5}}\n",
         "a: {s: 2, t: 2}\nc: {s: 2, t: 3, u: 5}\n"},
        // A reader that ignores key tags reads a mapping holding one key in
        // two spellings as the later of them, and lends that.
        {"two spellings in a lent mapping, the tagged one later", "c: {<<: {p: 1, !k p: 2}}\n",
         "c: {!k p: 2}\n"},
        {"two spellings in a lent mapping, the plain one later", "c: {<<: {!k p: 1, p: 2, q: 1}}\n",
         "c: {p: 2, q: 1}\n"},
        {"a binary spelling before the plain one", "c: {<<: {!!binary cGF0aA==: 1, path: 2}}\n",
         "c: {path: 2}\n"},
        {"an anchored mapping with two spellings merged elsewhere", "a: &a {!k t: 1, t: 2}\nc: {<<: *a}\n",
         "a: {!k t: 1, t: 2}\nc: {t: 2}\n"},
        {"two spellings in the earlier mapping of a list",
         "a: &a {!k t: 1, t: 2}\nb: &b {t: 3}\nc: {<<: [*a, *b]}\nd: {<<: [*b, *a]}\n",
         "a: {!k t: 1, t: 2}\nb: {t: 3}\nc: {t: 2}\nd: {t: 3}\n"},
        {"a written key over both spellings",
         "a: &a {!k t: 1, t: 2}\nc: {t: 0, <<: *a}\nd: {<<: *a, !x t: 0}\n",
         "a: {!k t: 1, t: 2}\nc: {t: 0}\nd: {!x t: 0}\n"},
        {"two spellings under the earlier of two merge keys",
         "c: {<<: {p: 1, !k p: 2, q: 1}, !!merge <<: {p: 3}}\n", "c: {p: 3, q: 1}\n"},
        {"two spellings under the later of two merge keys",
         "c: {<<: {p: 3, q: 1}, !!merge <<: {p: 1, !k p: 2}}\n", "c: {!k p: 2, q: 1}\n"},
        {"two spellings in a mapping lent through a chain",
         "a: &a {<<: {!k t: 1, t: 2}, u: 1}\nc: {<<: [{u: 0}, *a]}\n", "a: {t: 2, u: 1}\nc: {t: 2, u: 0}\n"},
    };
    for (const auto& c : cases) {
        YamlValue v = parse_ok(c.in);
        auto s = apply_merge_keys(v);
        ASSERT_TRUE(s) << c.name << ": " << s.error().render();
        EXPECT_EQ(v, parse_ok(c.out)) << c.name << ":\n" << text(v);
    }
}

// A merge key in another spelling than "<<" that merges nothing does not
// fail the read: it is left for the keys' normalising, which drops it and
// says so. The plain one fails, as a merging reader's would.
TEST(YamlMergeKeys, OnlyThePlainMergeKeyFailsTheReadWhenItMergesNothing) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: the read fails
    };
    const Case cases[] = {
        {"m: {a: 1, <<: [x]}\n", nullptr},
        {"m: {a: 1, !x <<: [x]}\n", "m: {a: 1, !x <<: [x]}\n"},
        {"m: {a: 1, !!merge <<: 5, <<: {b: 2}}\n", "m: {a: 1, !!merge <<: 5, b: 2}\n"},
        {"m: {a: 1, <<: {!x <<: 5, c: 3}}\n", "m: {a: 1, !x <<: 5, c: 3}\n"},
    };
    for (const auto& c : cases) {
        YamlValue v = parse_ok(c.in);
        auto s = apply_merge_keys(v);
        if (c.out == nullptr) {
            EXPECT_FALSE(s) << c.in;
            continue;
        }
        ASSERT_TRUE(s) << c.in << ": " << s.error().render();
        EXPECT_EQ(v, parse_ok(c.out)) << c.in << ":\n" << text(v);
    }
}

TEST(YamlMergeKeys, EverySpellingOfTheMergeKeyReadsAsOne) {
    struct Case {
        const char* key;
        bool merge;
    };
    const Case cases[] = {
        {"<<", true},
        {"'<<'", true},
        {"!x <<", true},
        {"!!merge <<", true},
        {"!!binary PDw=", true},
        {"!!str <<", true},
        {"<<<", false},
        {"!!binary PDw9", false},
        {"!!merge a", false},
        {"!!binary /w==", false},
        {"1", false},
    };
    for (const auto& c : cases) {
        YamlValue m = parse_ok(std::string("{") + c.key + ": 1}");
        ASSERT_TRUE(m.is_mapping()) << c.key;
        EXPECT_EQ(is_merge_key(m.as_mapping().key_at(0)), c.merge) << c.key;
    }
}

TEST(YamlMergeKeys, LendingTakesMappingsAndListsOfMappingsOnly) {
    struct Case {
        const char* merged;
        bool lent;
        const char* out;
    };
    const Case cases[] = {
        {"{a: 2, c: 3}", true, "{a: 1, c: 3}"},
        {"[{c: 3}, {c: 4, d: 4}]", true, "{a: 1, c: 3, d: 4}"},
        {"!t {c: 3}", true, "{a: 1, c: 3}"},
        {"[]", true, "{a: 1}"},
        {"5", false, "{a: 1}"},
        {"[{c: 3}, x]", false, "{a: 1}"},
        {"~", false, "{a: 1}"},
        // Merge keys inside are left for the caller to resolve.
        {"{<<: {c: 3}}", true, "{a: 1, <<: {c: 3}}"},
    };
    for (const auto& c : cases) {
        YamlMapping target = parse_ok("{a: 1}").as_mapping();
        EXPECT_EQ(lend_merged_entries(target, parse_ok(c.merged)), c.lent) << c.merged;
        EXPECT_EQ(text(YamlValue(target)), text(parse_ok(c.out))) << c.merged;
    }
}

// What a reader that ignores key tags and applies merge keys takes a value
// for, written plainly: each mapping's keys in their plain spelling, the
// later of two spellings in the earlier one's place; then what its merge keys
// lend, each lent mapping read so first: keys written in the mapping win, a
// later merge key over an earlier one, of a list the earlier mapping. A merge
// key that merges nothing is passed over.
YamlValue merging_read(const YamlValue& value) {
    if (const YamlTagged* tagged = value.get_tagged())
        return YamlValue::tagged(tagged->tag, merging_read(tagged->value));
    if (const YamlSequence* seq = value.get_sequence()) {
        YamlSequence out;
        for (const auto& item : *seq) out.push_back(merging_read(item));
        return YamlValue(std::move(out));
    }
    const YamlMapping* map = value.get_mapping();
    if (map == nullptr) return value;
    YamlMapping own;
    std::vector<YamlValue> merges;
    for (const auto& entry : *map) {
        auto key = plain_key(entry.key);
        if (!key) continue;
        YamlValue read = merging_read(entry.value);
        if (!is_merge_key(*key)) {
            own.insert(std::move(*key), std::move(read));
        } else if (is_mergeable(read)) {
            merges.push_back(std::move(read));
        }
    }
    YamlMapping lent;
    for (const auto& merge : merges) {
        YamlMapping this_key;
        auto take = [&](const YamlValue& lent_map) {
            for (const auto& entry : lent_map.untagged().as_mapping())
                this_key.insert_new(entry.key, entry.value);
        };
        const YamlValue& inner = merge.untagged();
        if (inner.is_mapping()) {
            take(inner);
        } else {
            for (const auto& item : inner.as_sequence()) take(item);
        }
        for (const auto& entry : this_key) {
            if (!own.contains(entry.key)) lent.insert(entry.key, entry.value);
        }
    }
    for (const auto& entry : lent) own.insert(entry.key, entry.value);
    return YamlValue(std::move(own));
}

// Profiles as subscriptions send them, anchors and merge keys included.
constexpr std::string_view kSeeds[] = {
    "mixed-port: 7890\n"
    "allow-lan: false\n"
    "mode: rule\n"
    "dns:\n"
    "  enable: true\n"
    "  listen: 0.0.0.0:1053\n"
    "  nameserver: [223.5.5.5, 'https://dns.example.net/dns-query']\n"
    "  fallback-filter: {geoip: true, ipcidr: [240.0.0.0/4]}\n"
    "provider: &provider {type: http, interval: 3600, health-check: {enable: true, interval: 300}}\n"
    "proxy-providers:\n"
    "  hk: {<<: *provider, url: 'https://sub.example.com/hk?token=t', path: ./hk.yaml}\n"
    "  jp:\n"
    "    <<: *provider\n"
    "    url: https://sub.example.com/jp\n"
    "    path: ./jp.yaml\n"
    "proxies:\n"
    "  - {name: HK 01, type: ss, server: hk1.example.com, port: 443, cipher: aes-128-gcm, password: pw}\n"
    "  - &vmess {name: JP 01, type: vmess, server: jp1.example.com, port: 443, uuid: 0f6c, alterId: 0,\n"
    "      tls: true, network: ws, ws-opts: {path: /ray, headers: {Host: jp1.example.com}}}\n"
    "  - {<<: *vmess, name: JP 02, server: jp2.example.com}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [Auto, HK 01, JP 01, JP 02]}\n"
    "  - {name: Auto, type: url-test, proxies: [HK 01, JP 01], interval: 300}\n"
    "rules:\n"
    "  - DOMAIN-SUFFIX,example.org,Proxy\n"
    "  - MATCH,Proxy\n",
    "port: 7890\n"
    "socks-port: 7891\n"
    "external-controller: 127.0.0.1:9090\n"
    "tun: {enable: false, stack: system, dns-hijack: [any:53]}\n"
    "base: &base {udp: true, skip-cert-verify: false}\n"
    "proxies:\n"
    "  - name: US 01\n"
    "    <<: *base\n"
    "    type: trojan\n"
    "    server: us1.example.com\n"
    "    port: 443\n"
    "    password: secret\n"
    "    sni: us1.example.com\n"
    "  - name: US 02\n"
    "    <<: [*base, {type: trojan, port: 8443}]\n"
    "    server: us2.example.com\n"
    "    password: secret\n"
    "proxy-groups:\n"
    "  - name: Select\n"
    "    type: select\n"
    "    proxies: [US 01, US 02, DIRECT]\n"
    "rule-providers:\n"
    "  ads: {type: http, behavior: domain, url: 'https://rules.example.com/ads.yaml', path: ./ads.yaml}\n"
    "rules:\n"
    "  - RULE-SET,ads,REJECT\n"
    "  - MATCH,Select\n",
};

// Every mapping in the value, tags looked through.
void collect_mappings(YamlValue& value, std::vector<YamlMapping*>& out) {
    YamlValue& inner = value.untagged();
    if (YamlMapping* map = inner.get_mapping()) {
        out.push_back(map);
        for (std::size_t i = 0; i < map->size(); ++i) collect_mappings(map->value_at(i), out);
    } else if (YamlSequence* seq = inner.get_sequence()) {
        for (auto& item : *seq) collect_mappings(item, out);
    }
}

class MergeMutator {
public:
    explicit MergeMutator(std::uint64_t seed) : rng_(seed) {}

    void mutate(YamlValue& doc) {
        std::vector<YamlMapping*> maps;
        collect_mappings(doc, maps);
        if (maps.empty()) return;
        YamlMapping& map = *maps[pick(maps.size())];
        switch (pick(5)) {
            case 0:
                respell(map);
                break;
            case 1:
                add_second_spelling(map);
                break;
            case 2:
                hoist_into_merge(map);
                break;
            case 3:
                // The anchored mapping merged elsewhere: a copy of another
                // mapping lent here, as an alias replays it.
                add_merge(map, YamlValue(*maps[pick(maps.size())]));
                break;
            default:
                add_merge(map, YamlValue(YamlMapping(
                                   rebuilt({YamlEntry{another_spelling(random_key(map)), fresh_value()}}))));
                break;
        }
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    static YamlMapping rebuilt(const std::vector<YamlEntry>& entries) {
        YamlMapping out;
        for (const auto& e : entries) out.insert_new(e.key, e.value);
        return out;
    }

    YamlValue random_key(const YamlMapping& map) {
        return map.empty() ? YamlValue("k") : map.key_at(pick(map.size()));
    }

    YamlValue fresh_value() { return YamlValue("v" + std::to_string(++values_)); }

    // The same key as a reader that ignores key tags sees it, spelt otherwise.
    YamlValue another_spelling(const YamlValue& key) {
        if (key.is_tagged()) return plain_key(key).value_or(key);
        if (!key.is_string()) return YamlValue::tagged("!k", key);
        switch (pick(3)) {
            case 0:
                return YamlValue::tagged("!k", key);
            case 1:
                return YamlValue::tagged("tag:yaml.org,2002:binary",
                                         YamlValue(codec::base64_encode(key.as_string())));
            default:
                return key;
        }
    }

    YamlValue merge_key() {
        switch (pick(3)) {
            case 0:
                return YamlValue("<<");
            case 1:
                return YamlValue::tagged("tag:yaml.org,2002:merge", YamlValue("<<"));
            default:
                return YamlValue::tagged("!x", YamlValue("<<"));
        }
    }

    void respell(YamlMapping& map) {
        if (map.empty()) return;
        std::vector<YamlEntry> entries(map.begin(), map.end());
        auto& chosen = entries[pick(entries.size())];
        chosen.key = another_spelling(chosen.key);
        map = rebuilt(entries);
    }

    // The key once more in another spelling, before or after it.
    void add_second_spelling(YamlMapping& map) {
        if (map.empty()) return;
        std::vector<YamlEntry> entries(map.begin(), map.end());
        std::size_t at = pick(entries.size());
        YamlEntry second{another_spelling(entries[at].key), fresh_value()};
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at + pick(2)), std::move(second));
        map = rebuilt(entries);
    }

    // Some entries moved under a merge key, as one mapping or a list of two
    // that may share keys; one of them may stay written beside it too.
    void hoist_into_merge(YamlMapping& map) {
        if (map.empty()) return;
        std::vector<YamlEntry> kept, moved;
        for (const auto& e : map) (pick(2) ? moved : kept).push_back(e);
        if (moved.empty()) return;
        if (pick(3) == 0)
            kept.push_back(YamlEntry{another_spelling(moved[pick(moved.size())].key), fresh_value()});
        YamlValue lent;
        if (moved.size() > 1 && pick(2)) {
            std::size_t cut = 1 + pick(moved.size() - 1);
            std::vector<YamlEntry> first(moved.begin(), moved.begin() + static_cast<std::ptrdiff_t>(cut));
            std::vector<YamlEntry> second(moved.begin() + static_cast<std::ptrdiff_t>(cut), moved.end());
            second.push_back(YamlEntry{another_spelling(first[pick(first.size())].key), fresh_value()});
            lent = YamlValue(YamlSequence{YamlValue(rebuilt(first)), YamlValue(rebuilt(second))});
        } else {
            lent = YamlValue(rebuilt(moved));
        }
        kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(pick(kept.size() + 1)),
                    YamlEntry{merge_key(), std::move(lent)});
        map = rebuilt(kept);
    }

    void add_merge(YamlMapping& map, YamlValue lent) {
        std::vector<YamlEntry> entries(map.begin(), map.end());
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(pick(entries.size() + 1)),
                       YamlEntry{merge_key(), std::move(lent)});
        map = rebuilt(entries);
    }

    std::mt19937_64 rng_;
    int values_ = 0;
};

// Merges resolved as a file is read promise what a merging reader makes of
// the document: on mutated profiles (keys in other spellings, a key twice in
// one mapping, entries moved under merge keys, mappings lent elsewhere) the
// read document means to that reader what the written one does.
TEST(YamlMergeKeys, ReadingAgreesWithAMergingReaderOnMutatedProfiles) {
    constexpr int kDocuments = 4000;
    std::mt19937_64 seeds(20240611);
    int compared = 0;
    int failures = 0;
    for (int n = 0; n < kDocuments; ++n) {
        std::string_view seed = kSeeds[static_cast<std::size_t>(n) % std::size(kSeeds)];
        YamlValue doc = parse_ok(seed);
        MergeMutator mutator(seeds());
        for (int m = 0, count = 1 + n % 4; m < count; ++m) mutator.mutate(doc);
        auto written = write_yaml_value(doc);
        ASSERT_TRUE(written) << written.error().render();
        auto read = parse_yaml_value(*written);
        ASSERT_TRUE(read) << *written << read.error().render();
        YamlValue merged = *read;
        if (!apply_merge_keys(merged)) continue;
        ++compared;
        YamlValue expected = merging_read(*read);
        YamlValue got = merging_read(merged);
        if (got != expected && ++failures <= 5) {
            ADD_FAILURE() << "document " << n << ":\n"
                          << *written << "--- read:\n"
                          << text(merged) << "--- a merging reader:\n"
                          << text(expected);
        }
    }
    EXPECT_EQ(failures, 0) << "of " << compared << " documents compared";
    EXPECT_GT(compared, kDocuments / 2);
}

}  // namespace
}  // namespace norvane::values

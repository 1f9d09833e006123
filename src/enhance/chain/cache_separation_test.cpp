/*
 * Runs relocate_runtime_provider_paths on small configurations against a temporary home folder and
 * checks what it rewrote. Each test parses YAML text, lets the call edit the mapping in place,
 * then compares the provider paths, the captured log records or the whole mapping. Expected names
 * of fresh files are computed with unique_runtime_destination, so the tests pin which provider
 * ends up on which file and not how a name is made. Nothing is downloaded, and the named provider
 * files need not exist.
 */
#include "src/enhance/chain/cache_separation.hpp"

#include <gtest/gtest.h>

#include "libs/logging/capture.hpp"
#include "src/enhance/chain/provider_paths.hpp"
#include "src/enhance/chain/test_key_pair.hpp"
#include "src/enhance/chain/test_support.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::chain {
namespace {

namespace fs = std::filesystem;
using testing::provider_path;
using testing::yaml;
using testing::yaml_text;

class CacheSeparation : public ::testing::Test {
protected:
    CacheSeparation() {
        // The temporary folder is resolved before "home" is appended, because canonical needs a
        // path that exists and "home" is not created yet. Keeping the root one level down leaves
        // room for paths that lie outside the home folder but still inside the temporary one.
        root_ = fs::canonical(tmp_.path()) / "home";
        fs::create_directories(root_ / "cache");
    }
    // Runs the separation and gives each provider's path ("section/name=path").
    std::vector<std::string> relocate(values::YamlMapping& config) {
        // EXPECT is used since ASSERT cannot be used in a function that returns a value; after a
        // failure the paths are still listed.
        EXPECT_TRUE(relocate_runtime_provider_paths(config, root_));
        std::vector<std::string> out;
        // Proxy providers come first, then rule providers, each in the order of the configuration.
        // The expected lists in the tests must follow that order, and a section that is absent
        // adds nothing.
        for (std::string_view section : {"proxy-providers", "rule-providers"}) {
            const auto* s = config.find(section);
            if (s == nullptr) continue;
            for (const auto& e : s->as_mapping())
                out.push_back(std::string(section) + "/" + e.key.as_string() + "=" +
                              provider_path(config, section, e.key.as_string()));
        }
        return out;
    }
    std::string separated(std::string_view destination, std::string_view url) {
        // A new ClaimedDestinations for each call keeps names claimed in one call from influencing
        // the next.
        ClaimedDestinations fresh;
        return unique_runtime_destination(destination, url, fresh);
    }

    platform::testing::TempDir tmp_;
    fs::path root_;
};

TEST_F(CacheSeparation, SharedCachesAreSeparatedPerAddress) {
    std::string a = separated("cache/p.yaml", "https://a");
    std::string b = separated("cache/p.yaml", "https://b");
    // The absolute spelling of the file the other providers name relatively. With "cache/p.yaml"
    // and "./cache//p.yaml" it must count as one place, or the conflict across the sections would
    // go unnoticed.
    std::string abs = (root_ / "cache" / "p.yaml").string();
    struct Case {
        std::string name;
        std::string config;
        std::vector<std::string> paths;
        int warnings;
    };
    const std::vector<Case> cases = {
        {"two addresses",
         "proxy-providers:\n  p1: {type: http, url: 'https://a', path: ./cache/p.yaml}\n"
         "  p2: {type: http, url: 'https://b', path: ./cache/p.yaml}\n",
         {"proxy-providers/p1=" + a, "proxy-providers/p2=" + b},
         2},
        {"one address",
         "proxy-providers:\n  p1: {type: http, url: 'https://a', path: cache/p.yaml}\n"
         "  p2: {type: http, url: 'https://a', path: cache/p.yaml}\n",
         {"proxy-providers/p1=cache/p.yaml", "proxy-providers/p2=cache/p.yaml"},
         0},
        {"two on one address, one on another",
         "proxy-providers:\n  p1: {type: http, url: 'https://a', path: cache/p.yaml}\n"
         "  p2: {type: http, url: 'https://b', path: cache/p.yaml}\n"
         "  p3: {type: http, url: 'https://a', path: cache/p.yaml}\n",
         {"proxy-providers/p1=" + a, "proxy-providers/p2=" + b, "proxy-providers/p3=" + a},
         3},
        {"across both sections, written three ways",
         "proxy-providers:\n  p1: {type: http, url: 'https://a', path: cache/p.yaml}\n"
         "rule-providers:\n  r1: {type: http, url: 'https://b', path: './cache//p.yaml'}\n"
         "  r2: {type: http, url: 'https://b', path: '" +
             abs + "'}\n",
         {"proxy-providers/p1=" + a, "rule-providers/r1=" + b, "rule-providers/r2=" + b},
         3},
        {"a file provider fixes the place",
         "proxy-providers:\n  p1: {type: http, url: 'https://a', path: cache/p.yaml}\n"
         "  p2: {type: http, url: 'https://b', path: cache/p.yaml}\n  f: {type: file, path: cache/p.yaml}\n",
         {"proxy-providers/p1=cache/p.yaml", "proxy-providers/p2=cache/p.yaml",
          "proxy-providers/f=cache/p.yaml"},
         0},
        {"an http provider without address fixes it too",
         "proxy-providers:\n  p1: {type: http, url: 'https://a', path: cache/p.yaml}\n"
         "  p2: {type: http, url: 'https://b', path: cache/p.yaml}\n  n: {type: http, path: cache/p.yaml}\n",
         {"proxy-providers/p1=cache/p.yaml", "proxy-providers/p2=cache/p.yaml",
          "proxy-providers/n=cache/p.yaml"},
         0},
    };
    for (const auto& c : cases) {
        // Created inside the loop so that each case counts its own records only.
        logging::RecordCapture capture;
        auto config = yaml(c.config);
        EXPECT_EQ(relocate(config), c.paths) << c.name;
        int warnings = 0;
        // The comparison adds 1 for a warning and 0 for a record of another level.
        for (const auto& r : capture.records()) warnings += r.level == logging::Level::Warn;
        EXPECT_EQ(warnings, c.warnings) << c.name;
    }
}

TEST_F(CacheSeparation, TheWarningNamesBothPlaces) {
    logging::RecordCapture capture;
    auto config = yaml(
        "proxy-providers:\n  p1: {type: http, url: 'https://a', path: cache/p.yaml}\n"
        "  p2: {type: http, url: 'https://b', path: cache/p.yaml}\n");
    relocate(config);
    // Stops the test here when nothing was logged, since the next check indexes the first record.
    ASSERT_FALSE(capture.records().empty());
    EXPECT_EQ(capture.records()[0].message,
              "[Config] provider proxy-providers/String(\"p1\") shared cache cache/p.yaml "
              "with another source; using " +
                  separated("cache/p.yaml", "https://a"));
}

TEST_F(CacheSeparation, AnHttpCacheOutsideTheHomeFolderIsBroughtInside) {
    logging::RecordCapture capture;
    // A sibling of the home folder that is never created, so the path has to be judged without the
    // file being there.
    std::string outside = (tmp_.path() / "elsewhere" / "sub.yaml").string();
    auto config = yaml(
        "proxy-providers:\n  up: {type: http, url: 'https://a', path: ../../.bashrc}\n"
        "  abs: {type: http, url: 'https://b', path: '" +
        outside +
        "'}\n"
        "  same: {type: http, url: 'https://b', path: '" +
        outside +
        "'}\n"
        "  file: {type: file, path: ../local.yaml}\n");
    auto paths = relocate(config);
    std::string up = separated(".bashrc", "https://a");
    // "abs" and "same" agree in both path and address, so they are expected to share this one
    // fresh file.
    std::string abs = separated("sub.yaml", "https://b");
    EXPECT_EQ(up, "qel-" + up.substr(4, 64));
    // A file provider is read by the core: outside the home folder it is
    // brought inside the same way.
    std::string file = separated("local.yaml", "../local.yaml");
    // The fresh names are built from the last part of the old path plus the address. The file
    // provider has no address, so its path as written, "../local.yaml", takes that place.
    std::vector<std::string> expected = {"proxy-providers/up=" + up, "proxy-providers/abs=" + abs,
                                         "proxy-providers/same=" + abs, "proxy-providers/file=" + file};
    EXPECT_EQ(paths, expected);
    int warnings = 0;
    for (const auto& r : capture.records()) {
        if (r.message.find("leads outside the home folder") != std::string::npos) ++warnings;
    }
    // One warning for each of the four providers, including "same", which lands on the file
    // already chosen for "abs".
    EXPECT_EQ(warnings, 4);
}

TEST_F(CacheSeparation, EveryFileAProxyOrServerNamesStaysInTheHomeFolder) {
    // What the core reads as a file; inline key and certificate text is none.
    struct Case {
        const char* name;
        std::string config;
        // The steps from the top of the configuration to the value under test: mapping keys, or a
        // list index written as text such as "0".
        std::vector<std::string> path;
        // True when the value must become a name starting with "qel-", false when it must stay
        // exactly as it was.
        bool fresh;
    };
    // A listener's pair as YAML text.
    auto pair = [](std::string_view certificate, std::string_view key) {
        // Writes line breaks as \n so that a PEM text of several lines fits a double-quoted YAML
        // scalar. Nothing else is escaped, so the text must hold no quotes or backslashes.
        auto quoted = [](std::string_view pem) {
            std::string out = "\"";
            for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
            return out + "\"";
        };
        return "listeners:\n  - {name: in, type: http, port: 7989, certificate: " + quoted(certificate) +
               ", private-key: " + quoted(key) + "}\n";
    };
    // Appended to a PEM text, this makes the whole lead out of the home folder when taken as a
    // path: slashes in the base64 part open further folders, and the 64 steps up climb back past
    // them.
    const std::string up = [] {
        std::string out = "\n/";
        for (int i = 0; i < 64; ++i) out += "../";
        return out + "etc/ssl/x.pem";
    }();
    // The field decides as well as the text: /etc/ca.pem is replaced under "ca" but kept under
    // "ca-str". Values tagged !!binary are not plain strings, yet they too must end up as a fresh
    // string path.
    const std::vector<Case> cases = {
        {"an inline pair stays",
         pair(testing::kCertificate, testing::kPrivateKey),
         {"listeners", "0", "certificate"},
         false},
        {"a pair the core refuses, whose text leaves the home as a path",
         pair(std::string(testing::kDuplicateExtensionCertificate) + up,
              std::string(testing::kPrivateKey) + up),
         {"listeners", "0", "certificate"},
         true},
        {"hysteria ca",
         "proxies:\n  - {name: h, type: hysteria, ca: /etc/ssl/private/ca.pem}\n",
         {"proxies", "0", "ca"},
         true},
        {"hysteria2 ca",
         "proxies:\n  - {name: h, type: hysteria2, ca: ../ca.pem}\n",
         {"proxies", "0", "ca"},
         true},
        {"tuic ca in a provider's own list",
         "proxy-providers:\n  p: {type: inline, payload: [{name: t, type: tuic, ca: /etc/ca.pem}]}\n",
         {"proxy-providers", "p", "payload", "0", "ca"},
         true},
        {"ca inside the home folder stays",
         "proxies:\n  - {name: h, type: tuic, ca: cache/ca.pem}\n",
         {"proxies", "0", "ca"},
         false},
        {"inline ca text is no path",
         "proxies:\n  - {name: h, type: tuic, ca-str: /etc/ca.pem}\n",
         {"proxies", "0", "ca-str"},
         false},
        {"TUIC server key",
         "tuic-server: {enable: true, private-key: /etc/ssl/private/k.pem}\n",
         {"tuic-server", "private-key"},
         true},
        {"TUIC server certificate",
         "tuic-server: {enable: true, certificate: /etc/ssl/c.pem}\n",
         {"tuic-server", "certificate"},
         true},
        {"a provider path the chain could not read as text",
         "rule-providers:\n  r: {type: file, behavior: domain, path: !!binary /w==}\n",
         {"rule-providers", "r", "path"},
         true},
        {"a key path the chain could not read as text",
         "proxies:\n  - {name: s, type: ssh, private-key: !!binary /w==}\n",
         {"proxies", "0", "private-key"},
         true},
    };
    for (const auto& c : cases) {
        auto config = yaml(c.config);
        // The edit happens in place, so a copy is needed to compare the untouched cases.
        auto before = config;
        ASSERT_TRUE(relocate_runtime_provider_paths(config, root_)) << c.name;
        const values::YamlValue* v = config.find(c.path.front());
        const values::YamlValue* old = before.find(c.path.front());
        // Both trees are walked in step, so the same place is compared before and after. A key
        // that is gone ends the walk with null, which the assertion below reports with the case's
        // name.
        for (std::size_t i = 1; i < c.path.size() && v != nullptr; ++i) {
            auto step = [&](const values::YamlValue* x) -> const values::YamlValue* {
                // Looks through a YAML tag, so that a tagged list or mapping can still be entered.
                const values::YamlValue& u = x->untagged();
                if (u.is_sequence()) return &u.as_sequence().at(std::stoul(c.path[i]));
                return u.is_mapping() ? u.as_mapping().find(c.path[i]) : nullptr;
            };
            v = step(v);
            old = step(old);
        }
        ASSERT_NE(v, nullptr) << c.name;
        if (c.fresh) {
            EXPECT_TRUE(v->is_string() && v->as_string().starts_with("qel-"))
                << c.name << ": " << yaml_text(config);
        } else {
            EXPECT_EQ(*v, *old) << c.name;
        }
    }
}

TEST_F(CacheSeparation, ARootThatCannotBeResolvedLeavesTheConfigurationAlone) {
    // "../x.yaml" leads outside the home folder and would normally be replaced, so an unchanged
    // configuration shows that the failure came before any edit.
    auto config = yaml("proxy-providers:\n  p1: {type: http, url: u, path: ../x.yaml}\n");
    auto before = config;
    auto status = relocate_runtime_provider_paths(config, tmp_.path() / "missing");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().render(), "No such file or directory");
    EXPECT_EQ(config, before);
}

}  // namespace
}  // namespace norvane::chain

/*
 * Checks the configuration document from template to saved file, with each test in a temporary
 * home of its own. Tests that go through load() see the whole repair: defaults, secret, normal
 * form and a possible write. Tests that use parse() hand a raw document to one function, which is
 * the only way to show it values that loading would have replaced. The tables pair an input with
 * the expected result and print the input when a case fails.
 */
#include "src/config/clash.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "libs/logging/capture.hpp"
#include "libs/values/yaml.hpp"
#include "src/config/controller_endpoint.hpp"
#include "src/platform/testing/temp_home.hpp"

namespace norvane::config {
namespace {

namespace fs = std::filesystem;
using namespace platform::testing;
using values::YamlValue;

// For text that is a mapping. EXPECT is used because ASSERT returns without a value and cannot
// stand in a function that returns one, so a bad text is reported but does not end the helper.
IClashTemp parse(std::string_view yaml) {
    auto v = values::parse_yaml_value(yaml);
    EXPECT_TRUE(v && v->is_mapping()) << yaml;
    return v->as_mapping();
}

// The keys in document order, which the comparison of documents by single values would not show.
// Each key must be a string.
std::vector<std::string> keys(const IClashTemp& doc) {
    std::vector<std::string> out;
    for (const auto& e : doc) out.push_back(e.key.as_string());
    return out;
}

// The order is part of the expectation: it must match the inserts of the template, and a key added
// there belongs here at the same place.
const std::vector<std::string> kDefaultKeys = {"mixed-port",
                                               "socks-port",
                                               "port",
                                               "log-level",
                                               "allow-lan",
                                               "ipv6",
                                               "mode",
                                               "external-controller",
                                               "external-controller-pipe",
                                               "tun",
                                               "secret",
                                               "external-controller-cors",
                                               "unified-delay"};

class ClashConfigTest : public ::testing::Test {
protected:
    // The order of the members matters: each initialiser below reads a member declared above it,
    // and the environment variable is restored before the folder it names goes away.
    TempHome temp_;
    TempDir& data_ = temp_.data;
    ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", data_.path().string()};
    fs::path home_ = temp_.home;
    fs::path file_ = home_ / "config.yaml";

    // Writes the text as the configuration file and loads it the way the program does, so the file
    // may differ afterwards if its secret was replaced.
    IClashTemp load(std::string_view text) {
        write_file(file_, text);
        return run(load_clash_config());
    }
};

TEST_F(ClashConfigTest, DefaultDocument) {
    IClashTemp doc = default_clash_config();
    EXPECT_EQ(keys(doc), kDefaultKeys);
    EXPECT_EQ(*doc.find("mixed-port"), YamlValue(7897));
    EXPECT_EQ(*doc.find("external-controller"), YamlValue("127.0.0.1:9097"));
    EXPECT_EQ(*doc.find("external-controller-pipe"), YamlValue(read_controller_endpoint()));
    EXPECT_EQ(*doc.find("secret"), YamlValue(installation_controller_secret()));
    const auto* origins = doc.find("external-controller-cors")->find("allow-origins");
    ASSERT_TRUE(origins && origins->is_sequence());
    EXPECT_EQ(origins->as_sequence().size(), 5u);
    EXPECT_EQ(*doc.find("tun")->find("dns-hijack"), YamlValue(values::YamlSequence{YamlValue("any:53")}));
}

// A missing file takes the failure branch, which returns the template before the step that saves a
// replaced secret. That is why no file may appear.
TEST_F(ClashConfigTest, MissingFileGivesDefaultAndCreatesNothing) {
    logging::RecordCapture capture;
    IClashTemp doc = run(load_clash_config());
    EXPECT_EQ(doc, default_clash_config());
    EXPECT_FALSE(fs::exists(file_));
    bool logged = false;
    for (const auto& r : capture.records()) {
        logged = logged || r.message.starts_with(
                               "[Config] failed to load clash config, using template: file not found");
    }
    EXPECT_TRUE(logged);
}

TEST_F(ClashConfigTest, BrokenFileGivesDefaultAndIsKeptAsSideCopy) {
    // Nothing, a list, a plain scalar and broken syntax: the first three are not mappings, the
    // last is not even YAML.
    for (const char* text : {"", "- a\n- b\n", "just text\n", "a: [\n"}) {
        // Clears the copies of the round before, so that the count below belongs to this text
        // alone.
        fs::remove_all(home_);
        IClashTemp doc = load(text);
        EXPECT_EQ(doc, default_clash_config()) << text;
        // The file itself must be untouched; only a later save may replace it.
        EXPECT_EQ(read_file(file_), text);
        std::size_t copies = 0;
        for (const auto& e : fs::directory_iterator(home_)) {
            copies += e.path().filename().string().starts_with("config.yaml.unreadable-") ? 1 : 0;
        }
        EXPECT_EQ(copies, 1u) << text;
    }
}

TEST_F(ClashConfigTest, MissingKeysAreAppendedInDefaultOrder) {
    IClashTemp doc = load("mixed-port: 8000\nextra: kept\ntun:\n  enable: true\n");
    std::vector<std::string> expected = {"mixed-port", "extra", "tun"};
    // The file's own keys come first in the file's order, then the missing ones in template order:
    // "mixed-port", "extra", "tun", "socks-port", "port" and so on.
    for (const auto& k : kDefaultKeys) {
        if (k != "mixed-port" && k != "tun") expected.push_back(k);
    }
    EXPECT_EQ(keys(doc), expected);
    EXPECT_EQ(*doc.find("mixed-port"), YamlValue(8000));
    // A present "tun" is not completed.
    EXPECT_EQ(doc.find("tun")->as_mapping().size(), 1u);
}

struct PortCase {
    const char* yaml;
    std::uint16_t expected;
};

TEST_F(ClashConfigTest, PortReaders) {
    // 7897 is the fallback and so marks a refused value. The quoted forms test the text road, the
    // bare ones the number road. A tagged number is refused, though a tagged controller address is
    // accepted.
    const PortCase cases[] = {
        {"8000", 8000},    {"'8000'", 8000},       {"'+7'", 7},      {"70000", 7897},
        {"0", 7897},       {"-1", 7897},           {"8000.5", 7897}, {"abc", 7897},
        {"''", 7897},      {"'+'", 7897},          {"'-'", 7897},    {"' 80'", 7897},
        {"'65536'", 7897}, {"'0'", 7897},          {"65535", 65535}, {"true", 7897},
        {"[1]", 7897},     {"!custom 8000", 7897}, {"null", 7897},
    };
    for (const auto& c : cases) {
        IClashTemp doc = parse(std::string("mixed-port: ") + c.yaml + "\nport: " + c.yaml + "\n");
        EXPECT_EQ(clash_mixed_port(doc), c.expected) << c.yaml;
        // The same text stands under "port", whose fallback is 7899, so a refused value must give
        // a different number here. This works only while no case expects a genuine 7897.
        EXPECT_EQ(clash_http_port(doc), c.expected == 7897 ? 7899 : c.expected) << c.yaml;
        EXPECT_EQ(clash_socks_port(doc), 7898);
    }
    // Loading stores what the readers answer: the text '8000' becomes a number, and 70000 gives
    // way to the default.
    IClashTemp loaded = load("mixed-port: '8000'\nsocks-port: 70000\n");
    EXPECT_EQ(*loaded.find("mixed-port"), YamlValue(8000));
    EXPECT_EQ(*loaded.find("socks-port"), YamlValue(7898));
}

struct ControllerCase {
    const char* value;
    const char* address;
};

TEST_F(ClashConfigTest, ControllerAddressNormalForm) {
    // Each refused value falls back as a whole, its port included: "localhost:9090" gives port
    // 9097. In ::ffff:7f00:1 the last four bytes are 7f 00 00 01, hence 127.0.0.1.
    const ControllerCase cases[] = {
        {"':9090'", "127.0.0.1:9090"},
        {"'  127.0.0.1:9090 '", "127.0.0.1:9090"},
        {"0.0.0.0:9090", "0.0.0.0:9090"},
        {"'[::]:9090'", "[::]:9090"},
        {"'[0:0::1]:80'", "[::1]:80"},
        {"'[fe80::1%3]:80'", "[fe80::1%3]:80"},
        {"'[::ffff:7f00:1]:80'", "[::ffff:127.0.0.1]:80"},
        {"localhost:9090", "127.0.0.1:9097"},
        {"127.0.0.01:9090", "127.0.0.1:9097"},
        {"127.0.0.1", "127.0.0.1:9097"},
        {"'127.0.0.1:'", "127.0.0.1:9097"},
        {"9090", "127.0.0.1:9097"},
        {"!tagged 10.0.0.1:80", "10.0.0.1:80"},
    };
    for (const auto& c : cases) {
        IClashTemp doc = parse(std::string("external-controller: ") + c.value + "\n");
        EXPECT_EQ(external_controller_address(doc), c.address) << c.value;
    }
}

TEST_F(ClashConfigTest, LoadNormalisesControllerAndReplacesSocket) {
    // The address is brought into normal form, but the endpoint is replaced outright, whatever the
    // file says.
    IClashTemp doc = load("external-controller: ':9090'\nexternal-controller-pipe: /elsewhere.sock\n");
    EXPECT_EQ(*doc.find("external-controller"), YamlValue("127.0.0.1:9090"));
    EXPECT_EQ(*doc.find("external-controller-pipe"), YamlValue(read_controller_endpoint()));
}

// With a secret of the user's own the controller may listen beyond loopback;
// with the built-in secret (or none) it is kept on loopback.
TEST_F(ClashConfigTest, ControllerBeyondLoopbackNeedsTheUsersOwnSecret) {
    IClashTemp own = load("external-controller: 0.0.0.0:9090\nsecret: my-own\n");
    EXPECT_EQ(*own.find("external-controller"), YamlValue("0.0.0.0:9090"));
    // The document keeps the address the core listens on, while the client's view turns it into
    // one that can be connected to.
    EXPECT_EQ(build_clash_info(own).server, "127.0.0.1:9090");

    // Parsed, not loaded: loading would replace the public secret first and leave the guard
    // nothing to do.
    IClashTemp doc = parse("external-controller: 192.168.1.5:9090\nsecret: set-your-secret\n");
    EXPECT_TRUE(guard_controller_exposure(doc));
    EXPECT_EQ(*doc.find("external-controller"), YamlValue("127.0.0.1:9090"));
    // No secret, an empty one or the public one gets the installation's
    // random secret at load, which nobody can look up.
    for (const char* secret : {"", "secret: ''\n", "secret: null\n", "secret: set-your-secret\n"}) {
        IClashTemp doc = load(std::string("external-controller: 192.168.1.5:9090\n") + secret);
        EXPECT_EQ(*doc.find("secret"), YamlValue(installation_controller_secret())) << secret;
        EXPECT_EQ(*doc.find("external-controller"), YamlValue("192.168.1.5:9090")) << secret;
    }
}

// The secret of a new installation is random and stays the installation's;
// the public text of earlier versions is never handed out again, and a stored
// secret is kept as the user wrote it.
TEST_F(ClashConfigTest, TheControllerSecretIsRandomPerInstallationAndAStoredOneIsKept) {
    const std::string& made = installation_controller_secret();
    // 16 random bytes at two hex digits each.
    ASSERT_EQ(made.size(), 32u);
    EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos) << made;
    EXPECT_NE(made, kDefaultControllerSecret);
    // Compares addresses, not text: every call must hand out the same string object.
    EXPECT_EQ(&made, &installation_controller_secret());

    struct Case {
        const char* file;
        YamlValue secret;
    };
    const Case cases[] = {
        {"mixed-port: 7897\n", YamlValue(made)},
        {"secret: my-own\n", YamlValue("my-own")},
    };
    for (const auto& c : cases) {
        IClashTemp doc = load(c.file);
        EXPECT_EQ(*doc.find("secret"), c.secret) << c.file;
        // Loading writes nothing here; a save keeps the secret for the next start.
        EXPECT_EQ(read_file(file_), c.file);
        ASSERT_TRUE(run(save_clash_config(doc)));
        // The loaded document is a temporary, but it lives to the end of the full expression, so
        // the pointer from find is still valid when it is read.
        EXPECT_EQ(*run(load_clash_config()).find("secret"), c.secret) << c.file;
    }
}

// A file that still holds the public secret of earlier versions, an empty
// one or none at all gets the installation's random secret at load, written
// to the file at once: the core and every later reader of the file agree.
TEST_F(ClashConfigTest, APublicOrEmptySecretIsReplacedAndSavedAtLoad) {
    const std::string& made = installation_controller_secret();
    // The port is 7900 and not the default, so that the check below can tell a kept setting from a
    // filled-in one.
    for (const char* file : {"secret: set-your-secret\nmixed-port: 7900\n", "secret: ''\nmixed-port: 7900\n",
                             "secret: ~\nmixed-port: 7900\n"}) {
        SCOPED_TRACE(file);
        IClashTemp doc = load(file);
        EXPECT_EQ(*doc.find("secret"), YamlValue(made));
        std::string stored = read_file(file_);
        EXPECT_TRUE(stored.starts_with("# Generated by Norvane\n")) << stored;
        // Read straight from the disk, without load_clash_config, which would repair the secret
        // itself and hide a file that was not written.
        auto reread = values::parse_yaml_value(stored);
        ASSERT_TRUE(reread && reread->is_mapping());
        EXPECT_EQ(*reread->as_mapping().find("secret"), YamlValue(made));
        EXPECT_EQ(clash_mixed_port(reread->as_mapping()), 7900);
        // Searches the whole text, so the public secret may not survive under another key or in a
        // comment either.
        EXPECT_EQ(stored.find("set-your-secret"), std::string::npos);
    }
}

TEST_F(ClashConfigTest, PatchesCannotOpenTheControllerWithoutTheUsersOwnSecret) {
    struct Case {
        const char* start;
        const char* patch;
        const char* controller;
    };
    // An empty start is no mapping and gives the template, with its random secret. In the fourth
    // case the patch touches only the secret, yet an address accepted earlier must go back to
    // loopback.
    const Case cases[] = {
        {"", "external-controller: 0.0.0.0:9090\nsecret: set-your-secret\n", "127.0.0.1:9090"},
        {"", "external-controller: 0.0.0.0:9090\nsecret: my-own\n", "0.0.0.0:9090"},
        // The installation's random secret is nobody's to look up.
        {"", "external-controller: 0.0.0.0:9090\n", "0.0.0.0:9090"},
        {"external-controller: 0.0.0.0:9090\nsecret: my-own\n", "secret: ''\n", "127.0.0.1:9090"},
        {"", "external-controller: 127.0.0.1:9191\n", "127.0.0.1:9191"},
    };
    for (const auto& c : cases) {
        IClashTemp doc = load(c.start);
        patch_clash_mapping(doc, parse(c.patch));
        EXPECT_EQ(*doc.find("external-controller"), YamlValue(c.controller)) << c.start << c.patch;
    }
}

TEST_F(ClashConfigTest, SecretRepairAndClashInfo) {
    IClashTemp empty = load("secret: ''\n");
    EXPECT_EQ(*empty.find("secret"), YamlValue(installation_controller_secret()));

    IClashTemp null_secret = load("secret: ~\nexternal-controller: 127.0.0.1:9090\n");
    EXPECT_EQ(*null_secret.find("secret"), YamlValue(installation_controller_secret()));
    // Parsed, not loaded, so that the null secret reaches the client's view and must come out as
    // unset.
    EXPECT_FALSE(build_clash_info(parse("secret: ~\n")).secret);

    struct {
        const char* yaml;
        std::optional<std::string> secret;
    } secrets[] = {{"secret: 123\n", "123"},
                   {"secret: true\n", "true"},
                   {"secret: ''\n", ""},
                   {"secret: [a]\n", std::nullopt},
                   {"{}\n", std::nullopt}};
    for (const auto& s : secrets) EXPECT_EQ(build_clash_info(parse(s.yaml)).secret, s.secret) << s.yaml;

    // Three different ports show that none is read from another's key, and the unspecified IPv6
    // address must come back as IPv4 loopback.
    ClashInfo info =
        build_clash_info(parse("mixed-port: 1\nsocks-port: 2\nport: 3\nexternal-controller: '[::]:9090'\n"));
    EXPECT_EQ(info, (ClashInfo{1, 2, 3, "127.0.0.1:9090", std::nullopt}));
    EXPECT_EQ(build_clash_info(parse("external-controller: nonsense\n")).server, "127.0.0.1:9097");
}

TEST_F(ClashConfigTest, PatchReplacesWholeTopLevelValues) {
    IClashTemp doc = default_clash_config();
    patch_clash_mapping(doc, parse("tun:\n  enable: true\nnew-key: 1\n"));
    // One entry is left because the patch's "tun" replaced the template's instead of being merged
    // into it.
    EXPECT_EQ(doc.find("tun")->as_mapping().size(), 1u);
    auto k = keys(doc);
    EXPECT_EQ(k.back(), "new-key");
    // Without the new key at the end the order is the template's again: a replaced value keeps its
    // place.
    k.pop_back();
    EXPECT_EQ(k, kDefaultKeys);
    IClashTemp before = doc;
    // An empty patch still runs the guard, which must find nothing to change in the template.
    patch_clash_mapping(doc, IClashTemp{});
    EXPECT_EQ(keys(doc), keys(before));
}

TEST_F(ClashConfigTest, SaveWritesHeaderAndTheDocumentAsItStands) {
    IClashTemp doc = load("mixed-port: '8000'\n");
    ASSERT_TRUE(run(save_clash_config(doc)));
    std::string text = read_file(file_);
    // The quoted port is saved as a plain number because loading stored it as one, and it comes
    // first because the file's own keys precede the filled-in ones.
    EXPECT_TRUE(text.starts_with("# Generated by Norvane\n\nmixed-port: 8000\n")) << text;
    // Loading what was saved gives an equal document, so another load and save changes nothing
    // further.
    EXPECT_EQ(run(load_clash_config()), doc);
}

}  // namespace
}  // namespace norvane::config

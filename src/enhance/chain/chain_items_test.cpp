/*
 * Loads chain items and whole chains from real files in a temporary home folder. HomeFixture
 * supplies the folder, profile_file fills it, and run blocks until a loading task is done. The
 * tests go from single items, through file names that must be refused, to a complete profile whose
 * slots are filled from options, fixed uids and defaults. The last one checks the chain that is
 * built without reading anything.
 */
#include "src/enhance/chain/chain_items.hpp"

#include <gtest/gtest.h>

#include "libs/logging/capture.hpp"
#include "src/enhance/chain/chain_test_fixture.hpp"
#include "src/enhance/default_script.hpp"

namespace norvane::chain {
namespace {

using enhance::ChainKind;
using testing::item;
using testing::write_file;
using testing::yaml;

using ChainItems = testing::HomeFixture;

TEST_F(ChainItems, LoadingOneItem) {
    profile_file("m.yaml", "Mode: global\n");
    profile_file("list.yaml", "- a\n- b\n");
    profile_file("s.js", "function main(c) { return c; }\n");
    // The byte 0xff never occurs in valid UTF-8, so the script exists but cannot be read as text.
    profile_file("bad.js", "var x = '\xff';\n");
    // Serves the rules, proxies and groups cases alike, because the kind follows from the item's
    // type and not from the file.
    profile_file("r.yaml", "prepend: [MATCH,DIRECT]\nappend: []\ndelete: []\n");
    profile_file("half.yaml", "prepend: []\n");
    struct Case {
        std::string name;
        config::PrfItem item;
        // Empty when the loader is expected to give nothing.
        std::optional<ChainKind> kind;
    };
    config::PrfItem no_type = item("a", "merge", "m.yaml");
    no_type.itype.reset();
    config::PrfItem no_file = item("a", "merge", "m.yaml");
    no_file.file.reset();
    const std::vector<Case> cases = {
        {"merge", item("a", "merge", "m.yaml"), ChainKind::Merge},
        {"merge that is a list", item("a", "merge", "list.yaml"), std::nullopt},
        {"script", item("a", "script", "s.js"), ChainKind::Script},
        {"script not UTF-8", item("a", "script", "bad.js"), std::nullopt},
        {"rules", item("a", "rules", "r.yaml"), ChainKind::Rules},
        {"proxies", item("a", "proxies", "r.yaml"), ChainKind::Proxies},
        {"groups", item("a", "groups", "r.yaml"), ChainKind::Groups},
        {"sequence edit missing keys", item("a", "rules", "half.yaml"), std::nullopt},
        {"missing file", item("a", "merge", "gone.yaml"), std::nullopt},
        {"a profile is no chain item", item("a", "local", "m.yaml"), std::nullopt},
        {"type in capitals", item("a", "Merge", "m.yaml"), std::nullopt},
        {"no type", no_type, std::nullopt},
        {"no file", no_file, std::nullopt},
    };
    for (const auto& c : cases) {
        auto loaded = run(load_chain_item(c.item));
        // Has to be an assertion: the line below reads the expected kind, which is there only if
        // both sides agree.
        ASSERT_EQ(loaded.has_value(), c.kind.has_value()) << c.name;
        if (loaded) EXPECT_EQ(loaded->kind, *c.kind) << c.name;
    }
    auto merge = run(load_chain_item(item("a", "merge", "m.yaml")));
    EXPECT_EQ(merge->uid, "a");
    EXPECT_EQ(merge->merge, yaml("Mode: global\n"));
    // An item without a uid still loads and gets the empty one.
    config::PrfItem unnamed = item("", "script", "s.js");
    unnamed.uid.reset();
    EXPECT_EQ(run(load_chain_item(unnamed))->uid, "");
}

TEST_F(ChainItems, FileNamesMustBeBare) {
    // This file and sub/in.yaml exist, so a refusal of them cannot come from a missing file.
    write_file(home_ / "outside.yaml", "a: 1\n");
    profile_file("sub/in.yaml", "a: 1\n");
    for (std::string file :
         {"../outside.yaml", "sub/in.yaml", "sub\\in.yaml", "/etc/passwd", "C:x.yaml", "..", ""}) {
        logging::RecordCapture capture;
        EXPECT_FALSE(run(load_chain_item(item("m", "merge", file)))) << file;
        // The warning is what tells a refused name from a missing file, which gives nothing as
        // well but silently.
        bool warned = false;
        for (const auto& r : capture.records()) warned |= r.level == logging::Level::Warn;
        EXPECT_TRUE(warned) << file;
    }
}

TEST_F(ChainItems, TheChainOfAProfile) {
    profile_file("p.yaml", "mixed-port: 1\n");
    profile_file("g-merge.yaml", "global: true\n");
    profile_file("g-script.js", "function main(c) { return c; }\n");
    profile_file("own-script.js", "function main(c) { c.own = 1; return c; }\n");
    // The quotes matter: 'MATCH,DIRECT' is one entry, whereas without them the comma would split
    // the list into two and the size check below would fail.
    profile_file("rules.yaml", "prepend: ['MATCH,DIRECT']\nappend: []\ndelete: []\n");

    config::IProfiles profiles;
    profiles.current = "p";
    config::PrfItem p = item("p", "local", "p.yaml");
    p.name = "My profile";
    p.option = config::PrfOption{};
    // The slot takes whatever item the option names, so its kind is expected to be Script further
    // down.
    p.option->merge = "own-script";  // an item of the other kind in the Merge slot
    p.option->rules = "r";
    // The "Merge" and "Script" items fill the global slots by their uids alone; no option of the
    // profile names them.
    profiles.items = std::vector<config::PrfItem>{
        p, item("Merge", "merge", "g-merge.yaml"), item("Script", "script", "g-script.js"),
        item("own-script", "script", "own-script.js"), item("r", "rules", "rules.yaml")};
    auto chain = run(load_profile_chain(profiles));
    ASSERT_TRUE(chain) << chain.error().render();
    EXPECT_EQ(chain->config, yaml("mixed-port: 1\n"));
    EXPECT_EQ(chain->profile_name, "My profile");
    EXPECT_EQ(chain->merge.uid, "own-script");
    EXPECT_EQ(chain->merge.kind, ChainKind::Script);
    // No option field: the fixed uid "Script" finds the global item itself.
    EXPECT_EQ(chain->script.uid, "Script");
    EXPECT_EQ(chain->script.kind, ChainKind::Script);
    EXPECT_EQ(chain->rules.uid, "r");
    EXPECT_EQ(chain->rules.seq.prepend.size(), 1u);
    // No "Proxies" or "Groups" items: empty edits with empty uids.
    EXPECT_EQ(chain->proxies.uid, "");
    // The kind is set even on a default, so an empty edit still shows which list it belongs to.
    EXPECT_EQ(chain->proxies.kind, ChainKind::Proxies);
    EXPECT_TRUE(chain->proxies.seq.prepend.empty());
    EXPECT_EQ(chain->global_merge.merge, yaml("global: true\n"));
    EXPECT_EQ(chain->global_script.uid, "Script");

    // A current uid that names no item fails at the profile read.
    profiles.current = "nobody";
    auto missing = run(load_profile_chain(profiles));
    ASSERT_FALSE(missing);
    // The outer text comes from load_profile_chain and the part after the colon from the read that
    // failed.
    EXPECT_EQ(missing.error().render(),
              "failed to read current profile \"nobody\": failed to find the current profile \"uid:nobody\"");
}

TEST_F(ChainItems, TheDefaultChainReadsNothing) {
    // Lies in the profiles folder as bait: the default chain must keep its merge mapping empty
    // regardless.
    profile_file("g-merge.yaml", "global: true\n");
    auto chain = default_profile_chain();
    EXPECT_TRUE(chain.config.empty());
    EXPECT_EQ(chain.profile_name, "");
    EXPECT_EQ(chain.global_merge.uid, "Merge");
    EXPECT_TRUE(chain.global_merge.merge.empty());
    EXPECT_EQ(chain.global_script.uid, "Script");
    EXPECT_EQ(chain.global_script.script, enhance::kDefaultScriptText);
    EXPECT_EQ(chain.merge.uid, "");
    EXPECT_EQ(chain.script.script, enhance::kDefaultScriptText);
    EXPECT_EQ(chain.groups.kind, ChainKind::Groups);
}

}  // namespace
}  // namespace norvane::chain

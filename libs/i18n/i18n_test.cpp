/*
 * Checks the translation code from the block format up to the fallbacks. The parser tests use
 * small hand-written blocks, while the table, tag and translate tests run on the locales built
 * into the program. Tests that change the current locale use the I18nTest fixture, because that
 * locale is shared by the whole process; the plain tests leave it alone. The environment is passed
 * in as a function, so the result does not depend on the machine.
 */
#include "libs/i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

namespace norvane::i18n {
namespace {

// Every test leaves the process-wide locale as it found it.
class I18nTest : public ::testing::Test {
protected:
    // Saves the code as it stands, and TearDown sets it directly rather than through
    // set_app_language, which could map it to another code.
    void SetUp() override { saved_ = current_locale(); }
    void TearDown() override { set_current_locale(saved_); }

private:
    std::string saved_;
};

TEST(LocaleBlock, ParsesEntriesByByteLength) {
    // After "_version" the text is the single byte "1", and the next key length is 12, so the data
    // reads "112,9;". Only the text length of 1 tells the two apart.
    std::string_view data = "3;8,1;_version112,9;tray.openDir打开目3,3;a.bxyz";
    // "打开目" is nine bytes; the text lengths count bytes, not characters.
    auto table = parse_locale_block(data);
    // The parser moves the caller's view, so an empty rest shows that the three entries used up
    // exactly the whole block.
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.at("_version"), "1");
    EXPECT_EQ(table.at("tray.openDir"), "打开目");
    EXPECT_EQ(table.at("a.b"), "xyz");
}

TEST(LocaleBlock, RepeatedKeyKeepsTheLaterText) {
    // "en" announces two entries, both with key "k", so its table ends with one entry, "B". The
    // parser then stands at "zz", which shows that the repeated entry was still counted and
    // consumed.
    auto table = parse_translation_blocks("en2;1,1;kA1,1;kBzz1;1,1;kC");
    EXPECT_EQ(table.codes, (std::vector<std::string_view>{"en", "zz"}));
    EXPECT_EQ(table.locales.at("en").size(), 1u);
    EXPECT_EQ(table.locales.at("en").at("k"), "B");
    EXPECT_EQ(table.locales.at("zz").at("k"), "C");
}

TEST(TranslationTable, FourteenLocalesWithTheSameEntries) {
    const auto& table = build_translation_table();
    EXPECT_EQ(available_locales(), (std::vector<std::string>{"ar", "de", "en", "es", "fa", "id", "jp", "ko",
                                                             "pt", "ru", "tr", "tt", "zh", "zhtw"}));
    const auto& english = table.locales.at("en");
    ASSERT_EQ(english.size(), 75u);
    std::regex placeholder(R"(\{[A-Za-z]+\})");
    auto placeholders = [&](std::string_view text) {
        // A multiset ignores the order, which may differ between languages, but still notices when
        // a placeholder is missing or appears a different number of times.
        std::multiset<std::string> found;
        std::string s(text);
        for (auto it = std::sregex_iterator(s.begin(), s.end(), placeholder); it != std::sregex_iterator();
             ++it) {
            found.insert(it->str());
        }
        return found;
    };
    for (const auto& [code, locale] : table.locales) {
        ASSERT_EQ(locale.size(), 75u) << code;
        EXPECT_EQ(locale.at("_version"), "1") << code;
        for (const auto& [key, text] : english) {
            auto it = locale.find(key);
            // Has to stop the test here, since the next lines dereference the iterator.
            ASSERT_NE(it, locale.end()) << code << " lacks " << key;
            EXPECT_FALSE(it->second.empty()) << code << " " << key;
            // Translations keep the placeholders that the callers fill in.
            EXPECT_EQ(placeholders(it->second), placeholders(text)) << code << " " << key;
        }
    }
}

TEST(ResolveLocaleCode, Tags) {
    struct Case {
        std::string_view tag;
        std::optional<std::string> code;
    };
    // "zhtw" is not a special tag and matches the table directly. "EN-us" shows that case is
    // ignored. "-" splits into two empty parts, so the candidates are "-" and "", and neither
    // matches.
    const Case cases[] = {
        {"ja_JP", "jp"},         {"ja", "jp"},       {"jp", "jp"},        {"zh-Hant-TW", "zhtw"},
        {"zh-Hans-CN", "zh"},    {"zh_CN", "zh"},    {"zh-SG", "zh"},     {"zh-HK", "zhtw"},
        {"zh-TW", "zhtw"},       {"zhtw", "zhtw"},   {"zh", "zh"},        {"pt-BR", "pt"},
        {"EN-us", "en"},         {"de_DE", "de"},    {"tt-RU", "tt"},     {"fa_IR", "fa"},
        {"fr-FR", std::nullopt}, {"", std::nullopt}, {"C", std::nullopt}, {"-", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_locale_code(c.tag), c.code) << c.tag;
}

TEST_F(I18nTest, SetAppLanguageFallsBackToZh) {
    for (std::string_view tag : {"fr", "", "klingon"}) {
        // Starting from "en" on each pass makes sure that "zh" comes from this call and is not
        // left over from the tag before.
        set_current_locale("en");
        set_app_language(tag);
        EXPECT_EQ(current_locale(), "zh") << tag;
    }
    set_app_language("ko_KR");
    EXPECT_EQ(current_locale(), "ko");
}

TEST_F(I18nTest, TranslateFollowsTheCurrentLocale) {
    set_current_locale("en");
    EXPECT_EQ(translate("tray.exit"), "Exit");
    set_app_language("zh-TW");
    EXPECT_EQ(translate("tray.exit"), "結束");
    set_app_language("zh-CN");
    // translate returns the text with "{mode}" still in it; filling placeholders is left to the
    // caller.
    EXPECT_EQ(translate("notifications.clashModeChanged.body"), "已切换至 {mode}。");
    set_app_language("en");
    EXPECT_EQ(translate("notifications.clashModeChanged.body"), "Switched to {mode}.");
    EXPECT_EQ(translate("notifications.updateReady.body"),
              "A new version (v{version}) has been downloaded and is ready to install.");
}

TEST_F(I18nTest, VersionEntryInEveryLocale) {
    for (const auto& code : available_locales()) {
        set_current_locale(code);
        EXPECT_EQ(translate("_version"), "1") << code;
    }
}

TEST_F(I18nTest, Fallbacks) {
    set_current_locale("de");
    EXPECT_EQ(translate("no.such.key"), "no.such.key");
    // A locale set by other means falls back through its parents, then to "zh".
    set_current_locale("de-x-formal-ch");
    EXPECT_EQ(translate("tray.exit"), "Beenden");  // "de-x-formal" → "de-x" → "de"
    // "xx" has no '-', so there is no parent to try and the lookup goes straight to "zh".
    set_current_locale("xx");
    EXPECT_EQ(translate("tray.exit"), "退出");
}

TEST_F(I18nTest, OtherThreadsSeeALocaleChange) {
    set_current_locale("en");
    std::string before;
    std::string after;
    // Joined before the locale changes, so this thread surely reads under "en". Each new thread
    // starts without a copy and takes the locale current at that time.
    std::thread([&] { before = translate("tray.more"); }).join();
    set_current_locale("ru");
    std::thread([&] { after = translate("tray.more"); }).join();
    EXPECT_EQ(before, "More");
    EXPECT_EQ(after, "Ещё");
    // This thread already made its copy in SetUp, so here an outdated copy has to be refreshed,
    // not a first one made.
    EXPECT_EQ(translate("tray.more"), "Ещё");
}

TEST(SystemLocaleTag, FirstNonEmptyVariableWithoutCodesetOrModifier) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::optional<std::string> tag;
    };
    const Case cases[] = {
        {{{"LC_ALL", "zh_TW.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "zh_TW"},
        {{{"LC_ALL", ""}, {"LC_MESSAGES", "ja_JP.eucJP@mod"}, {"LANG", "en_US"}}, "ja_JP"},
        {{{"LANG", "de_DE@euro"}}, "de_DE"},
        {{{"LANG", "C.UTF-8"}}, "C"},
        {{}, std::nullopt},
        {{{"LANG", ".UTF-8"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            // A missing variable gives no value while an empty one gives "", so the cases cover
            // both ways of being passed over.
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        EXPECT_EQ(system_locale_tag(read), c.tag);
    }
    // The function answers the same for each name, so LC_ALL decides: "zh_TW.UTF-8" is cut to
    // "zh_TW", normalized to "zh-tw" and mapped to "zhtw".
    EXPECT_EQ(resolve_locale_code(*system_locale_tag([](const char*) { return std::string("zh_TW.UTF-8"); })),
              "zhtw");
}

}  // namespace
}  // namespace norvane::i18n

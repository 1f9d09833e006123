// The pure pieces: items and their JSON, region texts, the quoted-value
// reader, trace pages, the services' page readers and the JSON records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "libs/media-unlock/checks.hpp"
#include "libs/media-unlock/endpoints.hpp"
#include "libs/media-unlock/json_read.hpp"
#include "libs/media-unlock/types.hpp"
#include "libs/media-unlock/utils.hpp"

namespace norvane::media_unlock {
namespace {

// A flag is a pair of regional indicator symbols of four UTF-8 bytes each, so the expected texts
// below are simply this string with the code added behind it.
const std::string kUsFlag = "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8";
const std::string kJpFlag = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";

// Ties the pending list to kUnlockCheckKinds place by place, then fixes the JSON form as exact
// text: member order, no spaces, and null for a field that is not set.
TEST(UnlockItems, PendingListAndJsonForm) {
    auto items = default_unlock_items();
    // Stops the test on a wrong size, because the lines below read fixed places up to 12.
    ASSERT_EQ(items.size(), 13u);
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].name, display_name(kUnlockCheckKinds[i]));
        EXPECT_EQ(items[i].status, "Pending");
    }
    // The loop would still pass if the list and the kinds were reordered together; these fixed
    // names would not.
    EXPECT_EQ(items[0].name, "哔哩哔哩大陆");
    EXPECT_EQ(items[12].name, "TikTok");
    EXPECT_EQ(serialize_unlock_item(items[8]),
              R"({"name":"Netflix","status":"Pending","region":null,"check_time":null})");
    EXPECT_EQ(serialize_unlock_items({}), "[]");
    UnlockItem done{"Disney+", "Soon", kUsFlag + "US（即将上线）", "2024-05-01 09:04:05"};
    EXPECT_EQ(serialize_unlock_items({items[0], done}),
              R"([{"name":"哔哩哔哩大陆","status":"Pending","region":null,"check_time":null},)"
              R"({"name":"Disney+","status":"Soon","region":")" +
                  kUsFlag + R"(US（即将上线）","check_time":"2024-05-01 09:04:05"}])");
    // A quote and a backslash must each gain a backslash, or the output would not be valid JSON.
    // The raw literal below shows the escapes just as they are sent.
    UnlockItem quoted{"a\"b", "x\\y", std::nullopt, std::nullopt};
    EXPECT_EQ(serialize_unlock_item(quoted),
              R"({"name":"a\"b","status":"x\\y","region":null,"check_time":null})");
}

TEST(UnlockItems, NamesMatchExactly) {
    EXPECT_EQ(kind_by_name("Netflix"), UnlockCheckKind::Netflix);
    EXPECT_EQ(kind_by_name("哔哩哔哩港澳台"), UnlockCheckKind::BilibiliHkMoTw);
    // Neither letter case nor a space in front is forgiven, so callers have to pass a display name
    // unchanged.
    EXPECT_FALSE(kind_by_name("netflix"));
    EXPECT_FALSE(kind_by_name(" Netflix"));
}

// Checks only the shape, as the time differs on each run. A text such as "2024-05-01 09:04:05" has
// 19 characters, with a dash at 4, a space at 10 and a colon at 13.
TEST(UnlockItems, CheckTimeIsLocalSecondText) {
    auto item = make_unlock_item("Claude", "Yes", std::nullopt);
    ASSERT_TRUE(item.check_time);
    EXPECT_EQ(item.check_time->size(), 19u);
    EXPECT_EQ((*item.check_time)[4], '-');
    EXPECT_EQ((*item.check_time)[10], ' ');
    EXPECT_EQ((*item.check_time)[13], ':');
}

// The code is looked up in either case and either length, but the text behind the flag keeps the
// caller's spelling: "jpn" gets the same flag as "JP" would and stays "jpn". Codes outside the ISO
// list, such as "UK" and "XX", come back without a flag, and so do texts of other lengths.
TEST(RegionText, FlagThenCodeAsPassed) {
    struct Case {
        std::string code, want;
    };
    for (const auto& c : std::vector<Case>{{"US", kUsFlag + "US"},
                                           {"USA", kUsFlag + "USA"},
                                           {"us", kUsFlag + "us"},
                                           {"jpn", kJpFlag + "jpn"},
                                           {"UK", "UK"},
                                           {"XX", "XX"},
                                           {"", ""},
                                           {"Japan", "Japan"},
                                           {"U", "U"}}) {
        // All rows share this line, so the text behind it names the row that failed.
        EXPECT_EQ(format_region(c.code), c.want) << c.code;
    }
}

// The reader works on plain text, not on parsed JSON: it finds the quoted name, goes to the colon,
// skips white space and takes what stands between the next two quotes. Junk before the colon is
// therefore passed over. In "a\"b" the escaped quote ends the value, which leaves a backslash at
// its end.
TEST(QuotedValue, FirstMarkerOnly) {
    struct Case {
        std::string body;
        std::optional<std::string> want;
    };
    // An empty value and no value are different results here: "" gives an empty text, while null,
    // a number or a missing closing quote gives nothing. The row with 1 before "JP" shows that no
    // second marker is tried once the first has failed.
    for (const auto& c : std::vector<Case>{
             {R"({"region": "JP"})", "JP"},
             {R"({"region":null})", std::nullopt},
             {R"({"region":""})", ""},
             {R"({"region": "JP)", std::nullopt},
             {R"({"country":"JP"})", std::nullopt},
             {R"({"region":"a\"b"})", "a\\"},
             {"{\"region\" junk :\n\t\xE3\x80\x80\"TW\"}", "TW"},
             {R"({"region": 1, "region": "JP"})", std::nullopt},
             {R"({"region":)", std::nullopt},
         }) {
        auto got = extract_after_marker(c.body, "region");
        // Both sides become an optional string, so nothing stays distinct from an empty text in
        // the comparison.
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.body;
    }
}

// A line counts only if it starts with exactly "loc=", so a space in front, capitals or "xloc=" do
// not match. Of SG and US the first is taken. An "\r\n" ending is removed whole, but in "KR\r" no
// line feed follows and the carriage return stays in the value.
TEST(TracePage, FirstLocLineDecides) {
    struct Case {
        std::string text;
        std::optional<std::string> want;
    };
    for (const auto& c : std::vector<Case>{{"fl=1\nh=x\nloc=SG\nloc=US\n", "SG"},
                                           {" loc=US\nLOC=DE\nxloc=FR", std::nullopt},
                                           {"ip=1\r\nloc=JP\r\n", "JP"},
                                           {"loc=\n", ""},
                                           {"loc=KR\r", "KR\r"},
                                           {"", std::nullopt}}) {
        EXPECT_EQ(trace_region_from_text(c.text), c.want) << c.text;
    }
}

// The value is raised to capitals, so "us" gives "US". In the second row an empty "countryCode"
// already counts as found, and the FR further on is not used. The span is accepted with either
// kind of quote and its text is trimmed; if only spaces remain, or the closing tag is absent,
// there is no region.
TEST(PageReaders, YoutubeRegion) {
    struct Case {
        std::string body;
        std::optional<std::string> want;
    };
    for (const auto& c : std::vector<Case>{{R"(x "GL":"us" "countryCode":"DE")", "US"},
                                           {R"("countryCode":"" <span id="country-code">FR</span>)", ""},
                                           {R"(<span id='country-code'> de </span>)", "DE"},
                                           {R"(<span id="country-code">   </span>)", std::nullopt},
                                           {R"(<span id="country-code">DE)", std::nullopt},
                                           {"nothing", std::nullopt}}) {
        EXPECT_EQ(youtube_region_from_page(c.body), c.want) << c.body;
    }
}

TEST(PageReaders, StatusRules) {
    EXPECT_EQ(youtube_premium_status(404, "ad-free"), "Failed");
    // This page holds both the refusal and the words "Ad-free"; the refusal has to win.
    EXPECT_EQ(youtube_premium_status(200, "YouTube Premium is not available in your country. Ad-free"), "No");
    EXPECT_EQ(youtube_premium_status(200, R"({"browseId":"SPunlimited"})"), "Yes");
    EXPECT_EQ(spotify_status(200, "Not available in your country"), "No");
    // An accepted status is enough for Spotify, even with an empty body, but the refusal text one
    // line up overrides a 200.
    EXPECT_EQ(spotify_status(204, ""), "Yes");
    EXPECT_EQ(spotify_status(451, ""), "No");
    EXPECT_EQ(spotify_status(500, ""), "Failed");
    // The status and the text are weighed together: 451 means "No" whatever the page says, a
    // refusal text turns a 200 into "No", and the same text under a 500 stays "Failed".
    EXPECT_EQ(tiktok_status(451, "welcome"), "No");
    EXPECT_EQ(tiktok_status(200, "ACCESS DENIED"), "No");
    EXPECT_EQ(tiktok_status(500, "ACCESS DENIED"), "Failed");
    EXPECT_EQ(tiktok_status(200, "welcome"), "Yes");
}

TEST(PageReaders, RegionsFromAddressesAndFields) {
    EXPECT_EQ(region_from_url_path("https://www.spotify.com/us-en/select"), kUsFlag + "US");
    // The first part of the path is taken only when it can be a region: "us-en" is cut at the dash
    // and gives US, while "api" gives nothing.
    EXPECT_EQ(region_from_url_path("https://www.spotify.com/api/x"), std::nullopt);
    EXPECT_EQ(region_from_url_path("https://www.spotify.com/"), std::nullopt);
    // An empty piece in front of the dash gives an empty text here, not nothing; the TikTok reader
    // below gives nothing for its like, "-us".
    EXPECT_EQ(region_from_url_path("https://www.spotify.com/-en/"), "");
    EXPECT_EQ(region_from_country_code_field(R"({"countryCode":"jp"})"), kJpFlag + "JP");
    EXPECT_EQ(region_from_country_code_field(R"({"countryCode":""})"), std::nullopt);
    EXPECT_EQ(tiktok_region_from_page(R"({"region":"us-east"})"), kUsFlag + "US");
    EXPECT_EQ(tiktok_region_from_page(R"({"region":"-us"})"), std::nullopt);
    EXPECT_EQ(tiktok_region_from_page(R"({"region":""})"), std::nullopt);
}

// Each row that cannot be read gives "us", so only the two "gb" rows prove that a region was
// really taken from the address.
TEST(PageReaders, NetflixLocation) {
    struct Case {
        std::optional<std::string> location;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "us"},
                                           {"https://www.netflix.com/gb/title/1", "gb"},
                                           {"https://www.netflix.com/gb-en/title/1", "gb"},
                                           {"https://www.netflix.com/-en/title/1", "us"},
                                           {"https://www.netflix.com", "us"},
                                           {"/title/1", "us"},
                                           {"https://www.netflix.com/d\xC3\xA9/title", "us"}}) {
        EXPECT_EQ(netflix_region_code(c.location), c.want) << c.location.value_or("<none>");
    }
}

// Only the integer 0 means "Yes" and only -10403 means "No". 0.0 equals zero yet fails, as does
// the text "0". A repeated "code" fails even though both values agree, and so does text behind the
// object, while spaces there are accepted. 9223372036854775808 is one above the largest signed
// 64-bit number and must fail, not wrap round.
TEST(JsonRecords, BilibiliCode) {
    struct Case {
        std::string body, want;
    };
    for (const auto& c : std::vector<Case>{{R"({"code":0,"message":"ok"})", "Yes"},
                                           {R"({"message":"x","code":-10403})", "No"},
                                           {R"({"code":-404})", "Failed"},
                                           {R"({"code":0.0})", "Failed"},
                                           {R"({"code":1e0})", "Failed"},
                                           {R"({"code":"0"})", "Failed"},
                                           {R"({"code":null})", "Failed"},
                                           {R"({"code":0,"code":0})", "Failed"},
                                           {R"({"code":0} x)", "Failed"},
                                           {R"({"code":0}  )", "Yes"},
                                           {"[0]", "Yes"},
                                           {"[0,1]", "Failed"},
                                           {R"({"code":9223372036854775808})", "Failed"},
                                           {"<html>", "Failed"},
                                           {"", "Failed"}}) {
        EXPECT_EQ(bilibili_status(c.body), c.want) << c.body;
    }
    // A record may also be an array holding just its value, so "assertion" is not compared with
    // anything here. A number under the right name, as in the next line, is not turned into text.
    EXPECT_EQ(record_text(R"(["abc"])", "assertion"), "abc");
    EXPECT_EQ(record_text(R"({"assertion":1})", "assertion"), std::nullopt);
}

TEST(JsonRecords, DepthIsLimited) {
    // The limit is 64, so this gives 69 opening and 69 closing brackets. They balance, which
    // leaves the depth as the only reason to refuse the text.
    std::string deep(kMaxJsonDepth + 5, '[');
    deep += std::string(kMaxJsonDepth + 5, ']');
    EXPECT_FALSE(parse_json_document(deep));
    // Ten levels lie well under the limit; without this half, a parser that refused everything
    // would pass the test.
    std::string fine(10, '[');
    fine += std::string(10, ']');
    EXPECT_TRUE(parse_json_document(fine));
}

TEST(JsonSearch, DepthFirstInKeyOrder) {
    // Opens the result without testing it, so each text passed here must be valid JSON.
    auto doc = [](std::string_view text) { return *parse_json_document(text); };
    // A number under the key is passed over; the deeper string is found.
    EXPECT_EQ(find_json_string(doc(R"({"countryCode":1,"z":{"countryCode":"DE"}})"), "countryCode"), "DE");
    // Siblings: the member whose key sorts first wins, whatever the text order.
    EXPECT_EQ(find_json_string(doc(R"({"b":{"countryCode":"B"},"a":{"countryCode":"A"}})"), "countryCode"),
              "A");
    // Arrays are searched too: the first element lacks the key and is passed over.
    EXPECT_EQ(find_json_string(doc(R"([{"x":1},{"countryCode":"FR"}])"), "countryCode"), "FR");
    // A bare number has no members to search, which gives nothing and no error.
    EXPECT_EQ(find_json_string(doc("12"), "countryCode"), std::nullopt);
    // The text "true" is not a boolean and is not converted.
    EXPECT_EQ(find_json_bool(doc(R"({"inSupportedLocation":"true"})"), "inSupportedLocation"), std::nullopt);
    // A false that was found must come back as a value; it is not the same as nothing.
    EXPECT_EQ(find_json_bool(doc(R"({"a":{"inSupportedLocation":false}})"), "inSupportedLocation"), false);
}

// These phrases end up in status texts shown for a service, as in the Netflix check's "Failed"
// text, so their wording is fixed here. A code without a phrase, such as 599, keeps its number and
// gets a placeholder.
TEST(StatusDisplay, OwnReasonPhrases) {
    EXPECT_EQ(status_display(200), "200 OK");
    EXPECT_EQ(status_display(401), "401 Unauthorized");
    EXPECT_EQ(status_display(502), "502 Bad Gateway");
    EXPECT_EQ(status_display(599), "599 <unknown status code>");
}

// Runs through one file that is rewritten for each case. Every write uses a temporary stream,
// which empties the file when it opens and closes at the end of its statement, so the text is on
// disk before the next line reads it.
TEST(Endpoints, FileOverridesKeysAndRefusesMistakes) {
    // The process id keeps test runs going on at the same time out of each other's directory.
    auto dir =
        std::filesystem::temp_directory_path() / ("media-unlock-endpoints-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "media-unlock.json";

    // The directory exists and only the file is absent, which must count as success with the
    // built-in values.
    auto missing = read_unlock_endpoints(dir / "absent.json");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->speedtest_token, "Qm7Vt2Lx9Rb4Hc8Wk1Pz6Ns3Jd5Gf0Ty");

    // Sets one field that has a default and one that has none. The port stays part of the host
    // text, as nothing splits it here.
    std::ofstream(file) << R"({"netflix-web":"netflix.test:8443","disney-client-token":"abc"})";
    auto read = read_unlock_endpoints(file);
    ASSERT_TRUE(read) << read.error().render();
    EXPECT_EQ(read->netflix_web, "netflix.test:8443");
    EXPECT_EQ(read->disney_client_token, "abc");
    // A key the file leaves out keeps its default, so the file adds to the built-in set and does
    // not replace it.
    EXPECT_EQ(read->tiktok_web, "www.tiktok.com");

    // "netflix" is only the beginning of a known key; names must match whole, so a mistyped key is
    // reported and not passed over.
    std::ofstream(file) << R"({"netflix":"x"})";
    EXPECT_FALSE(read_unlock_endpoints(file));
    // The key is right this time, so only the type of the value can cause the refusal.
    std::ofstream(file) << R"({"netflix-web":1})";
    EXPECT_FALSE(read_unlock_endpoints(file));
    std::ofstream(file) << "not json";
    EXPECT_FALSE(read_unlock_endpoints(file));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvane::media_unlock

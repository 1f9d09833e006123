// Each service check against the player: its Yes / No / region / failure
// answers, read through the stand-in core's mixed port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "libs/logging/capture.hpp"
#include "libs/media-unlock/lib.hpp"
#include "libs/media-unlock/utils.hpp"
#include "tests/media-unlock/player.hpp"

namespace norvane::media_unlock::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An address the stand-in core refuses to reach.
const std::string kNowhere = "nowhere.test";

// One row of a table test. The setup scripts the player's replies and may point endpoints
// elsewhere, and the rest is what the check must answer. A region of nullopt means that no region
// may be reported, which is not the same as an empty one: the blank region row of Claude expects
// "".
struct Case {
    std::string name;
    std::function<void(Player&, UnlockEndpoints&)> setup;
    std::string status;
    std::optional<std::string> region;
};

// Builds the expected region with the library's own format_region, so a row fixes which code the
// check picked out and not how that code is shown. Mind the spelling in the tables: R("US") calls
// this function, while R followed directly by a quote starts a raw string.
std::string R(std::string_view code) {
    return format_region(code);
}

// All tests of the suite share one Player, and SetUp resets it before each of them, so no test can
// count on replies or recorded requests from an earlier one. The helpers are static because they
// need nothing but that shared player.
class Checks : public ::testing::Test {
protected:
    static void SetUpTestSuite() { player_ = new Player(); }
    static void TearDownTestSuite() {
        delete player_;
        player_ = nullptr;
    }
    void SetUp() override { player_->reset(); }

    // Runs one check to its end on the calling thread. The environment is passed by reference, so
    // it is held in a local here until block_on has returned.
    static UnlockItem run(UnlockCheckKind kind, const UnlockEndpoints& endpoints) {
        auto env = player_->env(endpoints);
        return runtime::global().block_on(check_unlock_service(*env, kind));
    }

    // Runs the rows one after the other, each from a clean player. The endpoints are fetched anew
    // for each row, so that an address changed by one setup does not leak into the next. The
    // checks are EXPECT and not ASSERT, so a failing row does not hide the later ones, and the
    // trace puts the name of the row into its message.
    static void expect_cases(UnlockCheckKind kind, const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            player_->reset();
            auto endpoints = player_->endpoints();
            // Has to come after the reset, which would drop the scripted replies, and before the
            // run, which takes the endpoints as the setup left them.
            c.setup(*player_, endpoints);
            auto item = run(kind, endpoints);
            EXPECT_EQ(item.name, display_name(kind));
            EXPECT_EQ(item.status, c.status);
            EXPECT_EQ(item.region, c.region);
            EXPECT_TRUE(item.check_time);
        }
    }

    static Player* player_;
};

Player* Checks::player_ = nullptr;

// The query is part of the scripted address. This one and the next differ in episode, so a reply
// given for one does not answer the other.
const std::string kMainland =
    "/pgc/player/web/"
    "playurl?avid=82846771&qn=0&type=&otype=json&ep_id=307247&fourk=1&fnver=0&fnval=16&module=bangumi";
const std::string kHkMoTw =
    "/pgc/player/web/"
    "playurl?avid=18281381&cid=29892777&qn=0&type=&otype=json&ep_id=183799&fourk=1&fnver=0&fnval=16&"
    "module=bangumi";

TEST_F(Checks, Bilibili) {
    auto reply = [](std::string body, int status = 200) {
        // The closure copies the body and the status because expect_cases calls it after this
        // lambda has returned, when references to the parameters would dangle. The other setup
        // factories below capture by value for the same reason.
        return [=](Player& p, UnlockEndpoints&) { p.on("bili.test", kMainland, {status, body}); };
    };
    // The code in the body decides and not the HTTP status: code 0 on a 412 is still Yes, -10403
    // is No, and other codes are Failed. The code must be an integer, so 0.0 does not pass for 0.
    expect_cases(UnlockCheckKind::BilibiliMainland,
                 {{"code 0 whatever the status", reply(R"({"code":0})", 412), "Yes", std::nullopt},
                  {"refused code", reply(R"({"message":"x","code":-10403})"), "No", std::nullopt},
                  {"other code", reply(R"({"code":-404})"), "Failed", std::nullopt},
                  {"fraction", reply(R"({"code":0.0})"), "Failed", std::nullopt},
                  {"html page", reply("<html></html>"), "Failed", std::nullopt},
                  {"unreachable", [](Player& p, UnlockEndpoints& e) { e.bilibili_api = p.at(kNowhere); },
                   "Failed", std::nullopt}});
    expect_cases(UnlockCheckKind::BilibiliHkMoTw, {{"own episode",
                                                    [](Player& p, UnlockEndpoints&) {
                                                        // The body is an array instead of an object, and its
                                                        // leading 0 still has to count as the code.
                                                        p.on("bili.test", kHkMoTw, {200, "[0]"});
                                                    },
                                                    "Yes", std::nullopt},
                                                   {"mainland episode is not asked",
                                                    [](Player& p, UnlockEndpoints&) {
                                                        // Only the mainland address has a reply here, and it
                                                        // would give Yes. The expected Failed therefore
                                                        // shows that the check asks for its own episode.
                                                        p.on("bili.test", kMainland, {200, R"({"code":0})"});
                                                    },
                                                    "Failed", std::nullopt}});
}

TEST_F(Checks, ChatGptWeb) {
    // The check puts its answer together from two hosts: the trace gives the region and the API
    // gives the status. Scripting them side by side lets a row break one and see that the other
    // half survives.
    auto both = [](std::string trace, std::string api) {
        return [=](Player& p, UnlockEndpoints&) {
            p.on("chat.test", "/cdn-cgi/trace", {200, trace});
            p.on("chatapi.test", "/compliance/cookie_requirements", {200, api});
        };
    };
    // The marker for a refused country is found in capitals too. A region is expected beside the
    // refusal, since the two come from separate requests.
    expect_cases(UnlockCheckKind::ChatGptWeb,
                 {{"available", both("ip=1\nloc=US\n", "{}"), "Yes", R("US")},
                  {"refused in capitals", both("loc=CN\n", R"({"cf_details":"UNSUPPORTED_COUNTRY"})"),
                   "Unsupported Country/Region", R("CN")},
                  {"no trace, api answers",
                   [](Player& p, UnlockEndpoints& e) {
                       e.chatgpt_web = p.at(kNowhere);
                       // The 403 is deliberate: the API's body carries no refusal, so the answer
                       // is Yes whatever the status. Without a trace there is no region to report.
                       p.on("chatapi.test", "/compliance/cookie_requirements", {403, "{}"});
                   },
                   "Yes", std::nullopt},
                  {"api unreachable keeps the region",
                   [](Player& p, UnlockEndpoints& e) {
                       // The line has no newline at its end, and the region must be read all the
                       // same.
                       p.on("chat.test", "/cdn-cgi/trace", {200, "loc=JP"});
                       e.chatgpt_api = p.at(kNowhere);
                   },
                   "Failed", R("JP")}});
}

TEST_F(Checks, Claude) {
    auto trace = [](std::string text, int status = 200) {
        return [=](Player& p, UnlockEndpoints&) { p.on("claude.test", "/cdn-cgi/trace", {status, text}); };
    };
    // The region is put in capitals before it is compared, so hk is refused as HK. The comparison
    // is on the whole code: HKG is not taken for HK and passes. A loc line with only blanks is an
    // answer with an empty region, whereas no trace at all is Failed.
    expect_cases(UnlockCheckKind::Claude,
                 {{"refused region in small letters", trace("loc=hk\n"), "No", R("HK")},
                  {"three letters are not compared", trace("loc=HKG\n"), "Yes", R("HKG")},
                  {"blank region", trace("loc=   \n"), "Yes", ""},
                  {"trace read on a 403 page", trace("loc=US\n", 403), "Yes", R("US")},
                  {"no trace", [](Player& p, UnlockEndpoints& e) { e.claude_web = p.at(kNowhere); }, "Failed",
                   std::nullopt}});
}

TEST_F(Checks, Gemini) {
    auto page = [](std::string body) {
        return [=](Player& p, UnlockEndpoints&) { p.on("gemini.test", "/", {200, body}); };
    };
    // The region is the three capital letters after the marker ,2,1,200," in the page. Small
    // letters do not match, and a page that ends right after the marker has no letters to take, so
    // both count as a page without a region.
    expect_cases(UnlockCheckKind::Gemini,
                 {{"offered", page(R"(x,2,1,200,"USA",1)"), "Yes", R("USA")},
                  {"refused", page(R"(x,2,1,200,"MAC")"), "No", R("MAC")},
                  {"small letters", page(R"(x,2,1,200,"usa")"), "Failed", std::nullopt},
                  {"marker at the end", page(R"(x,2,1,200,")"), "Failed", std::nullopt},
                  {"no marker", page("<html>"), "Failed", std::nullopt}});
}

TEST_F(Checks, MuseAi) {
    auto site = [](Reply reply) {
        return [=](Player& p, UnlockEndpoints&) {
            // The blanks and the small letters test the clean-up of the trace: " de " has to come
            // out as DE in the rows built on this setup.
            p.on("cdn.test", "/cdn-cgi/trace", {200, "loc= de \n"});
            p.on("muse.test", "/", reply);
        };
    };
    // The body can outweigh the status. A 451 alone is No, but with the "something went wrong"
    // text it is Risky, and a 200 page showing the social logo is Risky as well. An empty 204
    // still counts as Yes. The last two rows script no trace, hence no region.
    expect_cases(
        UnlockCheckKind::MuseAi,
        {{"refused", site({451, "<html>nope</html>"}), "No", R("DE")},
         {"refused but risky", site({451, "Sorry, something went wrong"}), "Risky", R("DE")},
         {"social logo", site({200, R"(<img src="https://social.test/images/logos/x.png">)"}), "Risky",
          R("DE")},
         {"empty answer", site({204, ""}), "Yes", R("DE")},
         {"server error", site({500, ""}), "Failed", R("DE")},
         {"sent to sign in",
          [](Player& p, UnlockEndpoints&) {
              // The target is a full address built with at(), so that the redirect to the other
              // host also ends at the player.
              p.on("muse.test", "/", {302, "", {"Location: https://" + p.at("museauth.test") + "/login"}});
              p.on("museauth.test", "/login", {200, "sign in"});
          },
          "Risky", std::nullopt},
         {"unreachable", [](Player& p, UnlockEndpoints& e) { e.muse_web = p.at(kNowhere); },
          "Failed (Network Connection)", std::nullopt}});
}

TEST_F(Checks, YoutubePremium) {
    auto page = [](int status, std::string body) {
        return [=](Player& p, UnlockEndpoints&) { p.on("youtube.test", "/premium?hl=en", {status, body}); };
    };
    // The refused page also contains "ad-free", the word on which the offered single quotes row
    // relies, so the refusal must be looked for first. The 404 row has the same word and is
    // Failed, which shows that the status counts here. The country is trimmed and put in capitals:
    // " de " gives DE.
    expect_cases(
        UnlockCheckKind::YoutubePremium,
        {{"offered", page(200, R"(YouTube Premium "GL": "us")"), "Yes", R("US")},
         {"refused", page(200, "Premium is not available in your region ad-free"), "No", std::nullopt},
         {"element in single quotes", page(200, "<b id='country-code'> de </b> ad-free"), "Yes", R("DE")},
         {"not found", page(404, "ad-free"), "Failed", std::nullopt},
         {"unreachable", [](Player& p, UnlockEndpoints& e) { e.youtube_web = p.at(kNowhere); }, "Failed",
          std::nullopt}});
}

// "currentTerritory":"DE" in UTF-16LE: found only when the body is decoded by its charset.
std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        // Each ASCII character is its own low byte followed by a zero high byte, so "DE" becomes
        // the four bytes 44 00 45 00 in hex. This holds for ASCII input only.
        out += c;
        out += '\0';
    }
    return out;
}

TEST_F(Checks, PrimeVideo) {
    // The root of the site is asked as "/" on the wire.
    auto root = [](Reply reply) {
        return [=](Player& p, UnlockEndpoints&) { p.on("prime.test", "/", reply); };
    };
    // The territory is read even from a 404 page, and the restriction marker wins over a territory
    // in the same body. A page that was read but names no territory gives a different failure from
    // a site that could not be reached. The fourth field of the reply names the charset for the
    // UTF-16 row.
    expect_cases(UnlockCheckKind::PrimeVideo,
                 {{"territory", root({404, R"(x "currentTerritory":"JP" y)"}), "Yes", R("JP")},
                  {"restricted wins", root({200, R"("isServiceRestricted" "currentTerritory":"JP")"}),
                   "No (Service Not Available)", std::nullopt},
                  {"no territory", root({200, "<html>"}), "Failed (PAGE ERROR)", std::nullopt},
                  {"charset of the answer",
                   root({200, utf16le(R"(x "currentTerritory":"DE" y)"), {}, "utf-16le"}), "Yes", R("DE")},
                  {"unreachable", [](Player& p, UnlockEndpoints& e) { e.prime_video_web = p.at(kNowhere); },
                   "Failed (Network Connection)", std::nullopt}});
}

TEST_F(Checks, Spotify) {
    const std::string selector = "/api/content/v1/country-selector?platform=web&format=json";
    auto answer = [selector](Reply reply) {
        return [=](Player& p, UnlockEndpoints&) { p.on("spotify.test", selector, reply); };
    };
    // The status decides between Yes, No and Failed, while a region found in the body is kept in
    // all three: a 451 reports CN and a 500 reports FR.
    expect_cases(
        UnlockCheckKind::Spotify,
        {{"region from the redirect",
          [selector](Player& p, UnlockEndpoints&) {
              // The address reached after the redirect says us and the body says DE. The expected
              // US shows that the address comes first and that the body is only the fallback.
              p.on("spotify.test", selector, {302, "", {"Location: /us-en/select"}});
              p.on("spotify.test", "/us-en/select", {200, R"({"countryCode":"DE"})"});
          },
          "Yes", R("US")},
         {"region from the body", answer({200, R"({"countryCode":"de"})"}), "Yes", R("DE")},
         {"refused text", answer({200, "Spotify is not available in your country"}), "No", std::nullopt},
         {"legal refusal keeps the region", answer({451, R"({"countryCode":"CN"})"}), "No", R("CN")},
         {"server error", answer({500, R"({"countryCode":"FR"})"}), "Failed", R("FR")},
         {"unreachable", [](Player& p, UnlockEndpoints& e) { e.spotify_web = p.at(kNowhere); }, "Failed",
          std::nullopt}});
}

TEST_F(Checks, BahamutAnime) {
    // Scripts the three requests of the check in turn: device id, token, home page. The token
    // address ends in device=d1, so it is answered only if the id from the first reply was passed
    // on. The home page is left out where the check should stop before it.
    auto steps = [](std::string device, std::string token, std::optional<std::string> home) {
        return [=](Player& p, UnlockEndpoints&) {
            p.on("bahamut.test", "/ajax/getdeviceid.php", {200, device});
            p.on("bahamut.test", "/ajax/token.php?adID=89422&sn=37783&device=d1", {200, token});
            if (home) p.on("bahamut.test", "/", {200, *home});
        };
    };
    expect_cases(
        UnlockCheckKind::BahamutAnime,
        {{"with region", steps(R"({"deviceid":"d1"})", R"({"animeSn":1})", R"(<div data-geo="TW">)"), "Yes",
          R("TW")},
         {"no attribute", steps(R"({"deviceid":"d1"})", R"({"animeSn":1})", "<html>"), "Yes", std::nullopt},
         {"token refused", steps(R"({"deviceid":"d1"})", R"({"error":1})", "<html>"), "No", std::nullopt},
         {"device id not JSON", steps("<html>", "", std::nullopt), "Failed", std::nullopt}});

    // The device id cannot add parameters to the token address, and every
    // request presents the desktop browser.
    player_->reset();
    // The id holds a space, an ampersand, an equals sign and a hash, which must arrive as %20,
    // %26, %3D and %23. Unescaped, the ampersand would start a second sn parameter and the hash
    // would cut off the rest as a fragment. The encoded address is the one scripted, so the Yes
    // below depends on the escaping.
    player_->on("bahamut.test", "/ajax/getdeviceid.php", {200, R"({"deviceid":"a b&sn=1#x"})"});
    player_->on("bahamut.test", "/ajax/token.php?adID=89422&sn=37783&device=a%20b%26sn%3D1%23x",
                {200, R"({"animeSn":1})"});
    player_->on("bahamut.test", "/", {200, R"(data-geo="HK")"});
    auto item = run(UnlockCheckKind::BahamutAnime, player_->endpoints());
    EXPECT_EQ(item.status, "Yes");
    EXPECT_EQ(item.region, R("HK"));
    auto seen = player_->requests_to("bahamut.test");
    // Device id, token and home page, one request each. The count also keeps the loop below from
    // passing on an empty list.
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& s : seen) EXPECT_EQ(s.request.header("User-Agent"), kBrowserUserAgent);
}

// The speed test address with its whole query, token included. It must agree with what the check
// sends, or the player has no reply for it and the rows no longer test what they name.
std::string speed_target() {
    return "/netflix/speedtest/v2?https=true&token=" + std::string(kTestSpeedToken) + "&urlCount=5";
}

TEST_F(Checks, Netflix) {
    // The speed test is asked first and the two titles serve as the fallback. The third title,
    // which only yields the region, is scripted just for the rows in which the titles lead to Yes.
    auto netflix = [](Reply api, int first, int second, std::optional<Reply> region) {
        return [=](Player& p, UnlockEndpoints&) {
            p.on("fast.test", speed_target(), api);
            p.on("netflix.test", "/title/81280792", {first, ""});
            p.on("netflix.test", "/title/70143836", {second, ""});
            if (region) p.on("netflix.test", "/title/80018499", *region);
        };
    };
    const Reply empty_targets{200, R"({"targets":[]})"};
    // The country comes from the path of the Location header, "gb-en" giving "gb". The check must
    // read the header without following it, as the target lies outside the player.
    const Reply gb_redirect{301, "", {"Location: https://www.netflix.com/gb-en/title/80018499"}};
    // A country from the speed test settles the answer even with both titles at 500, and its 403
    // means a ban even with both at 200. Otherwise the titles decide: 404 for both is Originals
    // Only, one 200 beside a 404 is Yes, and a 403 on either is No. Other statuses are both named
    // in the failure, first title first.
    expect_cases(
        UnlockCheckKind::Netflix,
        {{"speed test names the country",
          netflix({200, R"({"targets":[{"location":{"country":"JP"},"name":"x"}],"client":{}})"}, 500, 500,
                  std::nullopt),
          "Yes", R("JP")},
         {"speed test refuses", netflix({403, ""}, 200, 200, std::nullopt), "No (IP Banned By Netflix)",
          std::nullopt},
         {"originals only", netflix(empty_targets, 404, 404, std::nullopt), "Originals Only", std::nullopt},
         {"region from the unfollowed redirect", netflix(empty_targets, 404, 200, gb_redirect), "Yes",
          R("gb")},
         {"no location", netflix(empty_targets, 200, 200, Reply{200, ""}), "Yes", R("us")},
         {"second title refused", netflix(empty_targets, 200, 403, std::nullopt), "No", std::nullopt},
         {"first title refused", netflix(empty_targets, 403, 200, std::nullopt), "No", std::nullopt},
         {"target without location", netflix({200, R"({"targets":[{"name":"x"}]})"}, 404, 404, std::nullopt),
          "Originals Only", std::nullopt},
         {"status texts", netflix(empty_targets, 500, 502, std::nullopt),
          "Failed (状态码: 500 Internal Server Error_502 Bad Gateway)", std::nullopt},
         {"titles unreachable",
          [](Player& p, UnlockEndpoints& e) {
              e.speedtest_api = p.at(kNowhere);
              e.netflix_web = p.at(kNowhere);
          },
          "Failed", std::nullopt}});
}

TEST_F(Checks, NetflixLogsNeitherTokenNorAddress) {
    logging::RecordCapture capture;
    auto endpoints = player_->endpoints();
    // Makes the speed test request fail, as this is the path that writes the error to the log. The
    // titles still answer, so the check itself comes to a normal result.
    endpoints.speedtest_api = player_->at(kNowhere);
    player_->on("netflix.test", "/title/81280792", {404, ""});
    player_->on("netflix.test", "/title/70143836", {404, ""});
    auto item = run(UnlockCheckKind::Netflix, endpoints);
    EXPECT_EQ(item.status, "Originals Only");
    // Without this flag the test would also pass if nothing was logged at all, since the loop
    // would then have nothing to object to.
    bool logged = false;
    for (const auto& r : capture.records()) {
        EXPECT_THAT(r.message, Not(HasSubstr(std::string(kTestSpeedToken))));
        EXPECT_THAT(r.message, Not(HasSubstr("urlCount")));
        if (r.message.starts_with("[Network] SpeedTest API 请求失败: ")) logged = true;
    }
    EXPECT_TRUE(logged);
}

const std::string kGraph = "/graph/v1/device/graphql";

// The replies for one run of the Disney+ check. The defaults describe a run that ends in Yes for
// US, so a row changes only the step it is about.
struct DisneyScript {
    Reply device{200, R"({"assertion":"A1"})", {"Set-Cookie: dss=abc; Path=/"}};
    Reply token{200, R"({"refresh_token":"R1"})"};
    Reply site{200, "home"};
    Reply graph{
        200,
        R"({"extensions":{"sdk":{"session":{"inSupportedLocation":true,"location":{"countryCode":"US"}}}}})"};
    // The page on the www host, separate from the site reply above. It is scripted only for rows
    // where the graph gives no usable answer and the check falls back to the page for a region.
    std::optional<Reply> home;
};

// Turns a script into a setup for a row. The script is taken and captured by value, so the closure
// does not depend on the temporary it was made from.
std::function<void(Player&, UnlockEndpoints&)> disney(DisneyScript s) {
    return [=](Player& p, UnlockEndpoints&) {
        p.on("disneyapi.test", "/devices", s.device);
        p.on("disneyapi.test", "/token", s.token);
        p.on("disney.test", "/", s.site);
        p.on("disneyapi.test", kGraph, s.graph);
        if (s.home) p.on("www.disney.test", "/", *s.home);
    };
}

// Returns a default script with one change applied, which lets a row state its deviation inline.
DisneyScript with(std::function<void(DisneyScript&)> change) {
    DisneyScript s;
    change(s);
    return s;
}

TEST_F(Checks, DisneyPlus) {
    // Builds valid JSON nested 82 deep: the outer object, 80 in the loop and the innermost one,
    // which closes itself, so 81 braces remain to be added. It does contain a country, so only the
    // depth can make the check turn it down.
    std::string deep = R"({"a":)";
    for (int i = 0; i < 80; ++i) deep += R"({"b":)";
    deep += R"({"countryCode":"US"})" + std::string(81, '}');
    // The rows follow the order of the steps: device, token, graph, then the site. The country and
    // the support flag are also found at the top level of the graph reply, without the nesting of
    // the default. A flag of false means Soon, while a missing flag is a failure that names the
    // country.
    expect_cases(
        UnlockCheckKind::DisneyPlus,
        {{"supported", disney({}), "Yes", R("US")},
         {"device banned even with an assertion", disney(with([](auto& s) { s.device.status = 403; })),
          "No (IP Banned By Disney+)", std::nullopt},
         {"device error still gives an assertion", disney(with([](auto& s) { s.device.status = 500; })),
          "Yes", R("US")},
         {"no assertion", disney(with([](auto& s) { s.device.body = "{}"; })),
          "Failed (Cannot extract assertion)", std::nullopt},
         {"assertion in an array", disney(with([](auto& s) { s.device.body = R"(["A1"])"; })), "Yes",
          R("US")},
         {"forbidden location",
          disney(with([](auto& s) { s.token.body = R"({"refresh_token":"R1","e":"forbidden-location"})"; })),
          "No (IP Banned By Disney+)", std::nullopt},
         {"no refresh token", disney(with([](auto& s) { s.token.body = "{}"; })),
          "Failed (Cannot extract refresh token: 200 OK)", std::nullopt},
         {"graph refused, no home region", disney(with([](auto& s) {
              s.graph = {401, "{}"};
              s.home = Reply{200, "<html>"};
          })),
          "Failed (GraphQL: 401 Unauthorized)", std::nullopt},
         {"graph empty, home region on a 404 page", disney(with([](auto& s) {
              // An empty graph reply sends the check to the main page, whose region is used
              // although the page is a 404. The suffix in the expected region tells this source
              // from the graph.
              s.graph = {200, ""};
              s.home = Reply{404, R"({"region": "JP"})"};
          })),
          "Yes", R("JP") + " (from main page)"},
         {"graph not JSON", disney(with([](auto& s) { s.graph.body = "<html>"; })),
          "Failed (Invalid GraphQL Response)", std::nullopt},
         {"graph too deep counts as not JSON", disney(with([&](auto& s) { s.graph.body = deep; })),
          "Failed (Invalid GraphQL Response)", std::nullopt},
         {"no country", disney(with([](auto& s) { s.graph.body = R"({"countryCode":1})"; })), "No",
          std::nullopt},
         {"soon",
          disney(with([](auto& s) { s.graph.body = R"({"inSupportedLocation":false,"countryCode":"FR"})"; })),
          "Soon", R("FR") + "（即将上线）"},
         {"unknown support", disney(with([](auto& s) { s.graph.body = R"({"countryCode":"FR"})"; })),
          "Failed (Unknown region status for FR)", std::nullopt},
         {"site unavailable", disney(with([](auto& s) {
              // The graph keeps its default, which reports US as supported, so the No comes from
              // the redirect alone.
              s.site = {302, "", {"Location: /unavailable/"}};
          })),
          "No", std::nullopt},
         {"JP even when unavailable", disney(with([](auto& s) {
              // Either change alone would spoil the answer for another country, the redirect
              // giving No and the false flag Soon. JP must stay Yes with both.
              s.site = {302, "", {"Location: /unavailable/"}};
              s.graph.body = R"({"inSupportedLocation":false,"countryCode":"JP"})";
          })),
          "Yes", R("JP")},
         {"api unreachable", [](Player& p, UnlockEndpoints& e) { e.disney_api = p.at(kNowhere); },
          "Failed (Network Connection)", std::nullopt}});

    // The cookie the device answer set goes with the later requests of the
    // run; the client token goes to the device API only.
    player_->reset();
    auto endpoints = player_->endpoints();
    disney({})(*player_, endpoints);
    auto item = run(UnlockCheckKind::DisneyPlus, endpoints);
    EXPECT_EQ(item.status, "Yes");
    auto api = player_->requests_to("disneyapi.test");
    // The requests are, in order, device, token and graph. This has to be an ASSERT, because the
    // lines below index into the list.
    ASSERT_EQ(api.size(), 3u);
    // The device request comes before the reply that sets the cookie, so it cannot carry one. The
    // two after it must, without the attributes: only "dss=abc" and not the Path.
    EXPECT_FALSE(api[0].request.has_header("Cookie"));
    EXPECT_EQ(api[1].request.header("Cookie"), "dss=abc");
    EXPECT_EQ(api[2].request.header("Cookie"), "dss=abc");
    for (const auto& s : api)
        EXPECT_EQ(s.request.header("authorization"), "Bearer " + std::string(kTestDisneyToken));
    EXPECT_EQ(api[1].request.header("Content-Type"), "application/x-www-form-urlencoded");
    for (const auto& s : player_->requests_to("disney.test"))
        EXPECT_FALSE(s.request.has_header("authorization"));
}

TEST_F(Checks, TikTok) {
    auto probes = [](Reply trace, std::optional<Reply> home) {
        return [=](Player& p, UnlockEndpoints&) {
            p.on("tiktok.test", "/cdn-cgi/trace", trace);
            if (home) p.on("tiktok.test", "/", *home);
        };
    };
    // A refusal by either page gives No, so a home page that names JP does not undo the 403 of the
    // trace. A trace that fails with 500 is no refusal: its region is kept and the home page
    // decides. The text loc=US is not read as a region here, and "sg-1" is cut down to SG.
    expect_cases(UnlockCheckKind::TikTok,
                 {{"trace with region", probes({200, R"({"region":"sg-1"})"}, std::nullopt), "Yes", R("SG")},
                  {"trace refused, home says yes", probes({403, "loc=US"}, Reply{200, R"("region":"JP")"}),
                   "No", R("JP")},
                  {"failed trace keeps its region", probes({500, R"("region":"de")"}, Reply{200, "ok"}),
                   "Yes", R("DE")},
                  {"home in capitals refuses", probes({200, "loc=US"}, Reply{200, "ACCESS DENIED"}), "No",
                   std::nullopt},
                  {"both unanswered", [](Player& p, UnlockEndpoints& e) { e.tiktok_web = p.at(kNowhere); },
                   "Failed", std::nullopt}});
    // A region on the trace page ends the check there.
    player_->reset();
    player_->on("tiktok.test", "/cdn-cgi/trace", {200, R"({"region":"us"})"});
    run(UnlockCheckKind::TikTok, player_->endpoints());
    // The home page is not scripted and must not be asked either, so exactly one request is
    // expected.
    EXPECT_EQ(player_->requests_to("tiktok.test").size(), 1u);
}

TEST_F(Checks, LargeBodyIsUnreadable) {
    // The filler alone is one byte over the limit and the territory comes after it. The answer
    // must be neither Yes for JP nor the page error of a body without a territory, but the failure
    // kept for a body that could not be read.
    player_->on("prime.test", "/", {200, std::string(kMaxBodyBytes + 1, 'x') + R"("currentTerritory":"JP")"});
    auto item = run(UnlockCheckKind::PrimeVideo, player_->endpoints());
    EXPECT_EQ(item.status, "Failed (Cannot Read Response)");
}

TEST_F(Checks, RedirectsStayOnWebSchemes) {
    // A redirect to a scheme other than the web ones yields no page, so the check ends in the same
    // Failed as for a site that cannot be reached.
    player_->on("youtube.test", "/premium?hl=en", {302, "", {"Location: file:///etc/passwd"}});
    auto item = run(UnlockCheckKind::YoutubePremium, player_->endpoints());
    EXPECT_EQ(item.status, "Failed");
}

}  // namespace
}  // namespace norvane::media_unlock::testing

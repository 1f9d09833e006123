// The controller fixtures are served as they are by the stand-in core, so
// they must keep the real core's reply conventions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "libs/controller/model/test_fixtures.hpp"

namespace norvane::controller {
namespace {

bool keys_sorted(const nlohmann::ordered_json& object) {
    std::string previous;
    bool first = true;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!first && !(previous < it.key())) return false;
        previous = it.key();
        first = false;
    }
    return true;
}

TEST(ControllerFixtures, KeepTheCoreReplyConventions) {
    std::filesystem::path dir = std::filesystem::path(NORVANE_SOURCE_DIR) / "tests/fixtures/controller";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".json") continue;
        ++files;
        std::string name = entry.path().filename().string();
        std::string body = testing::read_controller_fixture(name);
        ASSERT_FALSE(body.empty()) << name;
        EXPECT_EQ(body.back(), '\n') << name;
        EXPECT_EQ(body.find_first_of("<>&"), std::string::npos) << name << ": the core escapes <, > and &";
        EXPECT_NO_THROW((void)nlohmann::ordered_json::parse(body)) << name;
    }
    EXPECT_GE(files, 8);

    // Proxies and providers are map-backed in the core: their keys are sorted.
    auto proxies = nlohmann::ordered_json::parse(testing::read_controller_fixture("proxies.json"));
    EXPECT_TRUE(keys_sorted(proxies["proxies"]));
    for (const auto& [name, proxy] : proxies["proxies"].items()) EXPECT_TRUE(keys_sorted(proxy)) << name;
    auto providers =
        nlohmann::ordered_json::parse(testing::read_controller_fixture("providers_proxies.json"));
    for (const auto& [name, provider] : providers["providers"].items())
        EXPECT_TRUE(keys_sorted(provider)) << name;
    // The connection snapshot is a struct: its own field order.
    auto snapshot = nlohmann::ordered_json::parse(testing::read_controller_fixture("connections.json"));
    std::vector<std::string> keys;
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"downloadTotal", "uploadTotal", "connections", "memory"}));
}

}  // namespace
}  // namespace norvane::controller

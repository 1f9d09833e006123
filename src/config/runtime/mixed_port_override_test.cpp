#include "src/config/runtime/mixed_port_override.hpp"

#include <gtest/gtest.h>

namespace norvane::config {
namespace {

TEST(ConfiguredMixedPort, TheOverrideThenTheSettingsThenTheBase) {
    IClashTemp base = default_clash_config();
    base.insert(values::YamlValue(std::string("mixed-port")), values::YamlValue(std::uint64_t{7001}));
    IPallow settings;
    EXPECT_EQ(configured_mixed_port(settings, base), 7001);
    settings.pallow_mixed_port = 7002;
    EXPECT_EQ(configured_mixed_port(settings, base), 7002);
    set_mixed_port_override(7003);
    EXPECT_EQ(configured_mixed_port(settings, base), 7003);
    set_mixed_port_override(0);
    EXPECT_EQ(configured_mixed_port(settings, base), 7002);
}

}  // namespace
}  // namespace norvane::config

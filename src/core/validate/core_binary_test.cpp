#include "src/core/validate/core_binary.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace norvane::validate {
namespace {

TEST(CoreBinary, OnlyTheTwoCoreNamesSelectAnExecutable) {
    set_core_dir_provider(
        []() -> Result<std::filesystem::path> { return std::filesystem::path("/opt/cores"); });
    EXPECT_EQ(core_executable_path("pallow-mihomo").value(), "/opt/cores/pallow-mihomo");
    EXPECT_EQ(core_executable_path("pallow-mihomo-alpha").value(), "/opt/cores/pallow-mihomo-alpha");
    for (std::string_view name : {"", "../bin/sh", "/bin/sh", "pallow-mihomo.exe", "PALLOW-MIHOMO",
                                  "pallow-mihomo ", "verge-mihomo"}) {
        auto path = core_executable_path(name);
        ASSERT_FALSE(path) << name;
        EXPECT_EQ(path.error().message(), "unknown core \"" + std::string(name) + "\"");
    }
    EXPECT_EQ(core_executable_path("a\nb").error().message(), "unknown core \"a\\x0ab\"");
    set_core_dir_provider(nullptr);
    auto dir = core_executable_dir();
    ASSERT_TRUE(dir);
    EXPECT_TRUE(std::filesystem::exists(*dir / "validate_test"));
}

}  // namespace
}  // namespace norvane::validate

/*
 * Drives the endpoint lookup through environment variables and a temporary folder, then checks the
 * returned text together with the log records it caused. One test expects the real socket path and
 * silence; the other walks a table of unusable setups that must each end in the fixed address.
 */
#include "src/config/controller_endpoint.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "libs/logging/capture.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::config {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

TEST(ReadControllerEndpoint, IsTheSidecarSocketPath) {
    TempDir tmp;
    ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().string());
    logging::RecordCapture capture;
    const std::string endpoint = read_controller_endpoint();
    EXPECT_EQ(endpoint, dirs::sidecar_controller_pipe_name().value().string());
    EXPECT_EQ(fs::path(endpoint).parent_path(), tmp.path());
    // A repeated call must give the same text, and the empty capture below covers both calls.
    EXPECT_EQ(read_controller_endpoint(), endpoint);
    EXPECT_TRUE(capture.records().empty());
}

TEST(ReadControllerEndpoint, FallsBackToTheFixedAddressWithOneErrorRecord) {
    TempDir tmp;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        std::optional<std::string> runtime_dir;
    };
    // Has to match the per-user folder name that the lookup falls back to, or the link of the
    // first case would be planted where it has no effect.
    const std::string fallback_name = fmt::format("norvane-runtime-{}", ::geteuid());
    const Case cases[] = {
        // No runtime folder of the user, the predictable one is a planted
        // link, and no home holds a private one.
        {"no usable runtime folder",
         [&](const fs::path& t) { fs::create_directory_symlink(t, t / fallback_name); }, std::nullopt},
        {"a socket path too long", [](const fs::path& t) { fs::create_directory(t / std::string(80, 'x')); },
         (tmp.path() / std::string(80, 'x')).string()},
        {"a runtime folder whose name is not text",
         [](const fs::path& t) { fs::create_directory(t / "\xff\xfe"); }, (tmp.path() / "\xff\xfe").string()},
    };
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one temporary folder, so what an earlier row planted is still there for
        // the later ones.
        c.plant(tmp.path());
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime_dir);
        // Made anew for each row, so that the single expected record belongs to this row's call.
        logging::RecordCapture capture;
        EXPECT_EQ(read_controller_endpoint(), "127.0.0.1:9097");
        auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, logging::Level::Error);
        EXPECT_EQ(records[0].message, "[Config] Failed to get IPC path");
    }
}

}  // namespace
}  // namespace norvane::config

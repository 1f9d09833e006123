#include "src/platform/checked_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <fmt/format.h>

#include "src/platform/testing/env_fixture.hpp"

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Whatever is put on the path between the check and the creation of the
// missing folders, they are made in the folder that was checked or not at
// all: never through a link into a folder the check did not see.
TEST(CreatePrivateDirsAt, MakesNothingThroughAThingPutOnThePathAfterTheCheck) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& tmp)> plant;
        // The folder the failure names, relative to the temporary folder, and
        // the system's reason; empty: the creation succeeds.
        std::string refused, reason;
    };
    const Case cases[] = {
        {"a link in the place of the first missing folder",
         [](const fs::path& tmp) { fs::create_directory_symlink(tmp / "elsewhere", tmp / "base" / "a"); },
         "base/a", "Too many levels of symbolic links"},
        {"a link in the place of the checked folder",
         [](const fs::path& tmp) {
             fs::rename(tmp / "base", tmp / "moved");
             fs::create_directory_symlink(tmp / "elsewhere", tmp / "base");
         },
         "", ""},
        {"a file in the place of the first missing folder",
         [](const fs::path& tmp) { std::fclose(std::fopen((tmp / "base" / "a").c_str(), "w")); }, "base/a",
         "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        fs::create_directory(tmp.path() / "base");
        fs::create_directory(tmp.path() / "elsewhere");
        ::chmod((tmp.path() / "elsewhere").c_str(), 0700);

        auto walked = walk_path(tmp.path() / "base" / "a" / "b", ::geteuid(), "folder");
        ASSERT_TRUE(walked) << walked.error().render();
        ASSERT_EQ(walked->existing, tmp.path() / "base");
        ASSERT_EQ(walked->missing, fs::path("a") / "b");
        c.plant(tmp.path());
        auto made = create_private_dirs_at(walked->folder.get(), walked->existing, walked->missing);
        EXPECT_EQ(made ? std::string() : made.error().render(),
                  c.refused.empty() ? std::string()
                                    : fmt::format("failed to create folder \"{}\": {}",
                                                  (tmp.path() / c.refused).string(), c.reason));
        EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
    }
}

}  // namespace
}  // namespace norvane::platform

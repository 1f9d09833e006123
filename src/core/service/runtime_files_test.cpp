/*
 * Tests the copy loop with scripted replies, the placement of temporary files on a real temporary
 * folder, and the hex decoding. A fixed clock is passed to the copy, so the age rule is checked to
 * the nanosecond without waiting. The chunk helper builds a reply that is just old enough to be
 * accepted unless a case overrides its time.
 */
#include "src/core/service/runtime_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/platform/testing/env_fixture.hpp"

namespace norvane::service {
namespace {

namespace fs = std::filesystem;
namespace sipc = service_ipc;
using platform::testing::TempDir;

constexpr std::uint64_t kNow = 100'000'000'000ull;
// Exactly 2 s before kNow. The copy rejects ages below 2 s, so this is the youngest time it
// accepts.
constexpr std::uint64_t kOld = kNow - 2'000'000'000ull;

sipc::RuntimeFileRead chunk(std::string hex, std::uint64_t len, std::optional<std::uint64_t> mtime = kOld) {
    return sipc::RuntimeFileChunk{std::move(hex), len, mtime};
}

std::string content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each case plays its replies in order and compares the outcome as well as the bytes left in the
// temporary file, which may be partial when the copy stops early.
TEST(RuntimeFiles, CopyIsCompleteOnlyWhenTheFileStayedTheSame) {
    // For a failure, kind holds "failed: " and the whole rendered message; written is the file's
    // content after the copy.
    struct Case {
        const char* name;
        std::vector<Result<sipc::RuntimeFileRead>> replies;
        std::string kind;
        std::string written;
    };
    // In the first case the offsets run 0, 2, 4. At 4 the announced length is reached and the copy
    // returns before decoding, so the invalid "zz" does no harm. In "more than announced" three
    // bytes are written against a length of 2, hence "hi!" together with not-ready.
    std::vector<Case> cases = {
        {"two chunks", {chunk("6869", 4), chunk("2121", 4), chunk("zz", 4)}, "complete", "hi!!"},
        {"absent", {sipc::RuntimeFileAbsent{}}, "not-ready", ""},
        {"empty file", {chunk("", 0)}, "not-ready", ""},
        {"younger than 2 s", {chunk("6869", 2, kNow - 1'900'000'000ull)}, "not-ready", ""},
        {"time in the future", {chunk("6869", 2, kNow + 5)}, "not-ready", ""},
        {"length changed mid-read", {chunk("6869", 4), chunk("2121", 5)}, "not-ready", "hi"},
        {"time changed mid-read", {chunk("6869", 4), chunk("2121", 4, kOld - 1)}, "not-ready", "hi"},
        {"time dropped mid-read", {chunk("6869", 4), chunk("2121", 4, std::nullopt)}, "not-ready", "hi"},
        {"more than announced", {chunk("686921", 2)}, "not-ready", "hi!"},
        {"no time at all", {chunk("6869", 2, std::nullopt), chunk("", 2, std::nullopt)}, "complete", "hi"},
        {"session displaced", {chunk("6869", 4), sipc::RuntimeFileDeclined{}}, "session-ended", "hi"},
        {"odd hex",
         {chunk("abc", 4)},
         "failed: 服务返回了无效的运行时文件: hex payload has an odd length",
         ""},
        {"bad hex", {chunk("0g", 4)}, "failed: 服务返回了无效的运行时文件: hex payload is malformed", ""},
        {"empty chunk early",
         {chunk("", 4)},
         "failed: the service returned an empty chunk before the end of the file",
         ""},
        {"transport", {fail("pipe closed")}, "failed: pipe closed", ""},
    };
    TempDir dir;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder and target; the counter in the temporary name gives each its
        // own file, and the cache folder is reused after the first.
        auto temp = create_sync_temp_file(dir.path(), "cache/p.yaml");
        ASSERT_TRUE(temp) << temp.error().render();
        std::size_t next = 0;
        std::vector<std::uint64_t> offsets;
        ChunkReader read = [&](std::uint64_t offset) -> runtime::Task<Result<sipc::RuntimeFileRead>> {
            offsets.push_back(offset);
            // at() throws when the copy asks for more replies than the case provides, so an extra
            // request cannot go unnoticed.
            co_return c.replies.at(next++);
        };
        // The clock always returns kNow, which makes the ages in the table exact.
        auto copy = runtime::global().block_on(read_runtime_file_into(read, *temp, [] { return kNow; }));
        std::string kind = std::visit(
            [](const auto& v) -> std::string {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, CopyComplete>) return "complete";
                if constexpr (std::is_same_v<T, CopyNotReady>) return "not-ready";
                if constexpr (std::is_same_v<T, CopySessionEnded>) return "session-ended";
                if constexpr (std::is_same_v<T, CopyFailed>) return "failed: " + v.failure.render();
            },
            copy);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(content(temp->path()), c.written);
        // The copy never removes its file; the caller does.
        EXPECT_TRUE(fs::exists(temp->path()));
        temp->remove_quietly();
        EXPECT_FALSE(fs::exists(temp->path()));
    }
}

// Covers a successful write and install first, then the destinations that have to be refused.
TEST(RuntimeFiles, TemporaryFilesStayBesideTheirTargetInsideTheRoot) {
    TempDir dir;
    auto temp = create_sync_temp_file(dir.path(), "providers/rules/a.yaml");
    ASSERT_TRUE(temp) << temp.error().render();
    EXPECT_EQ(temp->path().parent_path(), dir.path() / "providers" / "rules");
    // The leading dot, the target name, the process id and the counter make up the name; the
    // expression has to match all of it.
    EXPECT_THAT(temp->path().filename().string(),
                ::testing::MatchesRegex("\\.a\\.yaml\\.sync-[0-9]+-[0-9]+\\.tmp"));
    std::uint8_t data[] = {'n', 'e', 'w'};
    ASSERT_TRUE(temp->write(data));
    ASSERT_TRUE(temp->install());
    EXPECT_EQ(content(dir.path() / "providers" / "rules" / "a.yaml"), "new");

    // A link on the way is not followed out of the root.
    TempDir outside;
    // The link leads to an existing folder, so "linked/x" passes the check of its text and is
    // stopped only when the folder is opened without following links.
    fs::create_directory_symlink(outside.path(), dir.path() / "linked");
    struct Case {
        std::string destination;
        std::string error;
    };
    // The empty destination leaves two spaces in its message, since nothing stands between the
    // words around it.
    for (const auto& c : std::vector<Case>{
             {"/etc/passwd", "runtime file destination /etc/passwd is not a relative path"},
             {"", "runtime file destination  is not a relative path"},
             {"../x", "runtime file destination ../x leaves its folder"},
             {"a//b", "runtime file destination a//b leaves its folder"},
             {"a/../../b", "runtime file destination a/../../b leaves its folder"},
             {"linked/x", "failed to create provider cache directory " + (dir.path() / "linked").string()},
         }) {
        auto r = create_sync_temp_file(dir.path(), c.destination);
        ASSERT_FALSE(r) << c.destination;
        EXPECT_THAT(r.error().render(), ::testing::StartsWith(c.error));
    }
    // The refused link must not have let a folder or temporary file appear at its far end.
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Mixed case is accepted, and empty text is a valid payload of no bytes. The odd length is noticed
// before any digit is looked at.
TEST(RuntimeFiles, HexPayload) {
    EXPECT_EQ(*decode_hex_payload("0aFF"), (std::vector<std::uint8_t>{0x0a, 0xff}));
    EXPECT_TRUE(decode_hex_payload("")->empty());
    EXPECT_EQ(decode_hex_payload("abc").error().render(), "hex payload has an odd length");
    EXPECT_EQ(decode_hex_payload("zz").error().render(), "hex payload is malformed");
}

}  // namespace
}  // namespace norvane::service

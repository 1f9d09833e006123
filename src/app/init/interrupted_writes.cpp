#include "src/app/init/interrupted_writes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/codec/ascii.hpp"
#include "libs/logging/log.hpp"
#include "src/config/profiles/store.hpp"
#include "src/platform/process.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::init {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProfilesFolder = "profiles";

// The uid letters of the items an import or a new profile stores with a file
// (remote, local, then the merge, script, rules, proxies and groups chain
// items), with the extension their file gets.
struct ImportName {
    char letter;
    std::string_view extension;
};
constexpr std::array<ImportName, 7> kImportNames = {{{'R', ".yaml"},
                                                     {'L', ".yaml"},
                                                     {'m', ".yaml"},
                                                     {'s', ".js"},
                                                     {'r', ".yaml"},
                                                     {'p', ".yaml"},
                                                     {'g', ".yaml"}}};
constexpr std::size_t kUidLength = 12;

bool is_import_file_name(std::string_view name) {
    if (name.size() <= kUidLength) return false;
    auto kind = std::ranges::find(kImportNames, name.front(), &ImportName::letter);
    if (kind == kImportNames.end() || name.substr(kUidLength) != kind->extension) return false;
    return std::ranges::all_of(name.substr(1, kUidLength - 1), codec::is_ascii_alnum);
}

bool listed(const config::IProfiles& listing, std::string_view file_name) {
    if (!listing.items) return false;
    std::string_view stem = file_name.substr(0, file_name.rfind('.'));
    return std::ranges::any_of(*listing.items, [&](const config::PrfItem& item) {
        return (item.file && *item.file == file_name) || (item.uid && *item.uid == stem);
    });
}

bool is_plain_file(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The leftovers in one folder, by name.
std::vector<std::string> leftovers_in(const fs::path& folder, const config::IProfiles* listing) {
    std::vector<std::string> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        bool leftover = false;
        if (auto writer = files::temporary_file_writer(name)) {
            leftover = !platform::process_exists(*writer);
        } else if (listing) {
            leftover = is_import_file_name(name) && !listed(*listing, name);
        }
        if (leftover && is_plain_file(it->path())) found.push_back(name);
    }
    std::ranges::sort(found);
    return found;
}

}  // namespace

void remove_interrupted_write_leftovers_blocking(const fs::path& home,
                                                 const std::optional<config::IProfiles>& listing) {
    std::vector<fs::path> leftovers;
    for (const std::string& name : leftovers_in(home, nullptr)) leftovers.emplace_back(name);
    const fs::path profiles(kProfilesFolder);
    for (const std::string& name : leftovers_in(home / profiles, listing ? &*listing : nullptr))
        leftovers.push_back(profiles / name);

    std::vector<std::string> removed;
    for (const fs::path& leftover : leftovers) {
        if (auto gone = files::remove_file_if_exists_blocking(home / leftover); !gone) {
            NV_LOG_WARN(File, "failed to remove what a cut-off write left behind: {}", gone.error().render());
            continue;
        }
        removed.push_back(files::quote_path(leftover));
    }
    if (!removed.empty()) {
        NV_LOG_WARN(File, "removed what writes cut off at the end of an earlier run left in {}: {}",
                    files::quote_path(home), fmt::join(removed, ", "));
    }
}

runtime::Task<void> remove_interrupted_write_leftovers(fs::path home) {
    std::optional<config::IProfiles> listing;
    if (auto read = co_await config::read_profiles_file(home / "profiles.yaml")) listing = std::move(*read);
    co_await runtime::run_blocking(
        [&home, &listing] { remove_interrupted_write_leftovers_blocking(home, listing); });
}

}  // namespace norvane::init

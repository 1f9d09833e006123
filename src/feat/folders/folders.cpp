/*
 * Works out the home, log and core folders and opens them with the desktop. The path functions
 * return a Result, which the open functions pass straight to open_folder, so a failed lookup comes
 * back as their Status.
 */
#include "src/feat/folders/folders.hpp"

#include "src/platform/desktop_open.hpp"
#include "src/platform/this_process.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::feat {

namespace {

Status open_folder(const Result<std::filesystem::path>& folder) {
    if (!folder) return fail(folder.error());
    return platform::open_with_desktop(*folder);
}

}  // namespace

Result<std::filesystem::path> app_home_folder() {
    return dirs::app_home_dir();
}

Result<std::filesystem::path> logs_folder() {
    auto home = dirs::app_home_dir();
    if (!home) return fail(std::move(home.error()));
    return *home / "logs";
}

Result<std::filesystem::path> core_folder() {
    auto exe = platform::current_exe_path();
    if (!exe) return fail(std::move(exe.error()));
    // A bare file name has an empty parent, and a root path is its own parent; neither gives a
    // core folder.
    if (!exe->has_parent_path() || exe->parent_path() == *exe) return fail("failed to get core dir");
    return exe->parent_path();
}

Status open_app_home_folder() {
    return open_folder(app_home_folder());
}

Status open_logs_folder() {
    return open_folder(logs_folder());
}

Status open_core_folder() {
    return open_folder(core_folder());
}

}  // namespace norvane::feat

#pragma once
// Opening the application's folders in the file manager, for the commands
// and the tray alike.

#include <filesystem>

#include "libs/runtime/failure.hpp"

namespace norvane::feat {

// The folders themselves, worked out without opening anything. The logs
// folder is not created when it is missing.
Result<std::filesystem::path> app_home_folder();
Result<std::filesystem::path> logs_folder();
// The folder of the running executable, beside which the cores are installed;
// "failed to get core dir" when the path has no parent.
Result<std::filesystem::path> core_folder();

Status open_app_home_folder();
Status open_logs_folder();
Status open_core_folder();

}  // namespace norvane::feat

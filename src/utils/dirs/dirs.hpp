#pragma once
// The one place that knows where the application keeps its files: the home
// folder in the user's data folder, the fixed names inside it, the log
// folders, the settings encryption key, the installed resources and the
// sockets of the sidecar core and the privileged service.
//
// Only the operations that say so create anything.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"

namespace norvane::dirs {

using std::filesystem::path;

// The application identifier; also the home folder's name.
inline constexpr std::string_view kAppIdentifier = "com.norvane.pallow";

// The home folder: the one the start-up check resolved and pinned, else
// the user's data folder from the environment, then "com.norvane.pallow".
// Never created here. Fails with "Failed to get the app home directory".
Result<path> app_home_dir();

// The user's data folder from the environment, then "com.norvane.pallow":
// what the start-up check resolves. Read once by that check; everything else
// asks app_home_dir.
Result<path> app_home_dir_from_environment();

// Pins the home folder to the checked, resolved path: from then on
// app_home_dir answers with it and the environment is not read again, so
// that a link or folder changed after the check cannot move the home.
void pin_app_home_dir(path resolved);

// home/"pallow.yaml", home/"profiles.yaml", home/"profiles", home/"logs"/"latest.log".
Result<path> pallow_config_path();
Result<path> profiles_path();
Result<path> app_profiles_dir();
Result<path> app_log_path();

// home/"logs"/"service" and home/"logs"/"sidecar", created with their parents;
// a creation failure is dropped (the later write into the folder reports it).
Result<path> service_log_dir();
Result<path> sidecar_log_dir();

// The core's current log: "service_latest.log" in the service log folder while
// the core runs as a service, else "sidecar_latest.log" in the sidecar one.
Result<path> core_latest_log_path();

// home/"norvane-backup", created with its parents.
Result<path> local_backup_dir();

// The raw bytes of home/".encryption_key". A missing file is created with 32
// fresh random bytes, readable by the user only. An existing file is returned
// as it is, whatever its length.
Result<std::vector<std::uint8_t>> load_or_create_encryption_key();

// The installed program's resource folder comes from the desktop shell, which
// registers its lookup at start. Until then app_resources_dir fails with
// "App handle not initialized".
using ResourceDirProvider = std::function<Result<path>()>;
void set_resource_dir_provider(ResourceDirProvider provider);
// The shell's resource folder, then "resources".
Result<path> app_resources_dir();

// SHA-256 of the text as 64 lowercase hexadecimal digits.
std::string identity_suffix(std::string_view identity);

// The Unix socket on which the sidecar core serves its controller:
// runtime folder/"pallow-mihomo-sidecar-release-<suffix>.sock", the suffix
// being the first 16 digits of the identity suffix of the user's identity
// text (a socket path holds at most 107 bytes, and the runtime folder is the
// user's own already). The same for every run of one user and different
// between users. Fails when the runtime folder or the identity cannot be had,
// or when the path is still too long for a socket.
Result<path> sidecar_controller_pipe_name();

// The access rule of the controller endpoint in the descriptor language of
// the original platform: full access for the user, the system account and
// administrators only. Kept for the core's command line and environment; on
// this platform the socket itself is guarded by its mode (0600, in a folder
// private to the user) and by a check of the connecting peer's credentials.
Result<std::string> current_user_pipe_sddl();

// The socket of the privileged service: runtime folder/"quorvel-service.sock".
Result<path> service_socket_path();

}  // namespace norvane::dirs

#pragma once
// What the rest of the start needs in the home folder before the
// configuration store is loaded and logging writes files: the work folders,
// the three stored documents with their defaults when they are missing, and a
// settings file that names one of the cores the program ships. Existing
// folders and files are left as they are, apart from that one repair.

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::init {

// The three steps below in order. Folders that cannot be made end it; a
// default file that cannot be made is reported when the other steps are
// done, and the log housekeeping is started in the background then.
runtime::Task<Status> init_app_files();

// Creates the home folder (private to the user), "profiles", "logs" and
// "logs/service" when missing.
runtime::Task<Status> ensure_app_folders();

// Writes "config.yaml", "pallow.yaml" and "profiles.yaml" with their default
// content and the header "# Norvane" when missing, each through a link of
// the user's that stands in its place. One that cannot be written is named
// in the failure and the others are still written.
runtime::Task<Status> create_default_config_files();

// Sets the settings' `clash_core` to "pallow-mihomo" unless it names one of
// the two shipped cores, in "pallow.yaml" and in the store.
runtime::Task<Status> validate_pallow_config();

}  // namespace norvane::init

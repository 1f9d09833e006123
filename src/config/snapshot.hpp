#pragma once
// Byte-exact snapshots of the configuration files, taken before a change of
// the configuration and written back when the change fails: each file returns
// to its earlier bytes, and a file that did not exist is removed again.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::config {

struct SnapshotEntry {
    std::filesystem::path path;
    std::optional<std::string> contents;  // absent: the file did not exist
};

struct ConfigSnapshot {
    std::vector<SnapshotEntry> entries;
};

// "config.yaml", "pallow.yaml" and "quorvel.yaml" of the home folder, in this
// order. A file that exists but cannot be read fails the capture with
// "failed to snapshot <path>".
runtime::Task<Result<ConfigSnapshot>> capture_config_snapshot();
runtime::Task<Result<ConfigSnapshot>> capture_files_snapshot(std::vector<std::filesystem::path> paths);

// Writes every entry back (atomically, through a link of the user's as a
// save does) or removes its file, visiting all entries whatever happens; the
// failures are reported together as "<path>: <failure>; <path>: <failure>".
runtime::Task<Status> restore_config_snapshot(ConfigSnapshot snapshot);

}  // namespace norvane::config

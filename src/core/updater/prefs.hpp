#pragma once
// "update_prefs.json" in the home folder: the line choice, the rollout
// identity, the newest accepted manifest date and the last signed line list.
// Every change is a read-modify-write under one process-wide lock; a reader
// takes no lock because the file is replaced by a rename.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "src/core/updater/settings.hpp"

namespace norvane::updater {

inline constexpr std::string_view kUpdatePrefsFile = "update_prefs.json";

// Held across every read-modify-write of the file (never across a wait).
std::mutex& update_prefs_lock();

// Never fails: a missing, unreadable or damaged file reads as all absent.
UpdatePrefs read_update_prefs();
// Reads the file's text by the reading rules; a value of another kind than
// the record is refused as "invalid type: ..., expected struct Prefs", a
// field given twice as "duplicate field `line`", each refusal followed by
// the place of the value it concerns (" at line L column C").
Result<UpdatePrefs> read_update_prefs_text(std::string_view text);
// The same, all absent on any error (which is logged).
UpdatePrefs parse_update_prefs(std::string_view text);
// Writes the file through "update_prefs.json.tmp"; the caller holds the lock.
Status save_update_prefs_file(const UpdatePrefs& prefs);
// Stores a verified line list and its issue mark, keeping the other fields.
Status write_update_prefs(std::vector<UpdateLine> lines, std::string issued);
// The stored line choice, "auto" when none.
std::string read_selected_update_line();

}  // namespace norvane::updater

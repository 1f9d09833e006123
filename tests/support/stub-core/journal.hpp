#pragma once
// The journal tests read: one JSON object per line, appended to the file
// named by NORVANE_STUB_CORE_JOURNAL (nothing is written when it is unset).

#include <nlohmann/json_fwd.hpp>

namespace norvane::stub_core {

inline constexpr const char* kJournalEnv = "NORVANE_STUB_CORE_JOURNAL";

// Adds "pid" and "time" to the record and appends it as one line with one
// write, so lines of several stand-in processes never interleave.
void journal_append(nlohmann::ordered_json record);

}  // namespace norvane::stub_core

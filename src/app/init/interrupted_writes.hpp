#pragma once
// What writes cut off by a kill, or by the end of the process after its
// orderly quit, leave in the home folder: the temporary files of atomic
// writes, and the files an import recorded and wrote before "profiles.yaml"
// listed them. Nothing reads them and no later write replaces them, so the
// next start removes them; nothing else is judged by its name.

#include <filesystem>
#include <optional>

#include "libs/records/profiles.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::init {

// Why a start has no listing to judge the import record by.
enum class NoListing {
    // The list reads but holds no item list: the recorded files wait for a
    // list that has one.
    Waits,
    // The list is missing or cannot be read. The run writes a list of its own
    // (an unreadable one is kept aside first), so whether the lost list named
    // a recorded file can never be told again: the record is dropped and its
    // files stay.
    Lost,
};

// Removes, in `home` and its profiles folder (never through a link in place
// of that folder or of a file), the regular files that are
//  - temporary files of this program (files::temporary_file_writer) whose
//    writer process is gone; a live writer's, of this instance or another,
//    stays;
//  - files in the import record (config::read_import_record_blocking) that
//    no item of `listing` names; without a listing none of them is touched
//    and the record stays or goes as `no_listing` says. Names settled here
//    leave the record.
// One warning names what was removed; a file that cannot be removed gets a
// warning of its own. Blocking.
void remove_interrupted_write_leftovers_blocking(const std::filesystem::path& home,
                                                 const std::optional<config::IProfiles>& listing,
                                                 NoListing no_listing = NoListing::Waits);

// The same with the listing read from home/"profiles.yaml" as the program
// writes it: a missing or unreadable file, or one without an item list,
// gives none, so that recorded files are never taken for unlisted while the
// list itself is lost; a missing or unreadable one drops the record (see
// NoListing). Run at start by the one running instance, before the
// documents are read.
runtime::Task<void> remove_interrupted_write_leftovers(std::filesystem::path home);

}  // namespace norvane::init

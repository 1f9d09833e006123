#pragma once
// Keeping the per-profile DNS-override choice in step with what the last
// generation of the runtime configuration could apply: an override that a
// profile's unconfirmed DNS policy kept from applying is switched off in the
// settings (the user is told once), a stale confirmation is dropped.

#include <optional>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/config/runtime_doc.hpp"
#include "src/config/settings/ipallow.hpp"

namespace norvane::config {

// Edits the settings for the record; true when it changed them.
bool settle_profile_dns_setting(IPallow& settings, const DnsOverrideRecord& record);

// Under the configuration-update lock: settles the settings against the
// committed runtime document's record, commits, saves "pallow.yaml" and
// refreshes the settings view when they changed.
runtime::Task<Status> reconcile_dns_override();

// Whether an automatic switch-off happened since the last call (and clears it).
bool take_dns_override_notice();

}  // namespace norvane::config

#pragma once
// Refreshing a stored remote profile from its subscription: the item's own
// route first, then the core's proxy, then the system proxy; the downloaded
// usage, update time, home page and chain links folded into the stored item;
// and, for the current profile, one configuration update of the core.

#include <optional>
#include <string>

#include "libs/records/profiles.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::feat {

// The routes of the retry chain, in the order they are tried.
enum class RefreshStrategy : std::uint8_t { Configured, Clash, System };
std::string_view refresh_strategy_text(RefreshStrategy strategy);

// The download option of one attempt: the core's proxy or the system proxy
// replaces the item's own route for the two fallbacks.
std::optional<config::PrfOption> option_for_strategy(const std::optional<config::PrfOption>& option,
                                                     RefreshStrategy strategy);

// The stored item after a download: usage, update time and home page from
// the download, and of its option the update interval, the auto-update
// permission and the chain links; the fetch settings stay the stored ones.
void fold_downloaded_item(config::PrfItem& stored, const config::PrfItem& downloaded);

// `manual` is true for the user's own refresh (which also downloads items
// whose automatic updates are off, and reports every failure), false for the
// timer's.
runtime::Task<Status> refresh_remote_profile(std::string uid, std::optional<config::PrfOption> option,
                                             bool manual);

// The refresh as the update command and the timer run it.
runtime::Task<Status> run_profile_update(std::string uid, std::optional<config::PrfOption> option,
                                         bool manual);

}  // namespace norvane::feat

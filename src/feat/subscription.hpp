#pragma once
// Subscription download: one GET of a subscription address into a new remote
// profile item, with the usage, file-name, update-interval and home-page
// headers read, the body checked to be a core configuration with proxies,
// and the chain items the option does not name created and stored.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/records/profiles.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/utils/files/files.hpp"
#include "src/utils/net/http_client.hpp"

namespace norvane::feat {

// A larger subscription is refused rather than held in memory.
inline constexpr std::uint64_t kMaxSubscriptionBytes = files::kMaxProfileFileBytes;
inline constexpr std::chrono::seconds kDefaultSubscriptionTimeout{20};

// The request settings an option asks for: the route (the core's proxy wins
// over the system proxy), user agent, time-out (absent or 0: the default),
// certificate acceptance and the body limit.
net::HttpClientOptions subscription_request_options(const std::optional<config::PrfOption>& option);

// The file name a response names: "filename*" (percent-decoded UTF-8, the
// part after the last "''") over "filename"; without a "Content-Disposition"
// header, the last path segment of the address. Nothing when the header has
// neither parameter.
std::optional<std::string> name_from_response(const net::HeaderMap& headers, std::string_view url);

// The usage figures of the first "subscription-userinfo" (or "*-subscription-userinfo") header.
std::optional<config::PrfExtra> usage_from_headers(const net::HeaderMap& headers);

// Downloads the subscription into a new remote item that carries the body as
// its file text. The option's fetch settings stay on the item, so later
// refreshes go the same way. Chain items the option does not name are
// created and stored first; the remote item itself is not stored.
runtime::Task<Result<config::PrfItem>> fetch_remote_profile_item(std::string url,
                                                                 std::optional<std::string> name,
                                                                 std::optional<std::string> desc,
                                                                 std::optional<config::PrfOption> option);

// The chain items of `item` that an import created (those `given` did not
// name), and their removal again: an import that fails after it created them
// takes them out of the profiles document and removes their files.
std::vector<std::string> created_chain_uids(const config::PrfItem& item,
                                            const std::optional<config::PrfOption>& given);
runtime::Task<void> discard_created_chain_items(std::vector<std::string> uids);

// Stores a new chain item (from its template) for each kind that `option`
// does not name yet and links it there, adding its uid to `created`; on a
// failure every item in `created` is discarded again.
runtime::Task<Status> create_missing_chain_items(config::PrfOption& option,
                                                 std::vector<std::string>& created);

// The current time in whole seconds since the Unix epoch.
std::uint64_t unix_now_seconds();

}  // namespace norvane::feat

#pragma once
// The proxy list of GET "/proxies" and the provider list of GET
// "/providers/proxies", read quickly when they are in the core's usual form.
// A core with many nodes sends megabytes of them; the tray, the proxy view
// and node restore read the first, the proxy view the second.

#include <optional>
#include <string>
#include <string_view>

#include "libs/controller/model/providers.hpp"
#include "libs/controller/model/proxy.hpp"
#include "libs/runtime/failure.hpp"

namespace norvane::controller {

// The record when the body is one object with only the member "proxies",
// mapping names to proxy objects with only the members a proxy names, of
// the expected kinds, as the core writes it; nothing otherwise. Whatever it
// yields equals what the general reader (deserialize_proxies_reply) yields
// for the same body.
std::optional<Proxies> read_proxies_fast(std::string_view body);

// The fast reader, and the general reader for any other body (which then
// also gives the failure texts).
Result<Proxies> read_proxies_reply(std::string_view body, std::string_view url);
// The same for a body held in a string: when its capacity leaves room past
// the end (as the HTTP client's reply bodies do), it is read without a copy.
Result<Proxies> read_proxies_reply(const std::string& body, std::string_view url);

// The same for the provider list: the record when the body is one object
// with only the member "providers", mapping names to providers with only the
// members a provider names (the usage in its object form), each proxy as
// read_proxies_fast takes it; nothing otherwise. Whatever it yields equals
// what deserialize_proxy_providers_reply yields for the same body.
std::optional<ProxyProviders> read_proxy_providers_fast(std::string_view body);
Result<ProxyProviders> read_proxy_providers_reply(std::string_view body, std::string_view url);
Result<ProxyProviders> read_proxy_providers_reply(const std::string& body, std::string_view url);

}  // namespace norvane::controller

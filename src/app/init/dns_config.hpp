#pragma once
// The user's DNS override file "dns_config.yaml": created with its default
// content on the first start, and from then on left to the user.

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/values/value.hpp"

namespace norvane::init {

// {"dns": the resolver settings, "hosts": {}}.
values::YamlMapping default_dns_config();

// Writes the default document with the header "# Norvane DNS Config" unless
// something named "dns_config.yaml" is already in the home folder.
runtime::Task<Status> write_default_dns_config();

}  // namespace norvane::init

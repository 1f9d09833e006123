#pragma once
// How the front-end's bindings describe `UnlockItem` and the progress
// channel of the full check.

#include "libs/bindings/collection.hpp"

namespace norvane::media_unlock {

extern const bindings::NamedTypeEntry kUnlockItemEntry;

bindings::TypeShape describe_unlock_item(bindings::TypeCollection& collection);
// The channel `check_media_unlock` reports each finished item on.
bindings::TypeShape describe_unlock_channel(bindings::TypeCollection& collection);

}  // namespace norvane::media_unlock

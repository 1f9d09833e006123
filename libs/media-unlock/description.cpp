/*
 * Describes the unlock result to the bindings. The named entry ties the type's name to the
 * function that builds its four fields, and the channel refers to that entry instead of repeating
 * them.
 */
#include "libs/media-unlock/description.hpp"

#include "libs/bindings/catalogue.hpp"
#include "libs/bindings/generic_types.hpp"

namespace norvane::media_unlock {

// A namespace-level const is private to its file by default; the extern declaration in the header
// makes this one linkable elsewhere.
const bindings::NamedTypeEntry kUnlockItemEntry{"UnlockItem", "quorvel_media_unlock::types", "",
                                                describe_unlock_item};

bindings::TypeShape describe_unlock_item(bindings::TypeCollection& c) {
    using namespace bindings;
    // region and check_time are always present, as null when unknown.
    return struct_of(named({field("name", describe_text(c)), field("status", describe_text(c)),
                            field("region", nullable(describe_text(c))),
                            field("check_time", nullable(describe_text(c)))}));
}

bindings::TypeShape describe_unlock_channel(bindings::TypeCollection& collection) {
    return bindings::channel_of(collection.reference(kUnlockItemEntry));
}

}  // namespace norvane::media_unlock

#include "libs/media-unlock/description.hpp"

#include "libs/bindings/catalogue.hpp"

namespace norvane::media_unlock {

const bindings::NamedTypeEntry kUnlockItemEntry{"UnlockItem", "quorvel_media_unlock::types", "",
                                                describe_unlock_item};

bindings::TypeShape describe_unlock_item(bindings::TypeCollection&) {
    using namespace bindings;
    // region and check_time are always present, as null when unknown.
    return struct_of(named({field("name", text()), field("status", text()), field("region", nullable(text())),
                            field("check_time", nullable(text()))}));
}

bindings::TypeShape describe_unlock_channel(bindings::TypeCollection& collection) {
    return bindings::channel_of(collection.reference(kUnlockItemEntry));
}

}  // namespace norvane::media_unlock

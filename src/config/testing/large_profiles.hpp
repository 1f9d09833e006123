#pragma once
// Test aid: a profiles document large enough that writing it takes a while,
// in two recognisable variants.

#include <string>

#include "libs/records/profiles.hpp"

namespace norvane::config::testing {

inline IProfiles large_profiles(int items, const std::string& variant) {
    IProfiles doc;
    doc.current = variant + "-0";
    doc.items.emplace();
    for (int i = 0; i < items; ++i) {
        PrfItem item;
        item.uid = variant + "-" + std::to_string(i);
        item.itype = "remote";
        item.name = "Subscription " + variant + " number " + std::to_string(i);
        item.file = *item.uid + ".yaml";
        item.url = "https://example.com/sub/" + variant + "/" + std::to_string(i) + "?token=abcdefghijklmnop";
        item.desc = std::string(4000, variant.front());  // bulk that costs little to serialise
        doc.items->push_back(std::move(item));
    }
    return doc;
}

}  // namespace norvane::config::testing

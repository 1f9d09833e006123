#pragma once
// One loaded enhancement item of the chain: a Merge mapping, a Script text,
// or a sequence edit of the rules, proxies or proxy groups.

#include <string>
#include <utility>

#include "libs/records/seq_map.hpp"
#include "libs/values/value.hpp"

namespace norvane::enhance {

enum class ChainKind { Merge, Script, Rules, Proxies, Groups };

struct ChainItem {
    std::string uid;
    ChainKind kind = ChainKind::Merge;
    values::YamlMapping merge;  // kind Merge
    std::string script;         // kind Script
    config::SeqMap seq;         // kinds Rules, Proxies and Groups

    static ChainItem make_merge(std::string uid, values::YamlMapping mapping) {
        ChainItem item{std::move(uid), ChainKind::Merge};
        item.merge = std::move(mapping);
        return item;
    }
    static ChainItem make_script(std::string uid, std::string text) {
        ChainItem item{std::move(uid), ChainKind::Script};
        item.script = std::move(text);
        return item;
    }
    static ChainItem make_seq(std::string uid, ChainKind kind, config::SeqMap seq) {
        ChainItem item{std::move(uid), kind};
        item.seq = std::move(seq);
        return item;
    }
};

}  // namespace norvane::enhance

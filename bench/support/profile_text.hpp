#pragma once
// Pieces of the large profiles the benchmarks read, written the same way
// wherever they are used so that their figures can be compared.

#include <string>

namespace norvane::bench {

// Appends the "proxies:" section with `nodes` nodes named "HK 00000" on,
// of five kinds in turn.
void append_proxy_nodes(std::string& out, int nodes);

}  // namespace norvane::bench

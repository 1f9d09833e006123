#pragma once
// The baseline the YAML benchmarks are measured against: one libyaml pass in
// which every parsed event goes straight to the emitter.

#include <cstddef>
#include <string>

namespace norvane::bench {

// Parses and emits the text with libyaml alone; returns the emitted size.
std::size_t libyaml_parse_emit(const std::string& text);

}  // namespace norvane::bench

#pragma once
// The 96 application commands the front-end may call, in catalogue order,
// with what each must look like: whether it runs as a task, its arguments
// (snake_case names and types) and its result. The generated bindings take
// every description from the command table; this list fixes the order and
// is what the table is checked against.
//
// Types are written as in the table: `string`, `boolean`, `u16`..`u128`,
// `i64`, `null` (nothing), `X | null`, `X[]`, `[A, B]`,
// `Record<string, V>`, `Channel<T>`, `Shared<X>` (X behind a shared handle)
// and own type names. A result is
// `T / E` (succeeds with T or fails with E), a plain `T`, or empty (none).

#include <span>
#include <string_view>

namespace norvane::bindings {

struct CatalogueEntry {
    std::string_view name;
    bool asynchronous;
    // "name: type; name: type"
    std::string_view arguments;
    std::string_view result;
};

std::span<const CatalogueEntry> command_catalogue();

}  // namespace norvane::bindings

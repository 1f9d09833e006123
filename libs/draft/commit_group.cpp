/*
 * Takes the documents' flags in list order or not at all; the resulting group then installs every
 * draft or, if dropped, discards them. A spent or moved-from group has done_ set, which makes
 * commit() and the destructor do nothing.
 */
#include "libs/draft/commit_group.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "libs/draft/draft.hpp"

namespace norvane::draft {

DraftCommitGroup::DraftCommitGroup(DraftCommitGroup&& other) noexcept
    : steps_(std::move(other.steps_)), done_(std::exchange(other.done_, true)) {}

DraftCommitGroup::~DraftCommitGroup() {
    if (done_) return;
    for (auto* step : steps_) {
        step->discard();
        step->end_commit();
    }
}

void DraftCommitGroup::commit() {
    if (done_) return;
    done_ = true;
    // Every draft is installed before the first flag is freed, so no other group starts on a
    // half-committed list.
    for (auto* step : steps_) step->commit();
    for (auto* step : steps_) step->end_commit();
}

Result<DraftCommitGroup> run_checks_until_failure(std::vector<DraftCommitStep*> steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i]->try_begin_commit()) continue;
        for (std::size_t j = 0; j < i; ++j) steps[j]->end_commit();
        return fail(std::string(steps[i]->type_name()));
    }
    return DraftCommitGroup(std::move(steps));
}

std::string demangled_type_name(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence free as the deleter; on failure the raw
    // name is used.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace norvane::draft

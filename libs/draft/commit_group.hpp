#pragma once
// Committing the drafts of several documents together: the group takes each
// document's commit flag (all or none) and then either commits every draft or,
// when it is dropped uncommitted, discards every draft. The flags keep two
// groups from working on one document at once; they never wait.

#include <initializer_list>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"

namespace norvane::draft {

// How a commit group drives one document.
class DraftCommitStep {
public:
    virtual ~DraftCommitStep() = default;
    // Takes the commit flag when it is free; true when this call took it.
    virtual bool try_begin_commit() = 0;
    virtual void end_commit() = 0;
    virtual void commit() = 0;
    virtual void discard() = 0;
    // The full name of the document type, the failure text of a busy document.
    virtual std::string_view type_name() const = 0;
};

// The documents of one group, borrowed from the caller for the group's life.
class DraftCommitGroup {
public:
    DraftCommitGroup(DraftCommitGroup&& other) noexcept;
    DraftCommitGroup& operator=(DraftCommitGroup&&) = delete;
    DraftCommitGroup(const DraftCommitGroup&) = delete;
    DraftCommitGroup& operator=(const DraftCommitGroup&) = delete;
    // Uncommitted: discards every draft, then releases the flags, in list order.
    ~DraftCommitGroup();

    // Commits every document in list order, then releases the flags; the
    // group is spent afterwards.
    void commit();

private:
    friend Result<DraftCommitGroup> run_checks_until_failure(std::vector<DraftCommitStep*> steps);
    explicit DraftCommitGroup(std::vector<DraftCommitStep*> steps) : steps_(std::move(steps)) {}

    std::vector<DraftCommitStep*> steps_;
    bool done_ = false;
};

// Takes the commit flags in list order. When one is held elsewhere, the flags
// taken so far are released (their drafts stay) and the failure's text is that
// document's type name.
Result<DraftCommitGroup> run_checks_until_failure(std::vector<DraftCommitStep*> steps);

}  // namespace norvane::draft

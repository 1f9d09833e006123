#pragma once
// A shared cancelled flag with a wait that completes once it is set; every
// copy shares the flag.

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "libs/runtime/runtime.hpp"

namespace norvane::updater {

class CancelToken {
public:
    CancelToken();
    void cancel() const;
    bool cancelled() const;
    // Completes when the token is cancelled (at once when it already is).
    runtime::Task<void> wait() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace norvane::updater

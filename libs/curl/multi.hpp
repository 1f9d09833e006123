#pragma once
// A libcurl multi handle driven by the task runtime: its sockets and timer are
// watched by Asio, so transfers run without blocking a worker. One handle can
// carry several transfers at once; they share its connection cache.

#include <curl/curl.h>

#include <memory>

#include "libs/runtime/runtime.hpp"

namespace norvane::curl {

// Once per process, before the first handle is made.
void ensure_curl_initialised();

struct TransferOutcome {
    CURLcode code = CURLE_OK;
    // True when the awaiting task was cancelled; the transfer was stopped.
    bool cancelled = false;
};

class Multi {
public:
    // Nothing when libcurl cannot make the handle.
    static std::shared_ptr<Multi> create(const runtime::asio::any_io_executor& executor);
    ~Multi();
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;

    // Performs the transfer configured on `easy`. curl's data callbacks run on
    // runtime threads, one at a time, and never after this task has finished;
    // cancelling the task stops the transfer.
    runtime::Task<TransferOutcome> perform(CURL* easy);

    // Lets the handle and its cached connections go; transfers still running
    // end as cancelled and later ones are refused. Owners call it when done,
    // since pending waits keep the handle alive.
    void close();

    struct State;

private:
    explicit Multi(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace norvane::curl

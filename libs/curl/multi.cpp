/*
 * Runs libcurl transfers as coroutines by driving curl's multi socket interface from Asio.
 * perform() adds an easy handle and sleeps on a channel. Meanwhile curl asks for socket watches
 * and a timer through callbacks, and each readiness event or expiry re-enters curl through act(),
 * which collects finished transfers and wakes their tasks. One mutex guards this state; the
 * callbacks run while it is already held and therefore must not lock it. After close() the
 * transfers still in flight are woken as stopped, and new ones are refused.
 */
#include "libs/curl/multi.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <map>
#include <mutex>
#include <unordered_map>

namespace norvane::curl {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Asio's view of one curl socket. `wanted` is curl's latest request, `reading` and `writing` mark
// waits still outstanding, and `removed` tells a handler that runs late that the socket is no
// longer its own.
struct Watch {
    explicit Watch(const asio::any_io_executor& ex) : descriptor(ex) {}
    ~Watch() {
        // curl owns the socket: never let Asio close it.
        if (descriptor.is_open()) descriptor.release();
    }
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    bool removed = false;
};

// One transfer in flight.
struct Pending {
    // Room for one message, so a wake-up sent before perform() starts receiving is kept and not
    // lost.
    explicit Pending(const asio::any_io_executor& ex) : done(ex, 1) {}
    asio::experimental::concurrent_channel<void(error_code)> done;
    bool finished = false;
    CURLcode code = CURLE_OK;
};

}  // namespace

// Everything the socket, timer and close callbacks touch. Every entry into
// curl happens with `mutex` held, so curl's own callbacks run under it too.
struct Multi::State : std::enable_shared_from_this<State> {
    explicit State(const asio::any_io_executor& ex) : executor(ex), timer(ex) {}

    std::mutex mutex;
    asio::any_io_executor executor;
    asio::steady_timer timer;
    CURLM* multi = nullptr;
    bool closed = false;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
    // Entries are erased by perform() alone, after it wakes. finish() only marks them, so the
    // loops below can call it while iterating.
    std::map<CURL*, std::shared_ptr<Pending>> pending;

    void watch(CURL* easy, curl_socket_t fd, int what) {
        // operator[] creates an empty slot for a socket not seen before, which is how the first
        // request is told from a later change.
        auto& slot = watches[fd];
        if (!slot) {
            slot = std::make_shared<Watch>(executor);
            error_code ec;
            slot->descriptor.assign(fd, ec);
            if (ec) {
                // This leaves `slot` dangling, so nothing may use it afterwards. The transfer is
                // ended here because no readiness event would ever arrive for its socket.
                watches.erase(fd);
                if (auto it = pending.find(easy); it != pending.end())
                    finish(*it->second, CURLE_COULDNT_CONNECT);
                return;
            }
        }
        slot->wanted = what;
        arm(slot);
    }

    // May be reached twice for one socket, first when curl stops watching it and again when it is
    // closed; the second call finds nothing. Handlers still queued hold the Watch themselves and
    // see `removed`.
    void forget(curl_socket_t fd) {
        auto it = watches.find(fd);
        if (it == watches.end()) return;
        it->second->removed = true;
        it->second->descriptor.release();  // also cancels its pending waits
        watches.erase(it);
    }

    void set_timer(long timeout_ms) {
        // A negative value is curl's request to delete the timer. Zero means at once, but still
        // goes through the timer, because curl must not be re-entered from inside its own
        // callback.
        if (timeout_ms < 0) {
            timer.cancel();
            return;
        }
        timer.expires_after(std::chrono::milliseconds(timeout_ms));
        timer.async_wait([self = shared_from_this()](error_code ec) {
            // Setting a new expiry cancels the earlier wait, which ends here, so a replaced timer
            // does not drive curl.
            if (ec) return;
            std::lock_guard lock(self->mutex);
            if (self->closed) return;
            self->act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    // The caller holds `mutex`. The call into curl may run on_socket, on_timer and on_close_socket
    // before it returns, so `watches` can change during it.
    void act(curl_socket_t fd, int events) {
        int running = 0;
        CURLMcode mc = curl_multi_socket_action(multi, fd, events, &running);
        if (mc != CURLM_OK) {
            // The handle is broken: every transfer ends.
            for (auto& [easy, p] : pending) finish(*p, CURLE_FAILED_INIT);
            return;
        }
        int left = 0;
        // One event can finish several transfers, so the queue is drained. The handles are not
        // removed here; each perform() removes its own.
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            if (auto it = pending.find(msg->easy_handle); it != pending.end())
                finish(*it->second, msg->data.result);
        }
    }

    static void finish(Pending& p, CURLcode code) {
        // The first result stands: a connect failure set by watch() is not overwritten by whatever
        // curl reports later.
        if (p.finished) return;
        p.finished = true;
        p.code = code;
        p.done.try_send(error_code{});
    }

    // Each Asio wait fires once, and the flags allow one outstanding wait per direction.
    // CURL_POLL_INOUT has both bits set and so starts both waits.
    void arm(const std::shared_ptr<Watch>& w) {
        if ((w->wanted & CURL_POLL_IN) && !w->reading) {
            w->reading = true;
            w->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_read,
                [self = shared_from_this(), w](error_code ec) { self->on_ready(w, CURL_CSELECT_IN, ec); });
        }
        if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
            w->writing = true;
            w->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_write,
                [self = shared_from_this(), w](error_code ec) { self->on_ready(w, CURL_CSELECT_OUT, ec); });
        }
    }

    void on_ready(const std::shared_ptr<Watch>& w, int event, error_code ec) {
        std::lock_guard lock(mutex);
        (event == CURL_CSELECT_IN ? w->reading : w->writing) = false;
        // A removed watch must not reach curl: its descriptor number may already belong to another
        // socket.
        if (closed || w->removed || ec == asio::error::operation_aborted) return;
        auto fd = w->descriptor.native_handle();
        act(fd, ec ? CURL_CSELECT_ERR : event);
        // act() may have made curl drop this socket, hence the second check. Re-arming is needed
        // because curl calls on_socket only when its interest changes, not after every event.
        if (!closed && !w->removed) arm(w);
    }

    // The caller holds `mutex`.
    void shut() {
        // Makes a repeated close harmless, such as an explicit close() followed by the destructor.
        if (closed) return;
        closed = true;
        timer.cancel();
        // Their tasks wake and report the transfer as stopped.
        for (auto& [easy, p] : pending) {
            // Handles leave the multi before it is cleaned up, as libcurl requires. `finished` is
            // not set, so perform() reports these transfers as cancelled.
            curl_multi_remove_handle(multi, easy);
            p->done.try_send(error_code{});
        }
        // Closing cached connections can call on_close_socket, which looks in `watches`; the
        // remaining watches are therefore released only afterwards.
        curl_multi_cleanup(multi);  // closes the cached connections
        multi = nullptr;
        for (auto& [fd, w] : watches) {
            w->removed = true;
            w->descriptor.release();
        }
        watches.clear();
    }
};

namespace {

using State = Multi::State;

int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*) {
    auto* s = static_cast<State*>(user);
    if (what == CURL_POLL_REMOVE) {
        s->forget(fd);
    } else {
        s->watch(easy, fd, what);
    }
    return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user) {
    static_cast<State*>(user)->set_timer(timeout_ms);
    return 0;
}

int on_close_socket(void* user, curl_socket_t fd) {
    // The descriptor leaves Asio's reactor before the number can be reused.
    static_cast<State*>(user)->forget(fd);
    // This callback replaces curl's own close, so the descriptor would leak if it were not closed
    // here.
    return ::close(fd);
}

std::once_flag g_curl_once;

}  // namespace

void ensure_curl_initialised() {
    // Threads that arrive during the first call wait until the initialisation has finished.
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::shared_ptr<Multi> Multi::create(const runtime::asio::any_io_executor& executor) {
    ensure_curl_initialised();
    auto state = std::make_shared<State>(executor);
    state->multi = curl_multi_init();
    if (!state->multi) return nullptr;
    curl_multi_setopt(state->multi, CURLMOPT_SOCKETFUNCTION, on_socket);
    // curl keeps a bare pointer to the state, so the state must outlive the multi handle; Multi
    // holds it until shut() has cleaned up.
    curl_multi_setopt(state->multi, CURLMOPT_SOCKETDATA, state.get());
    curl_multi_setopt(state->multi, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(state->multi, CURLMOPT_TIMERDATA, state.get());
    return std::shared_ptr<Multi>(new Multi(std::move(state)));
}

Multi::~Multi() {
    close();
}

void Multi::close() {
    std::lock_guard lock(state_->mutex);
    state_->shut();
}

runtime::Task<TransferOutcome> Multi::perform(CURL* easy) {
    // Own reference to the state, because the Multi may be destroyed while this task waits.
    auto state = state_;
    auto pending = std::make_shared<Pending>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(state->mutex);
        if (state->closed) co_return TransferOutcome{CURLE_FAILED_INIT, false};
        // Set before the handle is added, so that connections opened for it already close through
        // on_close_socket.
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, state.get());
        if (curl_multi_add_handle(state->multi, easy) != CURLM_OK)
            co_return TransferOutcome{CURLE_FAILED_INIT, false};
        // The mutex is still held, so no event can complete the transfer before it is listed here.
        state->pending.emplace(easy, pending);
    }

    // Completes when curl reports the transfer done, or with an error when
    // this task is cancelled (a time-out around it, for example).
    co_await pending->done.async_receive(asio::as_tuple(asio::use_awaitable));

    TransferOutcome outcome;
    std::lock_guard lock(state->mutex);
    // Waking without `finished` means that the task was cancelled or the multi was shut, and curl
    // has no result to give.
    outcome.cancelled = !pending->finished;
    outcome.code = pending->finished ? pending->code : CURLE_ABORTED_BY_CALLBACK;
    // For a cancelled transfer this is what stops it. After shut() the handle has already been
    // removed and `multi` is null, so the call is skipped.
    if (!state->closed) curl_multi_remove_handle(state->multi, easy);
    state->pending.erase(easy);
    // Connections made for this transfer keep their own copy of the close
    // callback; the handle itself must not point at this multi once reused.
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, nullptr);
    co_return outcome;
}

}  // namespace norvane::curl

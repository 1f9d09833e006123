#include "src/utils/net/curl_transfer.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <memory>
#include <mutex>
#include <unordered_map>

namespace norvane::net::detail {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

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

// Everything the socket, timer and close callbacks touch. Every entry into
// curl happens with `mutex` held, so curl's own callbacks run under it too.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    explicit Transfer(const asio::any_io_executor& ex) : executor_(ex), timer_(ex), done_(ex, 1) {}

    std::mutex mutex;

    CURLM* multi = nullptr;
    bool closed = false;
    bool finished = false;
    CURLcode code = CURLE_OK;

    asio::experimental::concurrent_channel<void(error_code)>& done() { return done_; }

    // Called by curl (mutex held).
    void watch(curl_socket_t fd, int what) {
        auto& slot = watches_[fd];
        if (!slot) {
            slot = std::make_shared<Watch>(executor_);
            error_code ec;
            slot->descriptor.assign(fd, ec);
            if (ec) {
                watches_.erase(fd);
                finish(CURLE_COULDNT_CONNECT);
                return;
            }
        }
        slot->wanted = what;
        arm(slot);
    }

    void forget(curl_socket_t fd) {
        auto it = watches_.find(fd);
        if (it == watches_.end()) return;
        it->second->removed = true;
        it->second->descriptor.release();  // also cancels its pending waits
        watches_.erase(it);
    }

    void set_timer(long timeout_ms) {
        if (timeout_ms < 0) {
            timer_.cancel();
            return;
        }
        timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec) return;
            std::lock_guard lock(self->mutex);
            if (self->closed) return;
            self->act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    void act(curl_socket_t fd, int events) {
        int running = 0;
        CURLMcode mc = curl_multi_socket_action(multi, fd, events, &running);
        if (mc != CURLM_OK) {
            finish(CURLE_FAILED_INIT);
            return;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE) finish(msg->data.result);
        }
    }

    // Stops watching everything (mutex held); the handles are then cleaned up
    // by the caller.
    void close_all() {
        closed = true;
        timer_.cancel();
        for (auto& [fd, w] : watches_) {
            w->removed = true;
            w->descriptor.release();
        }
        watches_.clear();
    }

private:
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
        if (closed || w->removed || ec == asio::error::operation_aborted) return;
        auto fd = w->descriptor.native_handle();
        act(fd, ec ? CURL_CSELECT_ERR : event);
        if (!closed && !w->removed) arm(w);
    }

    void finish(CURLcode result) {
        if (finished) return;
        finished = true;
        code = result;
        closed = true;
        done_.try_send(error_code{});
    }

    asio::any_io_executor executor_;
    asio::steady_timer timer_;
    asio::experimental::concurrent_channel<void(error_code)> done_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* t = static_cast<Transfer*>(user);
    if (what == CURL_POLL_REMOVE) {
        t->forget(fd);
    } else {
        t->watch(fd, what);
    }
    return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user) {
    static_cast<Transfer*>(user)->set_timer(timeout_ms);
    return 0;
}

int on_close_socket(void* user, curl_socket_t fd) {
    // The descriptor leaves Asio's reactor before the number can be reused.
    static_cast<Transfer*>(user)->forget(fd);
    return ::close(fd);
}

}  // namespace

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

runtime::Task<TransferOutcome> run_transfer(CURL* easy) {
    auto executor = co_await asio::this_coro::executor;
    auto t = std::make_shared<Transfer>(executor);
    {
        std::lock_guard lock(t->mutex);
        t->multi = curl_multi_init();
        if (!t->multi) co_return TransferOutcome{CURLE_OUT_OF_MEMORY, false};
        curl_multi_setopt(t->multi, CURLMOPT_SOCKETFUNCTION, on_socket);
        curl_multi_setopt(t->multi, CURLMOPT_SOCKETDATA, t.get());
        curl_multi_setopt(t->multi, CURLMOPT_TIMERFUNCTION, on_timer);
        curl_multi_setopt(t->multi, CURLMOPT_TIMERDATA, t.get());
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, t.get());
        if (curl_multi_add_handle(t->multi, easy) != CURLM_OK) {
            curl_multi_cleanup(t->multi);
            t->multi = nullptr;
            co_return TransferOutcome{CURLE_FAILED_INIT, false};
        }
    }

    // Completes when curl reports the transfer done, or with an error when
    // this task is cancelled (a time-out around it, for example).
    co_await t->done().async_receive(asio::as_tuple(asio::use_awaitable));

    TransferOutcome outcome;
    {
        std::lock_guard lock(t->mutex);
        outcome.cancelled = !t->finished;
        outcome.code = t->finished ? t->code : CURLE_ABORTED_BY_CALLBACK;
        t->closed = true;
        curl_multi_remove_handle(t->multi, easy);
        curl_multi_cleanup(t->multi);
        t->multi = nullptr;
        t->close_all();
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, nullptr);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, nullptr);
    }
    co_return outcome;
}

}  // namespace norvane::net::detail

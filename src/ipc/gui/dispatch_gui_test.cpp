// The dispatcher behind a real web view: the page calls an application
// command and receives an event sent through the application handle, and
// pages of any other origin reach no command.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "libs/logging/capture.hpp"
#include "libs/shell/app.hpp"
#include "libs/shell/gtk/gtk_backend.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/ipc/service_notices.hpp"

namespace norvane::ipc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A page server of another origin on loopback; it notes every path asked for.
class ForeignServer {
public:
    // Binding with port zero lets the kernel pick a free port, and getsockname then reads it back
    // for origin(). The thread starts last, once the socket listens and port_ is set. After a
    // failure no thread runs, and the destructor still closes whatever socket was opened.
    ForeignServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot start the foreign page server";
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ForeignServer() {
        // The thread must be joined before the socket is closed, since serve() goes on polling fd_
        // until it sees stop_.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> paths() {
        // The server thread appends while the test reads, so the caller gets a copy made under the
        // lock.
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    void serve() {
        // The foreign page tries the bridge directly.
        const std::string page =
            "<!doctype html><script>try { window.webkit.messageHandlers.norvane.postMessage("
            "JSON.stringify({cmd: 'take_service_repair_notice', args: {}})); } catch (e) {}</script>";
        const std::string response =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
            "\r\nConnection: close\r\n\r\n" + page;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms timeout bounds how long the destructor waits: with no connection pending,
            // the loop returns to check stop_.
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            char buf[2048] = {};
            ssize_t n = ::recv(client, buf, sizeof buf - 1, 0);
            std::string request(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
            // For "GET /frame.html HTTP/1.1" the spaces are at 3 and 15, so the stored path is the
            // 11 characters from 4. A request without a space is kept whole, and a connection that
            // sends nothing is stored as an empty string, so every accepted connection leaves an
            // entry.
            auto start = request.find(' ');
            auto end = request.find(' ', start + 1);
            {
                std::lock_guard lock(mutex_);
                paths_.push_back(start == std::string::npos ? request
                                                            : request.substr(start + 1, end - start - 1));
            }
            (void)::send(client, response.data(), response.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> paths_;
};

// The page subscribes to the notice before its first invoke, because that command is what triggers
// the event. It then polls for up to 1000 rounds of 10 ms, and a notice that never comes is
// reported as null. The command name with a trailing space must be rejected. The report is awaited
// before the frame and the navigation are tried, so the results are handed over while the page is
// still in place.
std::string page(const std::string& foreign) {
    return R"html(<!doctype html>
<html><body><p>dispatch test</p><script>
(async function () {
  const ipc = window.__NORVANE_IPC__;
  const seen = [];
  let notice = null;
  ipc.listen('pallow://notice-message', function (e) { notice = e.payload; });
  try {
    seen.push('fallback:' + JSON.stringify(await ipc.invoke('take_service_fallback_notice')));
    for (let i = 0; i < 1000 && notice === null; ++i) {
      await new Promise(function (r) { setTimeout(r, 10); });
    }
    seen.push('notice:' + JSON.stringify(notice));
    seen.push('again:' + JSON.stringify(await ipc.invoke('take_service_fallback_notice')));
    try { await ipc.invoke('take_service_fallback_notice ', {}); } catch (e) { seen.push('unknown:' + e); }
    await ipc.invoke('report', { seen: seen });
  } catch (e) {
    await ipc.invoke('report', { error: String(e), seen: seen });
  }
  // Other origins, in a frame and as the page itself.
  const frame = document.createElement('iframe');
  frame.src = ')html" +
           foreign + R"html(/frame.html';
  document.body.appendChild(frame);
  window.location.href = ')html" +
           foreign + R"html(/page.html';
})();
</script></body></html>)html";
}

// The whole message must match, so the expected text has to follow the log's wording exactly.
bool has_record(const logging::RecordCapture& capture, const std::string& text) {
    for (const auto& r : capture.records())
        if (r.message == text) return true;
    return false;
}

TEST(DispatchInAWebView, PageCallsACommandAndReceivesAnEventAndOtherOriginsReachNothing) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    logging::RecordCapture capture;
    ForeignServer foreign;
    const std::string frame_refused =
        "[Window] window main refused to open " + foreign.origin() + "/frame.html";
    const std::string page_refused =
        "[Window] window main refused to open " + foreign.origin() + "/page.html";

    // Two notices are set up: the page takes the fallback one, while the repair one must still be
    // pending at the end, as only the foreign page's script asks for it.
    store_service_fallback_reason("approved core was rejected: digest mismatch");
    set_service_repair_pending(true);
    // Non-ASCII text, quotes and a closing script tag would each show an escaping mistake on the
    // way into the page.
    const std::string notice_text = "已保存 \"quoted\" </script>";

    shell::AppContext context;
    context.product_name = "Norvane";
    context.version = "0.0.0";
    context.identifier = "com.norvane.pallow.test";
    const std::string html = page(foreign.origin());
    // The lambda owns a copy of the page and serves it for "/" alone; other paths have no asset.
    context.assets = [html](std::string_view path) -> std::optional<shell::Asset> {
        if (path != "/") return std::nullopt;
        return shell::Asset{"text/html", html};
    };

    json report;
    std::vector<std::string> calls;
    std::thread watcher;
    shell::CommandHandler handler = [&](shell::CommandRequest& request) {
        // Keys are noted before dispatch, so unknown commands are listed too.
        calls.push_back(request.key());
        if (request.key() == "report") {
            report = request.args();
            // The answer lets the page's await finish, and only then does its script go on to the
            // foreign addresses.
            request.responder().resolve(nullptr);
            // The page goes on to try the other origins; the test ends once
            // both attempts were refused (or after a generous limit).
            watcher = std::thread(
                [&capture, &frame_refused, &page_refused, weak = request.app()->weak_from_this()] {
                    auto limit = std::chrono::steady_clock::now() + 30s;
                    // The exit code is 0 even when the limit runs out; the record checks after the
                    // run tell whether both refusals came. The weak pointer keeps this thread from
                    // prolonging the app's life.
                    while (std::chrono::steady_clock::now() < limit &&
                           !(has_record(capture, frame_refused) && has_record(capture, page_refused)))
                        std::this_thread::sleep_for(10ms);
                    if (auto app = weak.lock()) app->exit(0);
                });
            return true;
        }
        std::string key = request.key();
        // The notice goes out only for the first call, when calls holds one entry; the page's
        // second take of the same command sends none.
        bool taken = dispatch_app_command(request);
        // Once the page has its answer, the native side tells it something.
        if (taken && key == "take_service_fallback_notice" && calls.size() == 1)
            notify::send_notice(notify::NoticeStatus::Info, notice_text);
        return taken;
    };

    // Setup registers the app as the global handle before the run, and send_notice reaches the
    // page through it.
    auto built = shell::Builder()
                     .command_handler(handler)
                     .setup([](shell::App& app) { return handle::set_app_handle(app.shared_from_this()); })
                     .build(shell::make_gtk_backend({}), std::move(context));
    ASSERT_TRUE(built) << built.error().render();
    auto app = *built;
    shell::WindowSettings settings;
    // The refusal messages expected above name the window by this label.
    settings.label = "main";
    settings.title = "dispatch test";
    ASSERT_TRUE(app->create_window(settings));

    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    // This is the last resort against a hang: 90 s exceeds the page's 10 s wait plus the watcher's
    // 30 s, and code 2 differs from the normal 0. The predicate covers spurious wakes and a run
    // that ends before the wait begins.
    std::thread limit([&, weak = std::weak_ptr<shell::App>(app)] {
        std::unique_lock lock(mutex);
        if (finished.wait_for(lock, 90s, [&] { return done; })) return;
        if (auto app = weak.lock()) app->exit(2);
    });
    int code = app->run([](shell::App&, shell::RunEvent&) {});
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    // Both threads are joined before the first assertion below, because a failed ASSERT returns
    // from the test, and destroying a joinable std::thread terminates the process. They also refer
    // to locals of this function.
    limit.join();
    if (watcher.joinable()) watcher.join();

    // Code 0 comes from the watcher alone, which starts only when the page calls report.
    ASSERT_EQ(code, 0) << "the page did not report";
    ASSERT_FALSE(report.contains("error")) << report.dump();
    // The second take answers null because the first consumed the reason. The last entry has two
    // spaces before "not found", one of them belonging to the command name.
    const std::vector<std::string> expected = {
        R"(fallback:{"kind":"coreRejected","reason":"approved core was rejected: digest mismatch"})",
        "notice:" + json::array({"info", notice_text}).dump(),
        "again:null",
        "unknown:Command take_service_fallback_notice  not found",
    };
    EXPECT_EQ(report.at("seen").get<std::vector<std::string>>(), expected);

    // Neither the frame nor the page of the other origin was loaded, and no
    // command came from them.
    EXPECT_TRUE(has_record(capture, frame_refused));
    EXPECT_TRUE(has_record(capture, page_refused));
    // An empty list means no connection was even accepted, not merely that no page was shown.
    EXPECT_EQ(foreign.paths(), std::vector<std::string>{});
    EXPECT_EQ(calls, (std::vector<std::string>{"take_service_fallback_notice", "take_service_fallback_notice",
                                               "take_service_fallback_notice ", "report"}));
    // Taking the notice here succeeds only if it is still pending.
    EXPECT_TRUE(take_service_repair_notice()) << "a page of another origin took the repair notice";
}

}  // namespace
}  // namespace norvane::ipc

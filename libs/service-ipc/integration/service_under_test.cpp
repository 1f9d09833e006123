/*
 * Runs a stub service as a child process for a test and talks to it through files in a new
 * temporary folder. The constructor makes the folder, writes the behaviour file and then spawns
 * the child, whose environment names that file and a journal. The journal is the way back: the
 * constructor polls it for readiness, and requests() parses it afresh on each call. The destructor
 * stops the child before it deletes the folder.
 */
#include "libs/service-ipc/integration/service_under_test.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace norvane::service_ipc::testing {

ServiceUnderTest::ServiceUnderTest(const nlohmann::json& behaviour) {
    char tmpl[] = "/tmp/norvane-stub-service-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    behave(behaviour);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("NORVANE_STUB_SERVICE_FILE=" + dir_ + "/behaviour.json");
    env_text.push_back("NORVANE_STUB_SERVICE_JOURNAL=" + dir_ + "/journal.jsonl");
    std::vector<std::string> args{NORVANE_STUB_SERVICE_PATH, "--socket", socket(), "--runtime-dir",
                                  runtime_dir()};
    // These pointers refer into args and env_text, so both must be complete by now: a later
    // push_back could move the strings and leave the pointers dangling.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return;
    // Waits for the service to listen: it writes "ready" after binding.
    for (int i = 0; i < 500 && !ready_; ++i) {
        // Reopening the journal each round means a file that does not exist yet only costs another
        // try. 500 rounds of 10 ms give about five seconds, after which ready_ stays false.
        std::ifstream journal(dir_ + "/journal.jsonl");
        std::string line;
        while (std::getline(journal, line)) {
            if (line.find("\"ready\"") != std::string::npos) ready_ = true;
        }
        if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ServiceUnderTest::~ServiceUnderTest() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // With an error_code, filesystem errors are not thrown; an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void ServiceUnderTest::behave(const nlohmann::json& behaviour) const {
    // The unnamed stream closes at the end of this statement, so the rename puts a fully written
    // file in place and a reader never meets half a behaviour.
    std::ofstream(dir_ + "/behaviour.json.tmp") << behaviour.dump();
    std::filesystem::rename(dir_ + "/behaviour.json.tmp", dir_ + "/behaviour.json");
}

std::vector<nlohmann::json> ServiceUnderTest::requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream journal(dir_ + "/journal.jsonl");
    std::string line;
    while (std::getline(journal, line)) {
        // With exceptions off, a line that is not valid JSON gives a discarded value, which
        // is_object() then filters out.
        auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_object() && record.value("event", "") == "request") out.push_back(std::move(record));
    }
    return out;
}

std::vector<nlohmann::json> ServiceUnderTest::requests_to(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (auto& r : requests()) {
        if (r.value("path", "") == path) out.push_back(r);
    }
    return out;
}

ServiceEndpoint ServiceUnderTest::endpoint(Millis cap) const {
    pid_t expected = pid_;
    // The lambda copies the pid instead of capturing this, so the check does not depend on this
    // object's lifetime.
    ServicePeer peer{::getuid(), [expected](pid_t pid) -> Status {
                         if (pid != expected) return fail("not the stand-in service's process");
                         return {};
                     }};
    return ServiceEndpoint{socket(), std::move(peer), cap};
}

}  // namespace norvane::service_ipc::testing

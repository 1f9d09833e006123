#pragma once
// The stand-in service started by a test in a temporary folder of its own,
// with its behaviour file and request journal there; stopped (and its core
// with it) when the test ends.

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "libs/service-ipc/transport.hpp"

namespace norvane::service_ipc::testing {

class ServiceUnderTest {
public:
    explicit ServiceUnderTest(const nlohmann::json& behaviour = nlohmann::json::object());
    ~ServiceUnderTest();
    ServiceUnderTest(const ServiceUnderTest&) = delete;
    ServiceUnderTest& operator=(const ServiceUnderTest&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_; }
    std::string socket() const { return dir_ + "/service.sock"; }
    std::string runtime_dir() const { return dir_ + "/runtime"; }
    // Replaces the behaviour; the service reads it at every request.
    void behave(const nlohmann::json& behaviour) const;
    // Requests the service has read, in order (journal "request" records).
    std::vector<nlohmann::json> requests() const;
    std::vector<nlohmann::json> requests_to(const std::string& path) const;

    // This user, this process, time limits cut to `cap`.
    ServiceEndpoint endpoint(Millis cap = Millis(10000)) const;

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace norvane::service_ipc::testing

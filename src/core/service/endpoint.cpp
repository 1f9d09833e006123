/*
 * Supplies the production wiring for reaching the service and for the core execution lock. The
 * endpoint and the lock environment share one registry object: the first uses it to verify the
 * server's process, the second keeps a pointer to it.
 */
#include "src/core/service/endpoint.hpp"

#include "libs/logging/log.hpp"
#include "src/core/service/core_processes.hpp"
#include "src/core/service/registration_systemd.hpp"
#include "src/platform/folders.hpp"

namespace norvane::service {

const service_ipc::ServiceRegistry& machine_service_registry() {
    // Static, so the address put into the lock environment stays valid after the call.
    static const SystemdServiceRegistry registry;
    return registry;
}

service_ipc::ServiceEndpoint production_service_endpoint() {
    service_ipc::ServicePeer peer;
    peer.uid = 0;
    peer.verify_server = [](pid_t pid) {
        return service_ipc::verify_service_pipe_server(machine_service_registry(), pid);
    };
    return service_ipc::ServiceEndpoint{service_ipc::configured_service_socket_path(), std::move(peer),
                                        std::nullopt};
}

service_ipc::CoreLockEnvironment production_core_lock_environment() {
    service_ipc::CoreLockEnvironment env;
    env.paths = service_ipc::configured_core_lock_paths();
    // This user's own lock lives in a private folder no other ordinary
    // account can reach, the same one whatever the environment names.
    if (env.paths.user.empty()) {
        // Only fills a path the configuration left empty; on failure it stays empty and a warning
        // is logged.
        if (auto dir = platform::user_lock_dir()) {
            env.paths.user = *dir / service_ipc::kUserCoreLockFileName;
        } else {
            NV_LOG_WARN(Core, "no private folder for this user's core execution lock: {}",
                        dir.error().render());
        }
    }
    env.registry = &machine_service_registry();
    // Calls the overload that defaults to /proc.
    env.ensure_no_core_process = [] { return ensure_no_core_process(); };
    return env;
}

}  // namespace norvane::service

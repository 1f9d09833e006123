#pragma once
// The service as this program reaches it: the configured socket, served by
// root in the registered service's process, and the core execution lock
// with the registrations and process list of this machine.

#include "libs/service-ipc/core_lock.hpp"
#include "libs/service-ipc/transport.hpp"

namespace norvane::service {

service_ipc::ServiceEndpoint production_service_endpoint();

// The environment of acquire_core_execution_lock on this machine.
service_ipc::CoreLockEnvironment production_core_lock_environment();

// The registrations of this machine.
const service_ipc::ServiceRegistry& machine_service_registry();

}  // namespace norvane::service

#pragma once
// The core manager's service port, answered by the service-mode operations.

#include <memory>

#include "src/core/manager/service_port.hpp"
#include "src/core/service/service_mode.hpp"

namespace norvane::app {

std::shared_ptr<manager::CoreServicePort> make_service_mode_port(std::shared_ptr<service::ServiceMode> mode);

}  // namespace norvane::app

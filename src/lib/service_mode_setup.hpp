#pragma once
// Puts the program's service-mode operations together: the production
// service endpoint, the run state, the owner token, the system proxy and
// the controller, and the notices the front-end takes.

namespace norvane::lib {

void install_service_mode();

}  // namespace norvane::lib

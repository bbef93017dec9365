#pragma once

#include <string_view>

namespace lumbra::platform {

// Tells the service manager of a change of state ("READY=1", "RELOADING=1",
// "STOPPING=1"): one datagram to the socket named by $NOTIFY_SOCKET (a path,
// or an abstract name written with a leading '@'). Does nothing when the
// variable is not set; a failure to send is ignored, as the manager then
// judges the service by its process alone. Callable from any thread.
void notifyServiceManager(std::string_view state) noexcept;

} // namespace lumbra::platform

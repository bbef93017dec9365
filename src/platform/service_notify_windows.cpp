#include "platform/service_notify.hpp"

namespace lumbra::platform {

// No service manager listens for these on Windows.
void notifyServiceManager(std::string_view) noexcept {}

} // namespace lumbra::platform

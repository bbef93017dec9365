#pragma once

// Name lookups for listen addresses: service names ("http") and host names.

#include <optional>
#include <string>
#include <vector>

namespace lumbra::platform {

// The TCP port of a service name from the system's services table.
std::optional<unsigned short> servicePort(const std::string& name) noexcept;

// The addresses of `host` for TCP, each a raw socket address (sockaddr_in
// or sockaddr_in6 bytes) in the resolver's order. False with `reason` (the
// resolver's lower-case text) when there are none.
bool lookupHost(const std::string& host, std::vector<std::string>& addresses, std::string& reason);

} // namespace lumbra::platform

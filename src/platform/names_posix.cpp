/*
 * Resolves names through the C library: a service name becomes a port in host byte order, a host
 * name a list of raw socket addresses, or an error text on failure.
 */
#include "platform/files.hpp"
#include "platform/names.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <sys/socket.h>

namespace lumbra::platform {

std::optional<unsigned short> servicePort(const std::string& name) noexcept {
    servent se{};
    servent* found = nullptr;
    char buf[1024];
    // An entry whose strings do not fit in buf is an error here, so it counts as not found.
    if (::getservbyname_r(name.c_str(), "tcp", &se, buf, sizeof buf, &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
}

bool lookupHost(const std::string& host, std::vector<std::string>& addresses, std::string& reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        // EAI_SYSTEM means the cause is in errno, not in rc.
        reason = rc == EAI_SYSTEM ? errorText(errno) : ::gai_strerror(rc);
        if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
            // In ASCII, 'N' (78) becomes 'n' (110).
            reason[0] = static_cast<char>(reason[0] + 32);
        }
        return false;
    }
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        addresses.emplace_back(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen);
    }
    ::freeaddrinfo(res);
    return true;
}

} // namespace lumbra::platform

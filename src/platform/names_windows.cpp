/*
 * Resolves service and host names through Winsock, which must have been started first. Ports come
 * back in host byte order and addresses as raw bytes, while resolver errors become errno values
 * and then text.
 */
#include "platform/files.hpp"
#include "platform/names.hpp"
#include "platform/windows_error.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace lumbra::platform {

std::optional<unsigned short> servicePort(const std::string& name) noexcept {
    // Winsock keeps the result per thread.
    const servent* found = ::getservbyname(name.c_str(), "tcp");
    if (found == nullptr) {
        return std::nullopt;
    }
    return static_cast<unsigned short>(ntohs(static_cast<u_short>(found->s_port)));
}

bool lookupHost(const std::string& host, std::vector<std::string>& addresses, std::string& reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        reason = rc == WSAHOST_NOT_FOUND ? std::string("no such host")
                                         : errorText(errnoOfSocketError(rc));
        return false;
    }
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        // Copies the address bytes into a string, since freeaddrinfo releases the whole list
        // below.
        addresses.emplace_back(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen);
    }
    ::freeaddrinfo(res);
    return true;
}

} // namespace lumbra::platform

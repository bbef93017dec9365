#pragma once

// The plain listener with HTTP/2 by prior knowledge: the first bytes of a
// connection choose the protocol. The HTTP/2 client preface selects HTTP/2;
// anything else is HTTP/1.x. There is no h2c upgrade from HTTP/1.1.

#include "http/router.hpp"
#include "net/deadline.hpp"
#include "net/transport.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace lumbra::http {

// What an HTTP/2 client sends first (RFC 9113, 3.4).
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A connection that has sent nothing, or only the start of the preface,
// for this long goes to HTTP/1.x, whose own rules then apply.
inline constexpr std::chrono::seconds kPrefaceWait{10};

// Reads the first bytes on the connection's worker (never blocking it) and
// starts HTTP/2 or HTTP/1.x with them; the chosen protocol reads them again
// as if they had not been taken. `wait` bounds the time to decide;
// `limits` go to the chosen protocol.
void startPlainConnection(std::unique_ptr<Transport> t, const Router& router, std::string peer,
                          std::chrono::milliseconds wait = kPrefaceWait, Timeouts limits = {});

} // namespace lumbra::http

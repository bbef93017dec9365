#pragma once

// The options every listener of the process shares, from the configuration.

#include "core/config.hpp"
#include "net/deadline.hpp"

namespace lumbra {

// The time limits of connections (HandshakeTimeout, HeaderTimeout,
// IdleTimeout, SendTimeout) for the content and admin listeners alike. A
// reload hands the new ones to the listeners for connections accepted after
// it. `accessLog`: the access log is on (LogLevel 2 at start-up), and with
// it a line for each connection a limit closes.
http::Timeouts connectionLimits(const Config& cfg, bool accessLog) noexcept;

// The same limits for the admin listener: its time limits, but neither the
// per-client cap nor download pacing, which are for the content listeners.
http::Timeouts adminLimits(http::Timeouts t) noexcept;

} // namespace lumbra

/*
 * Turns the checked configuration into the limits the content listeners use, then derives the
 * admin listener's from them by zeroing two fields.
 */
#include "core/listen_options.hpp"

#include <cstdint>

namespace lumbra {

http::Timeouts connectionLimits(const Config& cfg, bool accessLog) noexcept {
    // validateConfig keeps each within 0 and a day.
    http::Timeouts t;
    t.handshake = static_cast<std::uint32_t>(cfg.HandshakeTimeout);
    t.header = static_cast<std::uint32_t>(cfg.HeaderTimeout);
    t.idle = static_cast<std::uint32_t>(cfg.IdleTimeout);
    t.send = static_cast<std::uint32_t>(cfg.SendTimeout);
    t.logExpiry = accessLog;
    t.maxPerClient = static_cast<std::uint32_t>(cfg.MaxConnectionsPerClient);
    t.downloadRate = static_cast<std::uint64_t>(cfg.DownloadRate);
    return t;
}

http::Timeouts adminLimits(http::Timeouts t) noexcept {
    // `t` is a copy, so the caller's content limits keep their cap and rate.
    t.maxPerClient = 0;
    t.downloadRate = 0;
    return t;
}

} // namespace lumbra

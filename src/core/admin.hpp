#pragma once

// The admin listener (AdminListen): health and metrics on an address of
// their own, never reachable through the content listeners and never in
// the access log. It runs on a worker of its own, so a stop can drain the
// content connections while /healthz goes on answering 503.
//   GET /healthz  200 "ok" while serving, 503 "stopping" once a stop began
//   GET /metrics  the Prometheus text format (version 0.0.4)
//   POST /reload  a reload, from this machine only (loopback peers), answered
//                 once it has ended: 200 "reload: done", 500 with the error,
//                 202 when it takes longer than a minute; 403 from elsewhere

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "net/deadline.hpp"

#include <string>
#include <string_view>

namespace lumbra {

// Binds `address` and starts answering, with the connection limits of the
// content listeners; a bind error is fatal, as for the other listeners.
void startAdminListener(const std::string& address, const http::Timeouts& limits);

// The limits of admin connections accepted from now on (a reload).
void setAdminTimeouts(const http::Timeouts& limits) noexcept;

// From now on /healthz answers 503.
void markStopping() noexcept;

// Closes the admin listener and its connections (after the content
// listeners have drained). Does nothing when it was never started.
void stopAdminListener();

class Reloader;

// The reloader POST /reload asks (null: answered 503 until set).
void setAdminReloader(Reloader* reloader) noexcept;

// A peer text ("127.0.0.1:5000", "[::1]:5000") of a client on this machine.
bool isLoopbackPeer(std::string_view peer) noexcept;

// The admin listener's handler (every path and method).
void adminHandler(http::ResponseWriter& w, const http::Request& r);

// The /metrics document.
std::string formatMetrics();

} // namespace lumbra

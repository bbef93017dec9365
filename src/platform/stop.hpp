#pragma once

// How the process is told to stop or to reload. POSIX: SIGTERM and SIGINT
// stop, SIGHUP reloads, taken by the main thread alone with sigwait.
// Windows: Ctrl-C, Ctrl-Break and closing the console window (or logging
// off, or shutting down) stop the same graceful way; Windows has no
// reload signal (reloads come through the admin listener's POST /reload).

#include <functional>

namespace lumbra::platform {

// Signals the server has no use for (SIGPIPE, SIGUSR1, SIGUSR2) are
// ignored, so they cannot end the process. Nothing on Windows.
void ignoreUnusedSignals() noexcept;

// From here on a reload signal waits, held, until waitForStop takes it.
// Call before any other thread exists (threads inherit the mask).
void holdReloadSignal() noexcept;

// From here on stop requests wait for waitForStop instead of ending the
// process. Call before any other thread exists.
void holdStopSignals() noexcept;

// Blocks until a stop request arrives; `reload` is called on this thread
// for each reload signal meanwhile.
void waitForStop(const std::function<void()>& reload);

// After waitForStop: a second stop request ends the process at once.
void releaseStopSignals() noexcept;

// Runs `start`, which starts a thread, with every signal blocked, so that
// the new thread never receives one. Exceptions pass through.
void startWithSignalsBlocked(const std::function<void()>& start);

} // namespace lumbra::platform

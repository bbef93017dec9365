#include "platform/stop.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <windows.h>

namespace lumbra::platform {
namespace {

// How long the console's close event is held while the server stops: the
// process ends when main returns, which also ends this wait. Windows
// itself ends the process a few seconds after such an event.
constexpr DWORD kCloseWaitMs = 30000;

std::mutex gMutex;
std::condition_variable gStop;
bool gStopRequested = false;
std::atomic<bool> gReleased{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (gReleased.load()) {
        return FALSE; // the second request: the default handler ends the process
    }
    {
        std::lock_guard lock(gMutex);
        gStopRequested = true;
    }
    gStop.notify_all();
    switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // Returning would end the process at once.
        ::Sleep(kCloseWaitMs);
        return TRUE;
    default:
        return TRUE;
    }
}

} // namespace

void ignoreUnusedSignals() noexcept {}

void holdReloadSignal() noexcept {}

void holdStopSignals() noexcept {
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void waitForStop(const std::function<void()>& /*reload*/) {
    std::unique_lock lock(gMutex);
    gStop.wait(lock, [] { return gStopRequested; });
}

void releaseStopSignals() noexcept {
    gReleased.store(true);
}

void startWithSignalsBlocked(const std::function<void()>& start) {
    // Console events come on a thread of their own, never on ours.
    start();
}

} // namespace lumbra::platform

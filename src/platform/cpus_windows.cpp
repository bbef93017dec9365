#include "platform/cpus.hpp"

#include <bit>
#include <thread>
#include <windows.h>

namespace lumbra::platform {

// The CPUs of the process's affinity mask (taskset and `start /affinity`
// narrow it; GetActiveProcessorCount would count them all). Windows has no
// control-group quota to lower it; a job object's CPU rate is not read.
unsigned usableCpuCount() noexcept {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

} // namespace lumbra::platform

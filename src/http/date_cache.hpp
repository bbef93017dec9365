#pragma once

// The Date header value (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"),
// formatted at most once per second per thread.

#include <ctime>
#include <string_view>

namespace lumbra::http {

inline constexpr std::size_t kHttpDateLength = 29;

// Writes the IMF-fixdate of `t` (UTC) into out[0..29).
void formatHttpDate(std::time_t t, char* out) noexcept;

// The current time as IMF-fixdate; the view stays valid on this thread until
// the next call.
std::string_view httpDateNow() noexcept;

} // namespace lumbra::http

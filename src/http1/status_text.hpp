#pragma once

#include <string_view>

namespace lumbra::http {

// The standard reason phrase of `status` ("Not Found"); empty when unknown.
std::string_view statusText(int status) noexcept;

} // namespace lumbra::http

#pragma once

// Request-target handling shared by HTTP/1 and HTTP/2: splitting the target,
// percent-decoding its path, and the server's own answer to "OPTIONS *".

#include "http/response_writer.hpp"
#include "http/url.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace lumbra::http {

struct ResolvedTarget {
    url::TargetForm form = url::TargetForm::Origin;
    std::string_view path; // percent-decoded
    std::string_view rawQuery;
    std::string_view authority; // absolute- and authority-form only
};

enum class TargetStatus : std::uint8_t {
    Ok,
    Invalid,   // fits no form
    BadEscape, // a "%" without two hexadecimal digits after it
};

// Splits `target` and decodes its path. The decoded path is a view of the
// target when nothing needed decoding, else of `storage` (reused).
TargetStatus resolveTarget(std::string_view target, bool isConnect, std::string& storage,
                           ResolvedTarget& out);

// The server's answer to a request for "*": 200 with an empty body to
// OPTIONS; false for any other method, which the caller refuses with 400.
bool answerAsterisk(ResponseWriter& w, std::string_view method);

} // namespace lumbra::http

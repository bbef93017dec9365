#pragma once

// A request as the handler sees it: views into the connection's buffers,
// valid only for the duration of the handler call.

#include "common/text.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace lumbra::http {

struct HeaderField {
    std::string_view name;  // as sent
    std::string_view value; // leading and trailing white space removed
};

struct Request {
    std::string_view method;   // "GET", "HEAD", ...
    std::string_view target;   // exactly as sent on the request line (HTTP/2: :path)
    std::string_view path;     // the target's path, percent-decoded
    std::string_view rawQuery; // after "?", without it; empty when absent
    std::string_view proto;    // "HTTP/1.1", "HTTP/1.0", "HTTP/2.0"
    int protoMajor = 1;
    int protoMinor = 1;
    std::string_view host; // Host header (HTTP/2: :authority)
    std::string_view peer; // client address as "ip:port" or "[ip6]:port"
    std::span<const HeaderField> fields;

    // First value of the named header (ASCII case-insensitive), if any.
    std::optional<std::string_view> header(std::string_view name) const noexcept {
        for (const auto& f : fields) {
            if (text::equalsIgnoreCase(f.name, name)) {
                return f.value;
            }
        }
        return std::nullopt;
    }

    // Calls fn(value) for every line of the named header, in order.
    template <typename Fn> void forEachValue(std::string_view name, Fn&& fn) const {
        for (const auto& f : fields) {
            if (text::equalsIgnoreCase(f.name, name)) {
                fn(f.value);
            }
        }
    }

    bool isHead() const noexcept { return method == "HEAD"; }
    // HTTP/1.1 or later (major > 1, or major 1 and minor > 0).
    bool atLeast11() const noexcept {
        return protoMajor > 1 || (protoMajor == 1 && protoMinor > 0);
    }
};

} // namespace lumbra::http

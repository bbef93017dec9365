#pragma once

// Serves an open regular file: preconditions, single and multipart byte
// ranges, HEAD. The caller presets Content-Type; no Last-Modified or ETag is
// sent. The file moves into the response body.

#include "common/file_handle.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace lumbra::http {

void serveContent(ResponseWriter& w, const Request& r, FileHandle file);

} // namespace lumbra::http

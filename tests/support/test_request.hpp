#pragma once

// A request for handler tests whose header fields live as long as the object.

#include "http/request.hpp"

#include <string>
#include <utility>
#include <vector>

namespace lumbra::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// GET / over HTTP/1.1 with `headers`; tests change method, target and path
// as they need.
struct TestRequest {
    Headers storage;
    std::vector<http::HeaderField> fields;
    http::Request req;

    explicit TestRequest(Headers headers = {}) : storage(std::move(headers)) {
        for (const auto& [name, value] : storage) {
            fields.push_back({name, value});
        }
        req.method = "GET";
        req.target = "/";
        req.path = "/";
        req.proto = "HTTP/1.1";
        req.fields = fields;
    }
    TestRequest(const TestRequest&) = delete;
    TestRequest& operator=(const TestRequest&) = delete;
};

} // namespace lumbra::test

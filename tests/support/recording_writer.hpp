#pragma once

// A ResponseWriter that records what a handler did, and renders the body by
// reading its parts (so tests see the bytes a client would get).

#include "http/response_writer.hpp"

#include <string>

namespace lumbra::test {

class RecordingWriter : public http::ResponseWriter {
public:
    http::Fields& header() override { return fields_; }
    void writeHeader(int status) override {
        if (status_ == 0) {
            status_ = status;
            ++writeHeaderCalls_;
        }
    }
    http::Body& body() override { return body_; }
    std::string& finishLine() override { return finishLine_; }

    int status() const { return status_; }
    int writeHeaderCalls() const { return writeHeaderCalls_; }
    const http::Fields& fields() const { return fields_; }
    const http::Body& bodyParts() const { return body_; }

    // Reads every part: inline bytes, file ranges (pread) and the source.
    // Stops early where a read fails or comes up short, like a client would see.
    std::string renderBody();

    void reset() {
        fields_.clear();
        body_.clear();
        finishLine_.clear();
        status_ = 0;
        writeHeaderCalls_ = 0;
    }

private:
    http::Fields fields_;
    http::Body body_;
    std::string finishLine_;
    int status_ = 0;
    int writeHeaderCalls_ = 0;
};

} // namespace lumbra::test

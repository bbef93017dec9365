#pragma once

// One request/response exchange as every protocol sees it: the handler's
// ResponseWriter, and afterwards what the protocol serialises. The status
// and the fields are frozen at writeHeader (later changes are ignored), the
// body is a description of parts, and the access-log line waits here until
// the body is done. HTTP/1, HTTP/2 (and any protocol after them) take the
// head from serialiseHead and stream the body with a BodyCursor; none of
// them keeps a response of its own.

#include "http/response_head.hpp"
#include "http/response_writer.hpp"

#include <string>
#include <string_view>

namespace lumbra::http {

class Exchange final : public ResponseWriter {
public:
    Fields& header() override { return fields_; }
    // Freezes the status and the fields; only the first call counts.
    void writeHeader(int status) override {
        if (!headerWritten_) {
            headerWritten_ = true;
            status_ = status;
            fields_.freeze();
        }
    }
    Body& body() override { return body_; }
    std::string& finishLine() override { return finishLine_; }

    bool headerWritten() const noexcept { return headerWritten_; }
    // The status that goes out: the handler's, or 200 when it never called
    // writeHeader (a body appended without it implies 200).
    int status() const noexcept { return headerWritten_ ? status_ : 200; }
    const Fields& fields() const noexcept { return fields_; }
    const Body& body() const noexcept { return body_; }
    const std::string& finishLine() const noexcept { return finishLine_; }

    // A reply the server makes itself: whatever the handler built is
    // dropped and `status` goes out with no fields of the handler's.
    void replace(int status) noexcept {
        fields_.clear();
        body_.clear();
        headerWritten_ = true;
        status_ = status;
    }

    // The head decision over the frozen exchange. `visit.status(head)` is
    // called first (head.status is final), then `visit.field(name, value,
    // use)` for every field that goes on the wire as given (Pass or
    // Connection; the protocol knows which of those it may send), and last
    // the decision is completed over the body. `isHead`: the request was HEAD.
    template <typename Visitor> ResponseHead serialiseHead(bool isHead, Visitor& visit) const {
        ResponseHead head = beginResponseHead(status());
        visit.status(head);
        fields_.forEach([&](std::string_view name, std::string_view value) {
            const FieldUse use = noteResponseField(head, name, value);
            if (use == FieldUse::Pass || use == FieldUse::Connection) {
                visit.field(name, value, use);
            }
        });
        completeResponseHead(head, body_, isHead);
        return head;
    }

    // Writes the access-log line, if there is one, and forgets it.
    void writeLogLine() noexcept;

    // Ready for the next request; storage is kept.
    void reset() noexcept {
        fields_.clear();
        body_.clear();
        finishLine_.clear();
        headerWritten_ = false;
        status_ = 0;
    }

private:
    Fields fields_;
    Body body_;
    std::string finishLine_;
    int status_ = 0;
    bool headerWritten_ = false;
};

} // namespace lumbra::http

#pragma once

// The one virtual seam between the server and the handler. A handler sets
// header fields, calls writeHeader(status) once and appends body parts; the
// connection streams the parts after the handler returns, choosing the copy
// strategy (sendfile on plain sockets, pread into a buffer under TLS and
// HTTP/2). Nothing is copied into the body except small inline bytes.

#include "common/file_handle.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra::http {

// Response header fields. Names are compared ASCII case-insensitively and
// written as given. Storage is reused across requests on a connection.
class Fields {
public:
    void set(std::string_view name, std::string_view value); // replaces every value
    void add(std::string_view name, std::string_view value);
    void erase(std::string_view name) noexcept;
    std::optional<std::string_view> get(std::string_view name) const noexcept;
    // Drops every field and thaws them.
    void clear() noexcept {
        count_ = 0;
        frozen_ = false;
    }
    // The head has been sent: set, add and erase leave the fields alone
    // from now on, until clear().
    void freeze() noexcept { frozen_ = true; }
    bool frozen() const noexcept { return frozen_; }
    std::size_t size() const noexcept { return count_; }
    // Bytes of storage held, kept fields or not.
    std::size_t storageBytes() const noexcept;

    template <typename Fn> void forEach(Fn&& fn) const {
        for (std::size_t i = 0; i < count_; ++i) {
            fn(std::string_view(items_[i].name), std::string_view(items_[i].value));
        }
    }

private:
    struct Item {
        std::string name;
        std::string value;
    };
    std::vector<Item> items_;
    std::size_t count_ = 0;
    bool frozen_ = false;
};

// Produces body bytes on demand (inflation). Reads from the body's file.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Fills up to out.size() bytes; 0 means the end; an error ends the body
    // early; kAgain: a bounded amount of work was done and no byte came of
    // it yet, so the connection lets others run and calls again later.
    virtual Result<std::size_t> read(const FileHandle& file, std::span<std::byte> out) = 0;

    static constexpr std::size_t kAgain = SIZE_MAX;
};

// The description of a response body: the open file it reads from (owned,
// closed when the body is done or abandoned) and an ordered list of parts.
class Body {
public:
    struct Part {
        enum class Kind : std::uint8_t { Bytes, FileRange, Source };
        Kind kind;
        std::uint64_t offset; // Bytes: offset into the inline store; FileRange: file offset
        std::uint64_t length; // Bytes/FileRange: byte count; Source: unused
    };

    void setFile(FileHandle file) noexcept { file_ = std::move(file); }
    const FileHandle& file() const noexcept { return file_; }

    void appendBytes(std::string_view bytes);
    void appendFileRange(std::uint64_t offset, std::uint64_t length);
    // Appends a generated part; at most one per body.
    void appendSource(std::unique_ptr<BodySource> source);

    std::span<const Part> parts() const noexcept { return parts_; }
    std::string_view bytes(const Part& p) const noexcept {
        return std::string_view(inline_).substr(p.offset, p.length);
    }
    BodySource* source() const noexcept { return source_.get(); }
    bool empty() const noexcept { return parts_.empty(); }
    // Length of the Bytes and FileRange parts (Source parts count 0).
    std::uint64_t knownLength() const noexcept;

    // Drops the parts and closes the file; storage is kept for reuse.
    void clear() noexcept;

private:
    std::unique_ptr<BodySource> source_; // destroyed before the file it reads
    FileHandle file_;
    std::vector<Part> parts_;
    std::string inline_;
};

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;

    virtual Fields& header() = 0;
    // Sends the status; later header changes are ignored. Called at most once
    // per response; a body appended without it implies 200.
    virtual void writeHeader(int status) = 0;
    virtual Body& body() = 0;

    // A log line to write once the response is complete (sent or abandoned);
    // empty means none. The storage belongs to the connection and is reused.
    virtual std::string& finishLine() = 0;
};

} // namespace lumbra::http

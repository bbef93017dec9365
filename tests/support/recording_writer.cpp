/*
 * Flattens a recorded body into one string by walking its parts in order, with file and source
 * parts read through a shared 64 KiB buffer.
 */
#include "support/recording_writer.hpp"

#include <vector>

namespace lumbra::test {

std::string RecordingWriter::renderBody() {
    std::string out;
    std::vector<std::byte> buf(1 << 16);
    for (const auto& p : body_.parts()) {
        using Kind = http::Body::Part::Kind;
        if (p.kind == Kind::Bytes) {
            out.append(body_.bytes(p));
        } else if (p.kind == Kind::FileRange) {
            std::uint64_t done = 0;
            while (done < p.length) {
                // Never asks for bytes past the range's end.
                std::size_t want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), p.length - done));
                auto n = body_.file().pread(std::span(buf.data(), want), p.offset + done);
                if (!n || *n == 0) {
                    // A range that comes up short ends the whole rendering, later parts included.
                    return out;
                }
                out.append(reinterpret_cast<const char*>(buf.data()), *n);
                done += *n;
            }
        } else {
            for (;;) {
                auto n = body_.source()->read(body_.file(), buf);
                if (!n || *n == 0) {
                    // Zero is the normal end of a source, so the next part still follows.
                    break;
                }
                out.append(reinterpret_cast<const char*>(buf.data()), *n);
            }
        }
    }
    return out;
}

} // namespace lumbra::test

#include "common/log.hpp"

#include "common/log_queue.hpp"
#include "common/text.hpp"
#include "platform/output.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>

namespace lumbra::log {
namespace {

std::atomic<bool> gTimestamps{false};
std::atomic<int> gFd{-1};
std::mutex gWriteMutex;
// Set once by startWriter and never freed: a writer stuck on a full pipe
// must not be joined when the process exits.
std::atomic<LineQueue*> gQueue{nullptr};
std::atomic<std::uint64_t> gDropped{0};

// Escaped form of one byte: \xHH, lower-case hex.
void appendHexByte(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0f]};
    out.append(esc, sizeof esc);
}

// Runes that some readers take as the end of a line (NEL and the other C1
// controls, LINE SEPARATOR, PARAGRAPH SEPARATOR).
bool breaksLines(char32_t rune) noexcept {
    return (rune >= 0x80 && rune <= 0x9f) || rune == 0x2028 || rune == 0x2029;
}

} // namespace

void setTimestamps(bool on) noexcept {
    gTimestamps.store(on, std::memory_order_relaxed);
}
bool timestamps() noexcept {
    return gTimestamps.load(std::memory_order_relaxed);
}

void setOutputFd(int fd) noexcept {
    gFd.store(fd, std::memory_order_relaxed);
    if (LineQueue* q = gQueue.load(std::memory_order_acquire)) {
        q->flush(std::chrono::seconds(1));
        q->setFd(fd);
    }
}

void line(std::string_view message) noexcept {
    thread_local std::string buf;
    try {
        buf.clear();
        if (timestamps()) {
            buf.append(timePrefix());
        }
        buf.append(message);
        if (buf.empty() || buf.back() != '\n') {
            buf.push_back('\n');
        }
    } catch (...) {
        return; // out of memory: drop the line rather than fail the caller
    }
    if (LineQueue* q = gQueue.load(std::memory_order_acquire)) {
        if (!q->push(buf)) {
            gDropped.fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
    int fd = gFd.load(std::memory_order_relaxed);
    if (fd < 0) {
        fd = platform::kStandardError;
    }
    std::lock_guard<std::mutex> lock(gWriteMutex);
    platform::writeAll(fd, buf.data(), buf.size(), false);
}

void startWriter() noexcept {
    std::lock_guard<std::mutex> lock(gWriteMutex);
    if (gQueue.load(std::memory_order_relaxed) != nullptr) {
        return;
    }
    try {
        gQueue.store(new LineQueue(kQueueBytes, gFd.load(std::memory_order_relaxed)),
                     std::memory_order_release);
    } catch (...) {
        // No memory or no thread: lines keep being written at once.
    }
}

std::uint64_t droppedLines() noexcept {
    return gDropped.load(std::memory_order_relaxed);
}

bool flush(std::chrono::milliseconds limit) noexcept {
    LineQueue* q = gQueue.load(std::memory_order_acquire);
    return q == nullptr || q->flush(limit);
}

void appendEscaped(std::string& out, std::string_view field) {
    std::size_t plain = 0; // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < field.size()) {
        const auto c = static_cast<unsigned char>(field[i]);
        if (c >= 0x20 && c < 0x7f) {
            ++i;
            continue;
        }
        std::size_t width = 1;
        bool escape = true;
        if (c >= 0x80) {
            const text::DecodedRune r = text::decodeRune(field.substr(i));
            width = r.width;
            // An invalid sequence decodes as U+FFFD one byte wide; the valid
            // encoding of U+FFFD is three bytes and passes.
            escape = (r.rune == text::kReplacementChar && r.width == 1) || breaksLines(r.rune);
        }
        if (escape) {
            out.append(field.substr(plain, i - plain));
            for (std::size_t k = i; k < i + width; ++k) {
                appendHexByte(out, static_cast<unsigned char>(field[k]));
            }
            plain = i + width;
        }
        i += width;
    }
    out.append(field.substr(plain));
}

} // namespace lumbra::log

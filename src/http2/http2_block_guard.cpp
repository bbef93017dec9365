/*
 * Follows a client's HTTP/2 bytes frame by frame, and header blocks one HPACK representation at a
 * time, passing them to a sink until a string length over the limit turns up. feed() drives the
 * loop: frameHeader() divides a payload into counted parts, fragment() reads the HPACK bytes,
 * endFrame() closes the frame, and a Feed forwards, holds or drops what each step takes. The
 * position lives in the members, so input may be split at any byte. The mode starts as Scan and
 * changes at most once, to Off (all bytes untouched) or to Cut (chosen frames dropped).
 */
#include "http2/http2_block_guard.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lumbra::http {
namespace {

constexpr std::uint8_t kHeaders = NGHTTP2_HEADERS;
constexpr std::uint8_t kPushPromise = NGHTTP2_PUSH_PROMISE;
constexpr std::uint8_t kContinuation = NGHTTP2_CONTINUATION;
constexpr std::uint8_t kEndHeaders = NGHTTP2_FLAG_END_HEADERS;
constexpr std::uint8_t kPadded = NGHTTP2_FLAG_PADDED;
constexpr std::uint8_t kPriority = NGHTTP2_FLAG_PRIORITY;
// A static-table reference (":method: GET"): fills the rest of a cut frame.
constexpr std::uint8_t kFiller = 0x82;

} // namespace

// The input of one feed() and where its bytes go: runs of forwarded input
// are handed on whole, held bytes are copied, dropped ones skipped.
class Http2BlockGuard::Feed {
public:
    Feed(std::span<const std::uint8_t> in, Sink& sink) noexcept : in_(in), sink_(sink) {}

    const std::uint8_t* at() const noexcept { return in_.data() + pos_; }
    std::size_t avail() const noexcept { return in_.size() - pos_; }
    bool more() const noexcept { return pos_ < in_.size() && !stopped_; }
    Sink& sink() noexcept { return sink_; }

    // Forwarding only extends the current run; the sink sees it at the next flush(), so many small
    // steps over adjacent bytes become one call. The caller keeps n within avail().
    void take(std::size_t n, Disp d, Http2BlockGuard& g) {
        if (d == Disp::Forward) {
            if (!run_) {
                runStart_ = pos_;
                run_ = true;
            }
            pos_ += n;
            return;
        }
        flush();
        if (d == Disp::Hold) {
            // No room left: turnOff() sends the held bytes first, then these n bytes open a new
            // run, which keeps the wire order. Callers must expect the mode to have changed when
            // take() returns.
            if (g.heldLen_ + n > g.held_.size()) {
                g.turnOff(*this);
                runStart_ = pos_;
                run_ = true;
                pos_ += n;
                return;
            }
            std::memcpy(g.held_.data() + g.heldLen_, at(), n);
            g.heldLen_ += n;
        }
        pos_ += n;
    }

    void flush() {
        if (run_ && pos_ > runStart_ && !stopped_) {
            stopped_ = !sink_.forward(in_.subspan(runStart_, pos_ - runStart_));
        }
        run_ = false;
    }

    // Bytes that are not the input's own, after what went before.
    void send(std::span<const std::uint8_t> bytes) {
        flush();
        if (!bytes.empty() && !stopped_) {
            stopped_ = !sink_.forward(bytes);
        }
    }

private:
    std::span<const std::uint8_t> in_;
    Sink& sink_;
    std::size_t pos_ = 0;
    std::size_t runStart_ = 0;
    bool run_ = false;
    bool stopped_ = false;
};

Http2BlockGuard::Disp Http2BlockGuard::disposition() const noexcept {
    if (dropFrame_) {
        return Disp::Drop;
    }
    // While a length is held, the padding and frame header that pass by are held too. Forwarding
    // them would put them ahead of the length, and cut() could no longer discard them.
    return holding_ ? Disp::Hold : Disp::Forward;
}

void Http2BlockGuard::turnOff(Feed& f) {
    // Held bytes are released unchanged, so nghttp2 sees exactly what the client sent and reaches
    // its own verdict.
    mode_ = Mode::Off;
    if (holding_) {
        holding_ = false;
        f.send({held_.data(), heldLen_});
        heldLen_ = 0;
    }
}

void Http2BlockGuard::feed(std::span<const std::uint8_t> in, Sink& sink) {
    Feed f(in, sink);
    while (f.more()) {
        if (mode_ == Mode::Off) {
            f.take(f.avail(), Disp::Forward, *this);
            break;
        }
        if (prefaceLeft_ > 0) {
            const std::size_t n = std::min(prefaceLeft_, f.avail());
            f.take(n, Disp::Forward, *this);
            prefaceLeft_ -= n;
            continue;
        }
        if (!inPayload_) {
            // A cut connection decides on a frame once its header is whole.
            const std::size_t n = std::min(hdr_.size() - hdrHave_, f.avail());
            // Copied before take(), which moves at() past these bytes.
            std::memcpy(hdr_.data() + hdrHave_, f.at(), n);
            f.take(n, mode_ == Mode::Cut ? Disp::Drop : disposition(), *this);
            hdrHave_ += n;
            if (hdrHave_ == hdr_.size()) {
                hdrHave_ = 0;
                frameHeader(f);
                // A frame without payload has to end here; otherwise it would stay open until
                // another byte came in.
                if (mode_ != Mode::Off && preLeft_ == 0 && fragLeft_ == 0 && padLeft_ == 0 &&
                    otherLeft_ == 0) {
                    endFrame(f);
                }
            }
            continue;
        }
        if (preLeft_ > 0) {
            // The pad length is the first payload byte and is read before take() passes it on.
            if (padLenNext_) {
                padLeft_ = *f.at();
                padLenNext_ = false;
            }
            const std::size_t n = std::min(preLeft_, f.avail());
            f.take(n, disposition(), *this);
            preLeft_ -= n;
            if (preLeft_ == 0 && mode_ == Mode::Scan) {
                const std::size_t pre =
                    ((flags_ & kPadded) != 0 ? 1 : 0) + ((flags_ & kPriority) != 0 ? 5 : 0);
                // This also protects the subtraction below. With length 20, both flags set and a
                // pad length of 4, pre is 6 and the fragment gets 10 bytes.
                if (pre + padLeft_ > length_) {
                    turnOff(f); // nghttp2 refuses the frame
                    continue;
                }
                fragLeft_ = length_ - pre - padLeft_;
            }
        } else if (fragLeft_ > 0) {
            fragment(f, std::min(fragLeft_, f.avail()));
        } else if (padLeft_ > 0) {
            const std::size_t n = std::min(padLeft_, f.avail());
            f.take(n, disposition(), *this);
            padLeft_ -= n;
        } else if (otherLeft_ > 0) {
            const std::size_t n = std::min(otherLeft_, f.avail());
            f.take(n, disposition(), *this);
            otherLeft_ -= n;
        }
        // Tested after the step because fragment() may have ended in cut(), which moves the
        // frame's remaining bytes to otherLeft_.
        if (mode_ != Mode::Off && inPayload_ && preLeft_ == 0 && fragLeft_ == 0 && padLeft_ == 0 &&
            otherLeft_ == 0) {
            endFrame(f);
        }
    }
    // The run points into the caller's input, so it must go out before returning.
    f.flush();
}

// Decodes the nine header bytes and sets up the counters feed() works through. For example, 00 00
// 05 01 04 00 00 00 01 is a HEADERS frame of 5 bytes with END_HEADERS on stream 1. The top bit of
// the stream field is reserved and masked off, so ids are never negative.
void Http2BlockGuard::frameHeader(Feed& f) {
    length_ = std::size_t{hdr_[0]} << 16 | std::size_t{hdr_[1]} << 8 | hdr_[2];
    type_ = hdr_[3];
    flags_ = hdr_[4];
    stream_ =
        static_cast<std::int32_t>((std::uint32_t{hdr_[5]} << 24 | std::uint32_t{hdr_[6]} << 16 |
                                   std::uint32_t{hdr_[7]} << 8 | hdr_[8]) &
                                  0x7fffffffu);
    inPayload_ = true;
    preLeft_ = fragLeft_ = padLeft_ = otherLeft_ = 0;
    padLenNext_ = false;
    dropFrame_ = false;
    const bool block = type_ == kHeaders || type_ == kContinuation;

    if (mode_ == Mode::Cut) {
        // After a cut no HPACK is read any more, so the whole payload is one part to forward or
        // drop.
        otherLeft_ = length_;
        bool drop = false;
        if (type_ == kContinuation) {
            drop = true;
            if (inBlock_ && dropBlock_ && stream_ == blockStream_) {
                // The frame header counts as well, so a run of empty CONTINUATION frames still
                // reaches the limit. For the cut block the sum goes on from what was counted while
                // scanning.
                blockWire_ += hdr_.size() + length_;
                if (blockWire_ > maxBlockWire_) {
                    f.flush();
                    f.sink().flood();
                    maxBlockWire_ = SIZE_MAX; // once
                }
            }
        } else {
            inBlock_ = false;
            if (type_ == kHeaders || type_ == kPushPromise) {
                drop = true;
                // The cut stream itself is left out, since oversized() has already reported it.
                // The flush first lets the sink receive the earlier bytes before this call.
                if (type_ == kHeaders && stream_ != 0 && stream_ < cutStream_) {
                    f.flush();
                    f.sink().droppedBlock(stream_);
                }
                inBlock_ = (flags_ & kEndHeaders) == 0;
                dropBlock_ = true;
                blockStream_ = stream_;
                blockWire_ = hdr_.size() + length_;
            } else if (stream_ > cutStream_) {
                drop = true; // a stream the final GOAWAY leaves unprocessed
            }
        }
        dropFrame_ = drop;
        if (!drop) {
            // feed() dropped these nine bytes from the input while the decision was open, so a
            // kept frame gets its header from hdr_, ahead of its payload.
            f.send(hdr_);
        }
        return;
    }

    // Scanning: anything out of the ordinary is left to nghttp2.
    if (length_ > kMaxFrame || type_ == kPushPromise ||
        (type_ == kHeaders && (stream_ == 0 || stream_ % 2 == 0)) ||
        (type_ == kContinuation && (!inBlock_ || stream_ != blockStream_)) ||
        (type_ != kContinuation && inBlock_)) {
        inPayload_ = true;
        otherLeft_ = length_;
        turnOff(f);
        return;
    }
    if (!block) {
        otherLeft_ = length_;
        return;
    }
    if (type_ == kHeaders) {
        inBlock_ = true;
        blockStream_ = stream_;
        blockWire_ = 0;
        // Reset for HEADERS only: a CONTINUATION resumes wherever the last fragment stopped, even
        // in the middle of a string or integer.
        hp_ = Hp::Rep;
        preLeft_ = ((flags_ & kPadded) != 0 ? 1 : 0) + ((flags_ & kPriority) != 0 ? 5 : 0);
        padLenNext_ = (flags_ & kPadded) != 0;
        if (preLeft_ > length_) {
            turnOff(f);
            return;
        }
        // With a prefix present, feed() works out fragLeft_ once the pad length is known.
        if (preLeft_ == 0) {
            fragLeft_ = length_;
        }
    } else {
        fragLeft_ = length_;
    }
    blockWire_ += hdr_.size() + length_;
}

void Http2BlockGuard::endFrame(Feed& f) {
    inPayload_ = false;
    dropFrame_ = false;
    // A block stays open across frames until END_HEADERS, so inBlock_ and the HPACK state survive
    // this return.
    if ((type_ != kHeaders && type_ != kContinuation) || (flags_ & kEndHeaders) == 0) {
        return;
    }
    inBlock_ = false;
    dropBlock_ = false;
    if (mode_ == Mode::Scan && holding_) {
        turnOff(f); // the block ends inside a string length: nghttp2 refuses it
    }
}

// `n` bytes of header-block fragment, read as HPACK representations.
void Http2BlockGuard::fragment(Feed& f, std::size_t n) {
    // Once the mode leaves Scan, the remaining bytes are left to feed(), which forwards them or
    // drops them as otherLeft_.
    while (n > 0 && f.more() && mode_ == Mode::Scan) {
        const std::uint8_t b = *f.at();
        std::size_t used = 1;
        switch (hp_) {
        case Hp::Rep:
            if ((b & 0x80) != 0) { // indexed
                hp_ = (b & 0x7f) == 0x7f ? Hp::Index : Hp::Rep;
            } else if ((b & 0x40) != 0) { // literal, incremental indexing
                // The low six bits are the name's index: 0x44 has index 4, so a value length
                // follows; 0x40 has index 0, so the name comes as a string; 0x7f means the index
                // continues in further bytes.
                const unsigned idx = b & 0x3fu;
                hp_ = idx == 0x3f ? Hp::IndexLit : idx == 0 ? Hp::NameLen : Hp::ValueLen;
            } else if ((b & 0x20) != 0) { // dynamic table size update
                hp_ = (b & 0x1f) == 0x1f ? Hp::Index : Hp::Rep;
            } else { // literal without indexing, or never indexed
                const unsigned idx = b & 0x0fu;
                hp_ = idx == 0x0f ? Hp::IndexLit : idx == 0 ? Hp::NameLen : Hp::ValueLen;
            }
            f.take(1, Disp::Forward, *this);
            break;
        case Hp::Index:
        case Hp::IndexLit:
            // A clear top bit marks the last byte of the integer. The index itself does not matter
            // here, only where it ends.
            if ((b & 0x80) == 0) {
                hp_ = hp_ == Hp::Index ? Hp::Rep : Hp::ValueLen;
            }
            f.take(1, Disp::Forward, *this);
            break;
        case Hp::NameLen:
        case Hp::ValueLen: {
            lenOfName_ = hp_ == Hp::NameLen;
            // The top bit is the Huffman flag. The length counts encoded bytes either way, so it
            // can be ignored.
            const unsigned v = b & 0x7fu;
            if (v < 0x7f) {
                f.take(1, Disp::Forward, *this);
                strLeft_ = v;
                strOfName_ = lenOfName_;
                hp_ = v != 0 ? Hp::Str : lenOfName_ ? Hp::ValueLen : Hp::Rep;
                break;
            }
            // A long length: held back until its value is known.
            holding_ = true;
            heldLen_ = 0;
            // fragLeft_ still includes this first length byte, so cut() knows exactly how many
            // fragment bytes it has to replace in this frame.
            holdFragLeft_ = fragLeft_;
            holdPadLeft_ = padLeft_;
            holdName_ = lenOfName_;
            holdEnds_ = (flags_ & kEndHeaders) != 0;
            int_ = 0x7f;
            shift_ = 0;
            hp_ = Hp::LenInt;
            f.take(1, Disp::Hold, *this);
            break;
        }
        case Hp::LenInt:
            // Seven bits per byte, lowest first, on top of the 127 from the prefix: 82 ff 03 gives
            // 127 + 2 + 127 * 128 + 3 * 16384 = 65537, one over the limit.
            int_ += std::uint64_t{b & 0x7fu} << shift_;
            shift_ += 7;
            f.take(1, Disp::Hold, *this);
            if ((b & 0x80) == 0) {
                // Counted before lengthDone(), because cut() turns what is left of fragLeft_ into
                // bytes to drop; the continue then skips the shared count below.
                --fragLeft_;
                --n;
                lengthDone(f);
                continue;
            }
            if (shift_ > 28 || int_ > 0xffffffffu) {
                --fragLeft_;
                turnOff(f); // nghttp2 refuses the integer
                return;
            }
            break;
        case Hp::Str: {
            // A string may run past this input or frame; strLeft_ carries the remainder over.
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(strLeft_, n));
            f.take(k, Disp::Forward, *this);
            strLeft_ -= k;
            used = k;
            if (strLeft_ == 0) {
                hp_ = strOfName_ ? Hp::ValueLen : Hp::Rep;
            }
            break;
        }
        }
        fragLeft_ -= used;
        n -= used;
    }
}

// A held-back string length is whole.
void Http2BlockGuard::lengthDone(Feed& f) {
    // Holding the last byte may have filled held_ and turned the guard off, and then the bytes are
    // already sent.
    if (mode_ != Mode::Scan) {
        return;
    }
    if (int_ <= kMaxString) {
        holding_ = false;
        // Sends the length together with any padding and frame header held in between, in their
        // original order.
        f.send({held_.data(), heldLen_});
        heldLen_ = 0;
        strLeft_ = int_;
        strOfName_ = lenOfName_;
        hp_ = int_ != 0 ? Hp::Str : lenOfName_ ? Hp::ValueLen : Hp::Rep;
        return;
    }
    if (holdEnds_) {
        // The block ends within this frame, so the string cannot be in it:
        // nghttp2 refuses the block.
        turnOff(f);
        return;
    }
    cut(f);
}

// Ends the block of a string over the limit where its length began: the
// length becomes 0 (and so does the value's, for a name), the rest of that
// frame is filler and its padding, and an empty CONTINUATION ends the block.
void Http2BlockGuard::cut(Feed& f) {
    cutStream_ = blockStream_;
    holding_ = false;
    heldLen_ = 0;
    mode_ = Mode::Cut;
    f.flush();
    f.sink().oversized(cutStream_);

    const std::size_t terminators = holdName_ ? 2 : 1;
    // nghttp2 already has this frame's header, so the replacement must fill its length exactly. If
    // a name length began on the last fragment byte, one zero goes here and the other into the
    // CONTINUATION; with 10 bytes left, two zeros and eight fillers go here and the CONTINUATION
    // is empty.
    const std::size_t inFrame = std::min(terminators, holdFragLeft_);
    const std::size_t rest = terminators - inFrame;
    std::vector<std::uint8_t> out;
    out.reserve(holdFragLeft_ + holdPadLeft_ + hdr_.size() + rest);
    out.insert(out.end(), inFrame, 0x00);
    // Each filler byte is a complete representation that leaves the dynamic table alone, so any
    // number of them fits.
    out.insert(out.end(), holdFragLeft_ - inFrame, kFiller);
    out.insert(out.end(), holdPadLeft_, 0x00);
    const auto id = static_cast<std::uint32_t>(cutStream_);
    const std::uint8_t cont[9] = {0,
                                  0,
                                  static_cast<std::uint8_t>(rest),
                                  kContinuation,
                                  kEndHeaders,
                                  static_cast<std::uint8_t>(id >> 24),
                                  static_cast<std::uint8_t>(id >> 16),
                                  static_cast<std::uint8_t>(id >> 8),
                                  static_cast<std::uint8_t>(id)};
    out.insert(out.end(), std::begin(cont), std::end(cont));
    out.insert(out.end(), rest, 0x00);
    f.send(out);

    // The rest of this frame goes, and the block's further CONTINUATION
    // frames (endFrame ends the block at its END_HEADERS).
    dropFrame_ = true;
    // These counts belong to the frame being read now, which may be later than the one the length
    // began in. fragLeft_ must become 0, since fragment() consumes nothing after a cut and feed()
    // would not advance.
    otherLeft_ = fragLeft_ + padLeft_;
    fragLeft_ = padLeft_ = 0;
    dropBlock_ = true;
}

} // namespace lumbra::http

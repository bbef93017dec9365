#pragma once

// What the client sends, looked at before nghttp2 sees it, for one thing
// its HPACK decoder cannot take: a string (a field's name or value) longer
// than 64 KiB, which it answers by ending the connection with
// GOAWAY(COMPRESSION_ERROR) before any callback. HPACK gives every string's
// length up front, so the guard follows the frames and, in header blocks,
// the representations (indexed, literal with indexed or literal name,
// table size update; string lengths with their Huffman bit), without
// decoding strings or keeping the dynamic table. The bytes of a string
// length are held back until its value is known.
//
// A string over the limit cannot simply be taken out: the block it is in
// may change the dynamic table, so nothing after it could be decoded as the
// client meant. The guard ends that block in a way nghttp2 accepts (the
// string given length 0, the rest of its frame filled with static-table
// references, the block ended with an empty CONTINUATION) and tells the
// sink which stream it was, which answers it with 431 and winds the
// connection down. From then on no header block reaches nghttp2: the rest
// of the cut block is dropped, so are frames of streams opened after it
// (the final GOAWAY tells the client they were never processed) and header
// blocks of older streams (their trailers; the sink resets those streams).
// Everything else (DATA, WINDOW_UPDATE, SETTINGS, PING, RST_STREAM of the
// streams being answered) goes through, so that the answers already under
// way finish.
//
// Anything the guard does not expect (a frame larger than 16 KiB, padding
// longer than its frame, a CONTINUATION out of place, HEADERS on a stream a
// client cannot open, a length integer that overflows) is nghttp2's to
// refuse: from there on bytes go through
// untouched.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lumbra::http {

class Http2BlockGuard {
public:
    // nghttp2's limit on one HPACK string.
    static constexpr std::uint64_t kMaxString = 65536;
    // The largest frame payload the server accepts (SETTINGS_MAX_FRAME_SIZE
    // is left at its default).
    static constexpr std::size_t kMaxFrame = 16384;

    class Sink {
    public:
        // Bytes for nghttp2, in order; false stops the feed (the session
        // failed).
        virtual bool forward(std::span<const std::uint8_t> bytes) = 0;
        // The header block of `stream` had a string over kMaxString; its
        // cut end follows through forward().
        virtual void oversized(std::int32_t stream) = 0;
        // A header block of `stream`, opened before the cut one, was dropped.
        virtual void droppedBlock(std::int32_t stream) = 0;
        // The cut block went on past `maxBlockWire` bytes on the wire.
        virtual void flood() = 0;

    protected:
        ~Sink() = default;
    };

    // `maxBlockWire`: the most a header block may take on the wire (frame
    // headers included) once it has been cut.
    explicit Http2BlockGuard(std::size_t maxBlockWire) noexcept : maxBlockWire_(maxBlockWire) {}

    // The next bytes from the client, the connection preface first.
    void feed(std::span<const std::uint8_t> in, Sink& sink);

    // A block has been cut: the connection is winding down.
    bool tripped() const noexcept { return mode_ == Mode::Cut; }
    // The last bytes fed, held back until a string length is whole.
    std::size_t held() const noexcept { return heldLen_; }

private:
    enum class Mode : std::uint8_t { Scan, Off, Cut };
    // Where the HPACK reading of a block stands.
    enum class Hp : std::uint8_t {
        Rep,      // the first byte of a representation
        Index,    // the rest of an index or table size (a multi-byte integer)
        IndexLit, // the rest of a literal's name index, then its value
        NameLen,  // the first byte of a name length
        ValueLen, // the first byte of a value length
        LenInt,   // the rest of a length (held back)
        Str,      // string bytes
    };
    enum class Disp : std::uint8_t { Forward, Hold, Drop };

    class Feed;

    void frameHeader(Feed& f);
    void endFrame(Feed& f);
    void fragment(Feed& f, std::size_t n);
    void lengthDone(Feed& f);
    void cut(Feed& f);
    void turnOff(Feed& f);
    Disp disposition() const noexcept;

    std::size_t maxBlockWire_;
    Mode mode_ = Mode::Scan;

    std::size_t prefaceLeft_ = 24;
    std::array<std::uint8_t, 9> hdr_{};
    std::size_t hdrHave_ = 0;

    // The frame whose payload is being read.
    bool inPayload_ = false;
    std::uint8_t type_ = 0;
    std::uint8_t flags_ = 0;
    std::int32_t stream_ = 0;
    std::size_t length_ = 0;
    std::size_t preLeft_ = 0; // HEADERS: pad length and priority bytes
    bool padLenNext_ = false;
    std::size_t fragLeft_ = 0;
    std::size_t padLeft_ = 0;
    std::size_t otherLeft_ = 0; // payload that is not a header-block fragment
    bool dropFrame_ = false;

    // The header block in progress.
    bool inBlock_ = false;
    std::int32_t blockStream_ = 0;
    std::size_t blockWire_ = 0;
    bool dropBlock_ = false;

    Hp hp_ = Hp::Rep;
    bool lenOfName_ = false;
    std::uint64_t int_ = 0;
    unsigned shift_ = 0;
    std::uint64_t strLeft_ = 0;
    bool strOfName_ = false;

    // Bytes held back from the first byte of a long string length on: the
    // length (at most 6 bytes), and where it runs over a frame's end that
    // frame's padding and the next frame's header. Room for more than that
    // and a few empty frames; a length split further is left to nghttp2.
    bool holding_ = false;
    std::array<std::uint8_t, 320> held_{};
    std::size_t heldLen_ = 0;
    std::size_t holdFragLeft_ = 0; // of the frame the length began in
    std::size_t holdPadLeft_ = 0;
    bool holdName_ = false;
    bool holdEnds_ = false; // that frame ends the block

    std::int32_t cutStream_ = 0;
};

} // namespace lumbra::http

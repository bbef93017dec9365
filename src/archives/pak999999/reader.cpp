/*
 * Loads a PAK directory in two ways: entry by entry through DirectoryScanner, or as one list from
 * OpenReader, which runs the same scanner to its end. Opening checks the header and sets the
 * record count and first directory offset; next() then takes 64-byte records from a buffer that
 * fill() reloads through SectionReader. A scan has to open first, call next() until it returns
 * false, then consult error() to tell the end from a failure. SectionReader only borrows the
 * descriptor, while the scanner or the ReadCloser owns and closes it.
 */
#include "archives/pak999999/reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lumbra::pak999999 {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kEntrySize = 64;
constexpr std::size_t kNameSize = 56;
// Directory bytes read per system call by the scanner.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;

const char* const kErrEOF = "EOF";
const char* const kErrUnexpectedEOF = "unexpected EOF";
const char* const kErrBadIdent = "pak: bad ident";
const char* const kErrBadDirectoryLength = "pak: bad directory length";
const char* const kErrTooManyFiles = "pak: too many files";
const char* const kErrBadDirectoryOffset = "pak: bad directory offset";
const char* const kErrBadFileLength = "pak: bad file length";
const char* const kErrBadFilePosition = "pak: bad file position";
const char* const kErrInvalidArgument = "invalid argument";

// Each byte is widened before its shift, since a top byte of 0x80 or more would overflow a signed
// int. The bytes 50 41 43 4b give 0x4b434150.
std::uint32_t le32(const unsigned char* p) noexcept {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::string reasonText(int errnum) {
    return platform::errorText(errnum);
}

Error systemError(const char* op, const std::string& name, int errnum) {
    return Error{std::string(op) + " " + name + ": " + reasonText(errnum)};
}

// Closes `fd`, reporting a failure as "close <name>: <reason>".
std::optional<Error> closeFd(platform::NativeFile fd, const std::string& name) {
    if (fd == platform::kNoFile) {
        return Error{kErrInvalidArgument};
    }
    if (const int e = platform::closeFile(fd); e != 0) {
        return systemError("close", name, e);
    }
    return std::nullopt;
}

} // namespace

std::optional<Error> SectionReader::readAt(void* out, std::size_t len, std::uint64_t offset,
                                           std::size_t& got) const {
    got = 0;
    // Starting at or past the end is no error, just zero bytes. The test also keeps the
    // subtraction below from wrapping: with size 100, offset 90 and len 64, 10 bytes are asked
    // for.
    if (offset >= size_) {
        return std::nullopt;
    }
    len = static_cast<std::size_t>(std::min<std::uint64_t>(len, size_ - offset));
    auto* p = static_cast<unsigned char*>(out);
    // The system may return fewer bytes than asked, so reading goes on until the range is full.
    while (got < len) {
        const std::int64_t n = platform::readAt(fd_, p + got, len - got, offset + got);
        if (n < 0) {
            return systemError("read", name_, static_cast<int>(-n));
        }
        if (n == 0) {
            break; // the file shrank after it was opened
        }
        got += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

std::optional<Error> SectionReader::readFull(void* out, std::size_t len,
                                             std::uint64_t offset) const {
    std::size_t got = 0;
    if (auto err = readAt(out, len, offset, got)) {
        return err;
    }
    if (got == len) {
        return std::nullopt;
    }
    return Error{got == 0 ? kErrEOF : kErrUnexpectedEOF};
}

// The members' initial values leave no open file here, so the assignment has nothing to close
// before it takes over the other's.
DirectoryScanner::DirectoryScanner(DirectoryScanner&& o) noexcept {
    *this = std::move(o);
}

DirectoryScanner& DirectoryScanner::operator=(DirectoryScanner&& o) noexcept {
    if (this != &o) {
        if (fd_ != platform::kNoFile) {
            (void)platform::closeFile(fd_);
        }
        // The source is left without a file, so its destructor cannot close the descriptor now
        // held here.
        fd_ = std::exchange(o.fd_, platform::kNoFile);
        name_ = std::move(o.name_);
        section_ = std::move(o.section_);
        header_ = o.header_;
        count_ = o.count_;
        done_ = o.done_;
        nextOffset_ = o.nextOffset_;
        buf_ = std::move(o.buf_);
        bufPos_ = o.bufPos_;
        bufLen_ = o.bufLen_;
        error_ = std::move(o.error_);
    }
    return *this;
}

DirectoryScanner::~DirectoryScanner() {
    if (fd_ != platform::kNoFile) {
        (void)platform::closeFile(fd_);
    }
}

std::optional<Error> DirectoryScanner::open(const std::string& name) {
    if (fd_ != platform::kNoFile) {
        return Error{kErrInvalidArgument};
    }
    name_ = name;
    // c_str() would end at the embedded NUL and open a different, shorter path.
    if (name.find('\0') != std::string::npos) {
        return systemError("open", name, ENOENT);
    }
    // O_NONBLOCK: a FIFO under an archive's name must not hold up the
    // scan waiting for a writer (its reads then fail); regular files
    // ignore the flag.
    platform::NativeFile fd = platform::kNoFile;
    if (const int e = platform::openReadOnly(name.c_str(), true, fd); e != 0) {
        return systemError("open", name, e);
    }
    fd_ = fd;

    // From here on every failure closes the file before it is returned.
    auto fail = [this](Error err) -> std::optional<Error> {
        (void)platform::closeFile(fd_);
        fd_ = platform::kNoFile;
        section_ = {};
        // Keeping the error also makes next() return false after a failed open.
        error_ = err;
        return err;
    };

    platform::FileStatus st;
    if (const int e = platform::statusOf(fd_, st); e != 0) {
        return fail(systemError("stat", name, e));
    }
    section_ = SectionReader(fd_, name, st.size);

    unsigned char raw[kHeaderSize];
    if (auto err = section_.readFull(raw, sizeof raw, 0)) {
        return fail(std::move(*err));
    }
    header_.Ident = le32(raw);
    header_.Dirofs = le32(raw + 4);
    header_.Dirlen = le32(raw + 8);
    if (header_.Ident != kIdent) {
        return fail(Error{kErrBadIdent});
    }
    if ((header_.Dirlen & 0x3f) != 0) {
        return fail(Error{kErrBadDirectoryLength});
    }
    // The largest length accepted is 999999 * 64 = 63999936. That is below kMaxOffset, so the
    // subtraction in the offset check cannot wrap.
    if (header_.Dirlen / kEntrySize > kMaxFiles) {
        return fail(Error{kErrTooManyFiles});
    }
    if (header_.Dirofs > kMaxOffset - header_.Dirlen) {
        return fail(Error{kErrBadDirectoryOffset});
    }
    count_ = header_.Dirlen / static_cast<std::uint32_t>(kEntrySize);
    done_ = 0;
    nextOffset_ = header_.Dirofs;
    bufPos_ = bufLen_ = 0;
    error_.reset();
    return std::nullopt;
}

// Called only when the buffer is used up, so done_ counts exactly the records before nextOffset_.
// A directory of 20000 records takes 1048576 bytes (16384 records) first, then the other 231424.
// The buffer size is a multiple of 64, so a record is never split between two full reads.
bool DirectoryScanner::fill() {
    const std::uint64_t remaining = std::uint64_t{count_ - done_} * kEntrySize;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kBufferSize));
    if (buf_.size() < want) {
        buf_.resize(want);
    }
    std::size_t got = 0;
    if (auto err = section_.readAt(buf_.data(), want, nextOffset_, got)) {
        error_ = std::move(err);
        return false;
    }
    nextOffset_ += got;
    bufPos_ = 0;
    bufLen_ = got;
    return true;
}

bool DirectoryScanner::next(Entry& out) {
    // An error is final: later calls keep returning false and leave it in place.
    if (error_ || fd_ == platform::kNoFile || done_ >= count_) {
        return false;
    }
    if (bufPos_ == bufLen_ && !fill()) {
        return false;
    }
    const std::size_t avail = bufLen_ - bufPos_;
    // If 100 bytes of the directory remain in the file, the first record is delivered and the next
    // call finds 36 bytes, "unexpected EOF". A cut exactly between records gives "EOF".
    if (avail < kEntrySize) {
        // A short buffer only happens at the end of the file.
        error_ = Error{avail == 0 ? kErrEOF : kErrUnexpectedEOF};
        return false;
    }
    const unsigned char* rec = buf_.data() + bufPos_;
    bufPos_ += kEntrySize;
    const std::uint32_t filepos = le32(rec + kNameSize);
    const std::uint32_t filelen = le32(rec + kNameSize + 4);
    // The length is checked first so that the subtraction in the next check cannot wrap. A length
    // of 16 allows positions up to 0x7fffffef.
    if (filelen > kMaxOffset) {
        error_ = Error{kErrBadFileLength};
        return false;
    }
    if (filepos > kMaxOffset - filelen) {
        error_ = Error{kErrBadFilePosition};
        return false;
    }
    const auto* name = reinterpret_cast<const char*>(rec);
    // A name that fills all 56 bytes has no terminator, so the search is bounded by the field.
    // "maps/e1.bsp" followed by a NUL gives length 11, whatever bytes come after.
    const void* nul = std::memchr(name, 0, kNameSize);
    const std::size_t nameLen =
        nul == nullptr ? kNameSize : static_cast<std::size_t>(static_cast<const char*>(nul) - name);
    out.Name = std::string_view(name, nameLen);
    out.Filepos = filepos;
    out.Filelen = filelen;
    ++done_;
    return true;
}

std::optional<Error> DirectoryScanner::close() {
    // Ownership is given up before closing, so the destructor does not close the descriptor again
    // even when this close reports a failure.
    const platform::NativeFile fd = std::exchange(fd_, platform::kNoFile);
    section_ = {};
    return closeFd(fd, name_);
}

platform::NativeFile DirectoryScanner::releaseFd() noexcept {
    return std::exchange(fd_, platform::kNoFile);
}

ReadCloser::~ReadCloser() {
    if (fd_ != platform::kNoFile) {
        (void)platform::closeFile(fd_);
    }
}

std::optional<Error> ReadCloser::Close() {
    const platform::NativeFile fd = std::exchange(fd_, platform::kNoFile);
    // The section holds the same descriptor number, which the system may give to another file once
    // it is closed.
    Reader.section = {};
    return closeFd(fd, name_);
}

OpenResult OpenReader(const std::string& name) {
    OpenResult result;
    DirectoryScanner scanner;
    if (auto err = scanner.open(name)) {
        result.error = std::move(err);
        return result;
    }
    auto rc = std::make_unique<ReadCloser>();
    rc->Reader.File.reserve(scanner.count());
    DirectoryScanner::Entry e;
    while (scanner.next(e)) {
        // The name is copied because the view points into the scanner's buffer, which the next
        // fill overwrites. The back-reference holds because the Reader sits inside the heap
        // object, which stays put when the unique_ptr moves.
        rc->Reader.File.push_back(
            pak999999::File{std::string(e.Name), e.Filepos, e.Filelen, &rc->Reader});
    }
    if (scanner.error()) {
        result.error = scanner.error();
        return result; // the scanner closes the file as it goes out of scope
    }
    rc->Reader.section = scanner.section();
    rc->name_ = name;
    // From here the ReadCloser closes the file, and the scanner's destructor finds nothing to
    // close.
    rc->fd_ = scanner.releaseFd();
    result.reader = std::move(rc);
    return result;
}

} // namespace lumbra::pak999999

// The zip index against archives written by real tools, checked against
// what Python's zipfile reports and against the original files.

#include "archives/zip_index.hpp"
#include "support/deflate.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "unit/archives/helpers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace lumbra::test {
namespace {

// The DOS time in a zip header counts in steps of two seconds, so an index that fell back on it
// where an exact time is stored can never match this value.
constexpr std::uint32_t kFileTime = 1234567891; // odd: DOS times can't hold it

// The shell's own lookup decides, and only exit status 0 counts as found. The name goes into the
// command unquoted, so it must be a plain word.
bool haveTool(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Single quotes switch off all shell expansion but cannot hold a single quote themselves. Each one
// therefore closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Returns the command's standard output. A command that cannot start or that fails is not
// reported, so the caller has to judge by the text, which may be empty or cut short.
std::string runCapture(const std::string& command) {
    std::string out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    ::pclose(p);
    return out;
}

// Prints one line per member as Python's zipfile sees it: hex name, is_dir,
// method, compressed size, size, CRC, DOS time as UTC seconds, data offset
// (from the member's own local header).
const char* const kDumpScript = R"PY(
import calendar, struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z, open(sys.argv[1], 'rb') as f:
    data = f.read()
    out = []
    for i in z.infolist():
        n, m = struct.unpack_from('<HH', data, i.header_offset + 26)
        out.append('%s %d %d %d %d %d %d %d' % (
            i.filename.encode('utf-8').hex(), i.is_dir(), i.compress_type, i.compress_size,
            i.file_size, i.CRC, calendar.timegm(i.date_time + (0, 0, 0)),
            i.header_offset + 30 + n + m))
    print('\n'.join(out))
)PY";

// Writes members with ZipInfo.from_file (DOS time only); argv: out, method,
// force_zip64, then the names relative to the current directory.
const char* const kWriteScript = R"PY(
import os, sys, zipfile
out, method, force = sys.argv[1], int(sys.argv[2]), sys.argv[3] == '1'
with zipfile.ZipFile(out, 'w') as z:
    for root, dirs, files in os.walk('.'):
        dirs.sort()
        for name in sorted(dirs) + sorted(files):
            path = os.path.join(root, name)[2:]
            if os.path.isdir(path):
                z.write(path, path)
                continue
            info = zipfile.ZipInfo.from_file(path, path)
            info.compress_type = method
            with open(path, 'rb') as src, z.open(info, 'w', force_zip64=force) as dst:
                dst.write(src.read())
)PY";

// One line of the dump script's output. The extraction in pythonView must read the fields in the
// order in which the script prints them.
struct Expected {
    std::string name;
    bool directory = false;
    unsigned method = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::int64_t dosSeconds = 0;
    std::int64_t dataOffset = 0;
};

// Turns each pair of hex digits into one byte, so "612f" gives "a/". A single digit left at the
// end is ignored.
std::string unhex(const std::string& h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::vector<Expected> pythonView(const TempDir& work, const std::string& archive) {
    const std::string script = work.write("dump.py", kDumpScript);
    std::istringstream lines(
        runCapture("python3 " + shellQuote(script) + " " + shellQuote(archive)));
    std::vector<Expected> out;
    std::string hexName;
    Expected e;
    // Names travel as hex because >> stops at white space, which "Mixed Case/ReadMe.TXT" contains.
    // The first line that does not parse ends the loop without an error; the file count in
    // checkAgainstPython shows if members went missing that way.
    while (lines >> hexName >> e.directory >> e.method >> e.compressedSize >> e.size >> e.crc >>
           e.dosSeconds >> e.dataOffset) {
        e.name = unhex(hexName);
        out.push_back(e);
    }
    return out;
}

// Folds A to Z only and leaves bytes above 0x7f alone, so UTF-8 names stay intact. The index is
// looked up by such keys: "Dir/Sub/Data.bin" is found as "dir/sub/data.bin".
std::string lowerAscii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return s;
}

// Compares the index of `archive` with Python's view and the original files
// under `src`. `exactTime`: the tool stores the file's own time in an extra
// field; otherwise the DOS time Python reports is expected.
template <typename Original>
void checkAgainstPython(const TempDir& work, const std::string& archive, Original original,
                        bool exactTime, std::size_t expectedFiles) {
    // A failed ASSERT leaves only this function, not the test that called it, so the remaining
    // archives are still checked.
    const auto expected = pythonView(work, archive);
    ASSERT_FALSE(expected.empty()) << "python3 could not read " << archive;
    // The capture has to exist before the scan, since the test also requires that a good archive
    // is indexed without a single log message.
    LogCapture capture;
    auto sp = scanzip(archive);
    ASSERT_TRUE(sp) << sp.error().message;
    EXPECT_EQ(capture.text(), "");
    const std::string bytes = readFile(archive);
    std::size_t files = 0;
    for (const auto& x : expected) {
        SCOPED_TRACE(x.name);
        std::string key = lowerAscii(x.name);
        if (x.directory) {
            key.pop_back(); // the trailing "/"
            // Python lists directories as members, but the index must not have them, so a lookup
            // without the slash has to fail too.
            EXPECT_FALSE(sp->files->find(key));
            continue;
        }
        ++files;
        const std::optional<PakFileEntry> e = sp->files->find(key);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->method, x.method);
        EXPECT_EQ(e->size, x.compressedSize);
        EXPECT_EQ(e->filelen, x.size);
        EXPECT_EQ(e->filecrc, x.crc);
        EXPECT_EQ(e->offset, x.dataOffset);
        EXPECT_EQ(e->mtime, exactTime ? kFileTime : static_cast<std::uint32_t>(x.dosSeconds));
        const std::string want = original(x.name);
        // The offset is applied to the whole file as it lies on disk. Behind a stub this succeeds
        // only if the index has added the stub's length.
        const std::string stored = bytes.substr(static_cast<std::size_t>(e->offset), e->size);
        EXPECT_EQ(e->method == 0 ? stored : inflateRaw(stored), want);
        // The checksum is computed from the original content, so it does not depend on the CRC
        // that both readers took from the archive.
        EXPECT_EQ(crc32Of(want), e->filecrc);
    }
    EXPECT_EQ(files, expectedFiles);
    // Every file was found above; equal counts now rule out extra entries, such as directories
    // under some other key.
    EXPECT_EQ(sp->files->size(), files);
}

// Sets access and modification time alike, to the whole second.
void setTime(const std::filesystem::path& p) {
    const struct timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

class ZipTools : public ::testing::Test {
protected:
    void SetUp() override {
        src_ = work_.str() + "/src";
        std::string text;
        for (int i = 0; i < 60; ++i) {
            text += "line " + std::to_string(i % 7) + ": the same words over and over again\n";
        }
        // The generator has a fixed seed, so each run gets the same bytes. The top byte is used
        // because the low bits of such a generator repeat after short periods. The result hardly
        // compresses, unlike the repeated lines in a.txt.
        std::string noise(3000, '\0');
        std::uint32_t x = 12345;
        for (char& c : noise) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        work_.write("src/a.txt", text);
        work_.write("src/Dir/Sub/Data.bin", noise);
        work_.write("src/empty.txt", "");
        work_.write("src/Mixed Case/ReadMe.TXT", "read me\n");
        std::filesystem::create_directories(src_ + "/emptydir");
        // Times are set after everything is created, because a new entry changes the modification
        // time of its directory. The iterator does not yield the root, which gets its time
        // separately.
        for (const auto& p : std::filesystem::recursive_directory_iterator(src_)) {
            setTime(p.path());
        }
        setTime(src_);
    }

    // Runs `command` inside the source tree with UTC as the local zone.
    bool run(const std::string& command) const {
        // DOS times are local times, and the dump script reads them as UTC, so the tool has to run
        // with TZ=UTC. In a chain joined by && the setting reaches the first command, which is the
        // one that writes the members.
        return std::system(("cd " + shellQuote(src_) + " && TZ=UTC " + command + " >/dev/null 2>&1")
                               .c_str()) == 0;
    }

    TempDir work_;
    std::string src_;
};

// Must follow SetUp: a.txt, Data.bin, empty.txt and ReadMe.TXT count, the directories do not.
constexpr std::size_t kFiles = 4; // regular files in the source tree

TEST_F(ZipTools, ArchivesWrittenByRealToolsIndexAsPythonReadsThem) {
    const std::string writer = work_.write("write.py", kWriteScript);
    // Already quoted for the shell and inserted as it stands. It has to name everything at the top
    // of the source tree, or the file count falls short.
    const std::string names = "a.txt Dir empty.txt 'Mixed Case' emptydir";
    struct Case {
        const char* what;
        const char* tool;
        std::string command; // "OUT" is replaced by the archive path
        bool exactTime;
    };
    const Case kCases[] = {
        {"zip, deflated, extended timestamps", "zip", "zip -q -r OUT .", true},
        {"zip, stored", "zip", "zip -q -r -0 OUT .", true},
        {"zip, no extra fields", "zip", "zip -q -r -X OUT .", false},
        {"python, deflated", "python3", "python3 " + shellQuote(writer) + " OUT 8 0", false},
        {"python, stored, zip64 local headers", "python3",
         "python3 " + shellQuote(writer) + " OUT 0 1", false},
        {"bsdtar, deflated, data descriptors", "bsdtar", "bsdtar --format zip -cf OUT " + names,
         true},
        {"bsdtar, stored", "bsdtar",
         "bsdtar --format zip --options zip:compression=store -cf OUT " + names, true},
        {"7z, deflated, ntfs times", "7z", "7z a -tzip -bd OUT " + names, true},
        {"7z, stored", "7z", "7z a -tzip -mx=0 -bd OUT " + names, true},
        {"zip behind a stub", "zip", "zip -q -r T.zip . && cat STUB T.zip > OUT && rm T.zip", true},
        {"zip behind a stub, offsets adjusted", "zip",
         "zip -q -r T.zip . && cat STUB T.zip > OUT && rm T.zip && zip -q -A OUT", true},
    };
    // These 38 bytes go in front of the archive. Without zip -A the recorded offsets still count
    // from the start of T.zip, so a header recorded at 0 really lies at byte 38; with it they
    // count from the start of the file.
    const std::string stub = work_.write("stub", "#!/bin/sh\necho self-extracting\nexit 0\n");
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // GTEST_SKIP would end the whole test here, so a missing tool only passes over its own
        // rows.
        if (!haveTool(c.tool)) {
            std::printf("skipped, %s is not installed: %s\n", c.tool, c.what);
            continue;
        }
        // Archives are placed beside the source tree, not in it; otherwise a later "zip -r ."
        // would pack the earlier ones as members.
        const std::string out = work_.str() + "/case" + std::to_string(n++) + ".pkz";
        std::string command = c.command;
        // OUT may occur more than once, as in the row that runs zip -A. The search restarts from
        // the beginning each time, so the loop relies on the archive path not containing OUT
        // itself.
        for (std::size_t at; (at = command.find("OUT")) != std::string::npos;) {
            command.replace(at, 3, shellQuote(out));
        }
        for (std::size_t at; (at = command.find("STUB")) != std::string::npos;) {
            command.replace(at, 4, shellQuote(stub));
        }
        ASSERT_TRUE(run(command)) << command;
        checkAgainstPython(
            work_, out, [this](const std::string& name) { return readFile(src_ + "/" + name); },
            c.exactTime, kFiles);
    }
}

// More than 65535 members: the end record's count overflows and the zip64
// end record and locator carry the real values; also behind a stub, where
// the locator's offset is not shifted.
TEST_F(ZipTools, Zip64EndRecordsFromPython) {
    if (!haveTool("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    const std::string script = work_.write("many.py", R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for i in range(65600):
        z.writestr(zipfile.ZipInfo('m/%05d.txt' % i, (2001, 2, 3, 4, 5, 6)), b'member %d\n' % i)
)PY");
    // Member m/NNNNN.txt holds "member N\n".
    auto original = [](const std::string& name) {
        // Skips "m/" and takes the five digits; stoi drops the leading zeros, so "m/00042.txt"
        // gives "member 42\n".
        return "member " + std::to_string(std::stoi(name.substr(2, 5))) + "\n";
    };
    const std::string archive = work_.str() + "/many.pkz";
    ASSERT_EQ(std::system(("python3 " + shellQuote(script) + " " + shellQuote(archive)).c_str()),
              0);
    {
        SCOPED_TRACE("plain");
        checkAgainstPython(work_, archive, original, false, 65600);
    }
    const std::string prefixed = work_.str() + "/prefixed.pkz";
    // The prefix is 11 bytes long and no recorded offset is adjusted for it. The expected data
    // offsets therefore all grow by 11 while names, sizes and contents stay the same.
    ASSERT_EQ(std::system(("printf 'stub bytes\\n' | cat - " + shellQuote(archive) + " > " +
                           shellQuote(prefixed))
                              .c_str()),
              0);
    {
        SCOPED_TRACE("behind a stub");
        checkAgainstPython(work_, prefixed, original, false, 65600);
    }
}

} // namespace
} // namespace lumbra::test

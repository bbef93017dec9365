#pragma once

// Sends the process-wide log into a temporary file while alive, so a test
// can read back exactly the lines it produced.

#include <cstdio>
#include <string>

namespace lumbra::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string text() const;

private:
    std::FILE* file_;
};

} // namespace lumbra::test

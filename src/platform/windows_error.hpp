#pragma once

// Windows' error codes as the errno values the rest of the server speaks
// (for the files and sockets of the platform's Windows files only).

namespace lumbra::platform {

// The errno value for a GetLastError() code.
int errnoOfWindowsError(unsigned long code) noexcept;

// The errno value for a WSAGetLastError() code (sockets).
int errnoOfSocketError(int code) noexcept;

} // namespace lumbra::platform

#pragma once

// What `--version` prints: the program's version (with the git commit it
// was built from, when known) and the versions of the libraries it uses.

#include <string>

namespace lumbra {

// "0.1.0 (commit 1a2b3c4d5e6f)", or "0.1.0" when built outside git.
std::string programVersion();

// "lumbra 0.1.0 (commit ...)\nOpenSSL ...\nnghttp2 ...\n..." one line each.
std::string versionText();

} // namespace lumbra

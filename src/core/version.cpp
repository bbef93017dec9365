#include "core/version.hpp"

#include "core/build_info.hpp"
#include "delivery/library_version.hpp"
#include "server/library_versions.hpp"

namespace lumbra {

std::string programVersion() {
    std::string v(build_info::kVersion);
    if (!build_info::kCommit.empty()) {
        v += " (commit ";
        v += build_info::kCommit;
        v += ")";
    }
    return v;
}

std::string versionText() {
    // RE2 and yaml-cpp report no version at run time: theirs are the ones
    // the program was built against.
    std::string t = "lumbra " + programVersion() + "\n";
    t += http::openSslVersion() + "\n";
    t += "nghttp2 " + http::nghttp2Version() + "\n";
    t += "RE2 " + std::string(build_info::kRe2Version) + " (build)\n";
    t += "yaml-cpp " + std::string(build_info::kYamlCppVersion) + " (build)\n";
    t += "zlib " + zlibRuntimeVersion() + "\n";
    return t;
}

} // namespace lumbra

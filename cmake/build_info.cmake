# Writes build_info.hpp: the program's version, the git commit of the source
# tree when it is a git checkout, and the versions of the libraries that
# report none at run time. Run at every build (cmake -P); the file is
# rewritten only when its text changes, so nothing recompiles otherwise.
#   -DSOURCE_DIR= -DOUTPUT= -DVERSION= -DRE2_VERSION= -DYAML_CPP_VERSION=

set(commit "")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
        OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE git_status ERROR_QUIET)
    if(NOT git_status EQUAL 0)
        set(commit "")
    endif()
endif()

file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "#pragma once

// Generated at build time by cmake/build_info.cmake.

#include <string_view>

namespace lumbra::build_info {

inline constexpr std::string_view kVersion = \"${VERSION}\";
inline constexpr std::string_view kCommit = \"${commit}\";
inline constexpr std::string_view kRe2Version = \"${RE2_VERSION}\";
inline constexpr std::string_view kYamlCppVersion = \"${YAML_CPP_VERSION}\";

} // namespace lumbra::build_info
")

# Cross-compiling for 64-bit Windows with Debian's mingw-w64, posix-thread
# variant (the win32 variant has no std::thread). Everything is linked
# statically: the .exe needs only Windows' own DLLs.
#
#   cmake -S . -B build-windows -G Ninja \
#       -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The libraries come from LUMBRA_WINDOWS_DEPS (default build-windows/deps,
# as scripts/windows-deps.sh builds it) and the mingw-w64 sysroot (zlib).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(lumbra_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${lumbra_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${lumbra_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${lumbra_mingw}-windres)
set(CMAKE_AR ${lumbra_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${lumbra_mingw}-ranlib CACHE FILEPATH "")

if(NOT LUMBRA_WINDOWS_DEPS)
    if(DEFINED ENV{LUMBRA_WINDOWS_DEPS})
        set(LUMBRA_WINDOWS_DEPS "$ENV{LUMBRA_WINDOWS_DEPS}")
    else()
        get_filename_component(LUMBRA_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps"
            ABSOLUTE)
    endif()
endif()
set(LUMBRA_WINDOWS_DEPS "${LUMBRA_WINDOWS_DEPS}" CACHE PATH
    "Prefix of the libraries cross-built for Windows (scripts/windows-deps.sh)")
# try_compile projects read this file again: hand them the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMBRA_WINDOWS_DEPS)

# Headers, libraries and package files only from the Windows prefixes;
# programs (pkg-config, perl, ...) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${LUMBRA_WINDOWS_DEPS}" /usr/${lumbra_mingw})
set(CMAKE_PREFIX_PATH "${LUMBRA_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must not fall back to the build machine's own .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${LUMBRA_WINDOWS_DEPS}/lib/pkgconfig:/usr/${lumbra_mingw}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Static archives only, for the libraries and the compiler's runtime
# (libstdc++, libgcc, winpthread). The prefix holds no import libraries;
# zlib's sysroot has one beside libz.a, hence ZLIB_USE_STATIC_LIBS.
set(OPENSSL_ROOT_DIR "${LUMBRA_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Boost is headers only: the build machine's headers, reached through a link
# in the prefix so that its other headers (OpenSSL's, say) stay out of sight.
set(Boost_INCLUDE_DIR "${LUMBRA_WINDOWS_DEPS}/include" CACHE PATH "")
set(Boost_NO_BOOST_CMAKE ON)

# Test programs (ctest, gtest_discover_tests) run under Wine, in the
# project's prefix, through scripts/wine-run.sh.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")

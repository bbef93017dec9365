#!/usr/bin/env bash
# Cross-builds the libraries lumbra links for Windows (OpenSSL, nghttp2, RE2,
# yaml-cpp) as static archives, from Debian's own source packages of the
# versions the Linux build uses, into one prefix:
#
#   build-windows/deps/{include,lib,lib/pkgconfig,lib/cmake}
#
# zlib comes built for mingw from Debian (libz-mingw-w64-dev); Boost is
# headers only, the build machine's, linked in as include/boost.
# cmake/mingw-w64-x86_64.cmake finds all of them there.
#
# Each library is built once per version, toolchain and recipe into a store
# that every clone on the machine shares, ~/.cache/lumbra-windows-deps/<key>,
# and copied from there; a run with nothing to do takes a second. Builds that
# no clone has used for 90 days are removed from the store.
# LUMBRA_WINDOWS_DEPS_CACHE=DIR moves the store; =off keeps it inside the
# build folder (build-windows/deps-store).
#
# Sources: `apt-get source` against the Debian archive the machine installs
# from, through an apt folder of this script's own (its own sources.list with
# deb-src entries, lists and cache): the machine's apt configuration is read,
# never changed. apt checks the Release file's signature with Debian's
# archive keyring and the source files against its hashes; dpkg-source
# checks them against the .dsc.
#
# Environment: JOBS (default nproc), LUMBRA_WINDOWS_BUILD (default
# build-windows), LUMBRA_WINDOWS_DEPS_CACHE, LUMBRA_KEEP_DEPS_SRC=1 keeps
# the unpacked sources and build trees in build-windows/deps-src.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${LUMBRA_WINDOWS_BUILD:-$root/build-windows}
prefix=$out/deps
work=$out/deps-src
jobs=${JOBS:-$(nproc)}
toolchain_file=$root/cmake/mingw-w64-x86_64.cmake
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
mingw=x86_64-w64-mingw32

case "${LUMBRA_WINDOWS_DEPS_CACHE-}" in
    off) store=$out/deps-store ;;
    "") store=${XDG_CACHE_HOME:-$HOME/.cache}/lumbra-windows-deps ;;
    *) store=$LUMBRA_WINDOWS_DEPS_CACHE ;;
esac

log() { echo "windows-deps: $*" >&2; }
die() {
    log "$*"
    exit 1
}

# --- recipes ---------------------------------------------------------------
# build_LIB STAGE builds $work/LIB/src and installs it into the folder STAGE.

cmake_build() {
    local lib=$1 stage=$2
    shift 2
    cmake -S "$work/$lib/src" -B "$work/$lib/build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" -DLUMBRA_WINDOWS_DEPS="$stage" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib \
        -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
        -DCMAKE_C_FLAGS="-ffile-prefix-map=$work/$lib/src=$lib" \
        -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$work/$lib/src=$lib" "$@"
    cmake --build "$work/$lib/build" -j "$jobs"
    cmake --install "$work/$lib/build"
}

build_openssl() {
    # OPENSSLDIR, ENGINESDIR and MODULESDIR are compiled in. Under the prefix
    # they would name a folder of the build machine, which on Windows is one
    # any user may create (and put an openssl.cnf in): they point below
    # Program Files instead, as in OpenSSL's own Windows builds. They are set
    # on make's command line, since Configure takes "C:/..." for a relative
    # path and puts the prefix before it. Only the libraries are built (3.0
    # has no no-docs option; build_libs and install_dev leave the
    # documentation out anyway).
    local win_dir="C:/Program Files/Common Files/SSL"
    local dirs=(OPENSSLDIR="$win_dir" ENGINESDIR="$win_dir/engines-3"
        MODULESDIR="$win_dir/ossl-modules")
    (cd "$work/openssl/src" &&
        ./Configure mingw64 no-shared no-tests --prefix="$1" --libdir=lib \
            CC=$mingw-gcc-posix CXX=$mingw-g++-posix AR=$mingw-ar RANLIB=$mingw-ranlib \
            RC=$mingw-windres "-ffile-prefix-map=$work/openssl/src=openssl" &&
        make -j "$jobs" build_libs "${dirs[@]}" &&
        make install_dev "${dirs[@]}")
}

build_nghttp2() {
    # mingw has both clock_gettime (winpthreads) and GetTickCount64; with
    # both, 1.52 leaves time_now_sec undefined. GetTickCount64 is Windows' own.
    cmake_build nghttp2 "$1" -DHAVE_CLOCK_GETTIME=OFF -DENABLE_LIB_ONLY=ON \
        -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DENABLE_APP=OFF \
        -DENABLE_HPACK_TOOLS=OFF -DENABLE_EXAMPLES=OFF
    # Without NGHTTP2_STATICLIB its header declares every function
    # __declspec(dllimport), which a static link cannot resolve.
    sed -i 's|^Cflags:\(.*\)$|Cflags:\1 -DNGHTTP2_STATICLIB|' "$1/lib/pkgconfig/libnghttp2.pc"
}

build_re2() {
    # Debian's source leaves out RE2's generated tables: made here as Debian's
    # build makes them, from the unicode-data package's files.
    make -C "$work/re2/src" REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_casefold.cc \
        re2/unicode_groups.cc
    cmake_build re2 "$1" -DRE2_BUILD_TESTING=OFF
    # Its CMake build installs no re2.pc; Debian's (Makefile) build installs
    # this template, filled in the same way.
    mkdir -p "$1/lib/pkgconfig"
    sed -e "s#@includedir@#\${pcfiledir}/../../include#" -e "s#@libdir@#\${pcfiledir}/..#" \
        "$work/re2/src/re2.pc" >"$1/lib/pkgconfig/re2.pc"
}

build_yaml-cpp() {
    cmake_build yaml-cpp "$1" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
        -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_INSTALL=ON
}

# relocate STAGE: the installed package files name the stage folder; make
# them name their own location instead, so that the tree works wherever it
# is copied. Drops what the prefix does not need.
relocate() {
    local stage=$1 f
    find "$stage" -name '*.pc' -print0 | while IFS= read -r -d '' f; do
        sed -i -e "s|^prefix=.*|prefix=\${pcfiledir}/../..|" -e "s|$stage|\${prefix}|g" "$f"
    done
    if grep -rlF "$stage" "$stage" --include='*.cmake' >/dev/null; then
        die "$(grep -rlF "$stage" "$stage" --include='*.cmake' | head -3): names the build folder"
    fi
    rm -rf "${stage:?}/share" "${stage:?}/bin"
}

# make_key LIB VERSION: the store's name for a build of LIB at VERSION. It
# names the compiler and the mingw runtime too, and ends in a hash of the
# recipe (the functions above that build LIB, and the toolchain file for
# the CMake builds): a changed recipe builds that library again.
make_key() {
    local recipe
    recipe=$({
        declare -f "build_$1" relocate
        if declare -f "build_$1" | grep -q cmake_build; then
            declare -f cmake_build
            cat "$toolchain_file"
        fi
    } | sha256sum | cut -c1-10)
    echo "${src_package[$1]}-$2_mingw-gcc-$toolchain-crt-$crt-$recipe" | tr ':/' '__'
}

# resolved_file LIB: keeps the version built for the one installed, when
# the archive no longer had that (see candidates).
resolved_file() {
    echo "$store/resolved/$(echo "${src_package[$1]}_${wanted_version[$1]}" | tr ':/' '__')"
}

# --- fetching sources ------------------------------------------------------
apt_dir=$work/apt
apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State=$apt_dir/state"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    # Verification stays on, whatever the machine's configuration says.
    -o Acquire::AllowInsecureRepositories=false
    -o Acquire::AllowDowngradeToInsecureRepositories=false
    -o APT::Get::AllowUnauthenticated=false
    -o Acquire::Languages=none
)
apt_ready=0
apt_prepare() {
    [ $apt_ready = 1 ] && return
    [ -f "$keyring" ] || die "$keyring is missing (package debian-archive-keyring)"
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/state" "$apt_dir/lists/partial" \
        "$apt_dir/cache/archives/partial"
    # The Debian suites the machine installs from, as source entries.
    local codename
    # shellcheck disable=SC1091
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    # shellcheck disable=SC2016 # apt's own $(FIELD) syntax
    apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' |
        awk -v c="$codename" '$2 == c || index($2, c "-") == 1' | sort -u |
        while read -r uri suite; do
            echo "deb-src [signed-by=$keyring] $uri $suite main"
        done >"$apt_dir/sources.list.new"
    [ -s "$apt_dir/sources.list.new" ] ||
        die "no Debian '$codename' archive in the machine's apt sources"
    mv "$apt_dir/sources.list.new" "$apt_dir/sources.list"
    log "apt-get update (private lists in $apt_dir)"
    apt-get "${apt_opts[@]}" -q update >"$apt_dir/update.log" 2>&1 ||
        die "apt-get update failed: $(tail -5 "$apt_dir/update.log")"
    if grep -E '^(W|E):' "$apt_dir/update.log" | grep -v 'unsandboxed'; then
        die "apt-get update reported the problems above"
    fi
    apt_ready=1
}

# candidates LIB: the versions to try, best first. Debian's archive keeps
# only the newest version of a source package per suite, so a machine
# installed before an update has a version the archive no longer serves;
# then the served versions of the same upstream series (3.0.x for OpenSSL)
# follow, newest first: what the Linux build gets once the machine is
# upgraded. (A mirror may also lack one suite's pool: the next is tried.)
candidates() {
    local src=${src_package[$1]} want=${wanted_version[$1]} series
    series=$(echo "$want" | sed -E 's/^([0-9]+:)?([^.+~-]+([.][^.+~-]+)?).*/\2/')
    apt-cache "${apt_opts[@]}" showsrc --only-source "$src" 2>/dev/null |
        awk '/^Version:/ {print $2}' | sort -u | {
        mapfile -t served
        for v in "${served[@]}"; do [ "$v" = "$want" ] && echo "$v"; done
        for v in "${served[@]}"; do
            case "${v#*:}" in "$series"*) [ "$v" != "$want" ] && echo "$v" ;; esac
        done | sort -r -V
    }
}

# fetch LIB VERSION: unpacks the verified source package into $work/LIB/src.
fetch() {
    local lib=$1 version=$2 dir=$work/$1
    rm -rf "$dir"
    mkdir -p "$dir/download"
    log "fetching ${src_package[$lib]} $version"
    if ! (cd "$dir/download" && apt-get "${apt_opts[@]}" -q source --download-only \
        "${src_package[$lib]}=$version") >"$dir/fetch.log" 2>&1; then
        log "apt-get source ${src_package[$lib]}=$version failed:$(echo; grep -E '^E:' "$dir/fetch.log" | head -3)"
        return 1
    fi
    du -cb "$dir"/download/* |
        awk -v l="$lib" '/total$/ {printf "windows-deps: %s: %.1f MB of sources\n", l, $1 / 1e6}' >&2
    # dpkg-source checks the files against the hashes in the .dsc (which apt
    # checked against the signed index), unpacks and applies Debian's patches.
    dpkg-source -x "$dir"/download/*.dsc "$dir/src" >"$dir/unpack.log" 2>&1 ||
        die "dpkg-source failed: $(tail -5 "$dir/unpack.log")"
}

# build LIB: fetches and builds LIB into the store, unless it is there.
build() {
    local lib=$1 stage start end v fetched=""
    start=$(date +%s.%N)
    apt_prepare
    for v in $(candidates "$lib"); do
        src_version[$lib]=$v
        key[$lib]=$(make_key "$lib" "$v")
        [ -f "$store/${key[$lib]}/.key" ] && break
        fetch "$lib" "$v" && fetched=1 && break
    done
    if [ "${src_version[$lib]}" != "${wanted_version[$lib]}" ]; then
        log "${src_package[$lib]} ${wanted_version[$lib]} is not in the archive: using ${src_version[$lib]}"
    fi
    if [ -f "$store/${key[$lib]}/.key" ]; then
        echo "${src_version[$lib]}" >"$(resolved_file "$lib")"
        log "$lib ${src_version[$lib]}: from $store"
        return
    fi
    [ -n "$fetched" ] ||
        die "no source of ${src_package[$lib]} ${wanted_version[$lib]} or its series could be fetched"
    stage=$store/.stage-${key[$lib]}-$$
    rm -rf "$stage"
    log "building $lib ${src_version[$lib]} (-j$jobs)"
    "build_$lib" "$stage" >"$work/$lib/build.log" 2>&1 ||
        die "building $lib failed; the end of $work/$lib/build.log:$(echo; tail -20 "$work/$lib/build.log")"
    relocate "$stage"
    echo "${key[$lib]}" >"$stage/.key"
    rm -rf "${store:?}/${key[$lib]}"
    mv "$stage" "$store/${key[$lib]}"
    echo "${src_version[$lib]}" >"$(resolved_file "$lib")"
    end=$(date +%s.%N)
    log "$lib built in $(awk -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", e - s}') s"
    [ "${LUMBRA_KEEP_DEPS_SRC:-0}" = 1 ] || rm -rf "${work:?}/$lib"
}

# --- main ------------------------------------------------------------------
bash "$root/scripts/install-deps.sh" windows

# What each library is built from: the source package of the Linux build's
# -dev package, at the same version (or see candidates).
libs=(openssl nghttp2 re2 yaml-cpp)
declare -A dev_package=([openssl]=libssl-dev [nghttp2]=libnghttp2-dev [re2]=libre2-dev
    [yaml-cpp]=libyaml-cpp-dev)
declare -A src_package wanted_version src_version key
toolchain=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
crt=$(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)
for lib in "${libs[@]}"; do
    read -r "src_package[$lib]" "wanted_version[$lib]" < <(dpkg-query -W \
        -f='${source:Package} ${source:Version}\n' "${dev_package[$lib]}")
done

mkdir -p "$store/resolved" "$work"
# One builder at a time per store: a second clone waits, then copies.
exec 9>"$store/.lock"
flock 9

# The version each library is built at: the Linux build's, or the one an
# earlier run chose for it.
for lib in "${libs[@]}"; do
    src_version[$lib]=${wanted_version[$lib]}
    if [ -f "$(resolved_file "$lib")" ]; then
        src_version[$lib]=$(cat "$(resolved_file "$lib")")
    fi
    key[$lib]=$(make_key "$lib" "${src_version[$lib]}")
done

stamp_ok() { [ -f "$prefix/stamps/$1" ] && [ "$(cat "$prefix/stamps/$1")" = "${key[$1]}" ]; }
all_ok=1
for lib in "${libs[@]}"; do stamp_ok "$lib" || all_ok=0; done
if [ $all_ok = 1 ] && [ -e "$prefix/include/boost/version.hpp" ]; then
    log "up to date in $prefix"
    exit 0
fi

for lib in "${libs[@]}"; do
    if [ -f "$store/${key[$lib]}/.key" ]; then
        log "$lib ${src_version[$lib]}: from $store"
    else
        build "$lib"
    fi
done

# The prefix: every library copied from the store, then Boost's headers.
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/stamps"
for lib in "${libs[@]}"; do
    cp -a "$store/${key[$lib]}/." "$prefix/"
    rm -f "$prefix/.key"
    touch "$store/${key[$lib]}/.key"
    echo "${key[$lib]}" >"$prefix/stamps/$lib"
done
# Builds that no clone has copied for 90 days (older versions and recipes).
find "$store" -mindepth 2 -maxdepth 2 -name .key -mtime +90 -printf '%h\0' | xargs -0 -r rm -rf
[ -f /usr/include/boost/version.hpp ] || die "/usr/include/boost is missing (libboost1.81-dev)"
ln -s /usr/include/boost "$prefix/include/boost"
log "ready in $prefix"

#!/usr/bin/env bash
# Builds the container image from the project's own Debian package, with no
# base image from any registry:
#
#  1. mmdebstrap (variant extract) unpacks, from Debian's archive, only the
#     runtime libraries the package depends on (its Depends line less
#     init-system-helpers, which only its maintainer scripts use) and their
#     own dependencies; the package itself is unpacked into the same root,
#     documentation and man pages are left out, and /etc/passwd and
#     /etc/group name the user nobody (65534) it runs as;
#  2. podman import makes that root file system an image: entrypoint
#     /usr/sbin/lumbra, argument /etc/lumbra/lumbra.yaml, user 65534;
#  3. skopeo copy writes it as an OCI archive, for `podman load` or
#     `docker load` anywhere.
#
# Usage: scripts/build-image.sh lumbra_VERSION_ARCH.deb OUT.oci.tar
# (`make image` passes the package of `make package` and
# BUILD/lumbra-VERSION.oci.tar). The image is named lumbra:VERSION inside the
# archive. The podman storage it goes through is a folder of its own beside
# OUT, removed afterwards: the machine's own image store is never touched.
set -euo pipefail

deb=${1:?usage: build-image.sh PACKAGE.deb OUT.oci.tar}
out=${2:?usage: build-image.sh PACKAGE.deb OUT.oci.tar}
for tool in mmdebstrap podman skopeo dpkg-deb; do
    if ! command -v "$tool" >/dev/null; then
        echo "build-image: $tool is missing; run scripts/install-deps.sh" >&2
        exit 2
    fi
done
if [ "$(id -u)" != 0 ]; then
    echo "build-image: needs root (mmdebstrap unpacks the root file system as root)" >&2
    exit 2
fi
deb=$(realpath "$deb")
mkdir -p "$(dirname "$out")"
out=$(realpath "$out")
version=$(dpkg-deb -f "$deb" Version)
name=lumbra:$version

# The runtime libraries: the package's Depends without version constraints
# and without init-system-helpers.
libs=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/(.*)//' -e 's/[[:space:]]//g' |
    grep -v -x -e '' -e init-system-helpers | paste -sd, -)

work=$(mktemp -d "$(dirname "$out")/image-work.XXXXXX")
# podman refuses a run folder whose path is longer than 50 characters, which
# a build folder deep in a clone easily is: the run folder goes to /tmp.
run=$(mktemp -d /tmp/lumbra-run.XXXXXX)
cleanup() {
    podman --root "$work/storage" --runroot "$run" --storage-driver vfs \
        rmi -a -f >/dev/null 2>&1 || true
    rm -rf --one-file-system "$work" "$run"
}
trap cleanup EXIT

echo "build-image: root file system: $libs + $(basename "$deb")" >&2
mmdebstrap --quiet --mode=root --variant=extract --include="$libs" bookworm "$work/root"
root=$work/root
dpkg-deb -x "$deb" "$root"
# Only what runs is kept: no documentation, no unit file, no package
# manager state (the extract variant installs no package manager).
rm -rf "${root:?}"/usr/share/doc "$root"/usr/share/man "$root"/usr/share/info \
    "$root"/usr/share/lintian "$root"/usr/share/locale "$root"/usr/share/gcc \
    "$root"/usr/share/gdb "$root"/lib/systemd "$root"/etc/apt "$root"/etc/dpkg \
    "$root"/var/cache "$root"/var/lib "$root"/var/log
find "$root"/dev -mindepth 1 -delete
mkdir -p "$root"/srv/lumbra "$root"/tmp
chmod 1777 "$root"/tmp
echo "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin" >"$root"/etc/passwd
echo "nogroup:x:65534:" >"$root"/etc/group
ldconfig -r "$root"
# Every time in the root is the package's, so that the same package gives
# the same layer.
stamp=$(stat -c %Y "$deb")
tar -C "$root" --sort=name --numeric-owner --owner=0 --group=0 --mtime="@$stamp" \
    -cf "$work/rootfs.tar" .

# vfs: one layer, and no overlay mounts, so this works wherever podman can
# unpack a tar (also where it cannot run containers).
storage="vfs@$work/storage+$run"
podman --root "$work/storage" --runroot "$run" --storage-driver vfs import --quiet \
    --change 'ENTRYPOINT ["/usr/sbin/lumbra"]' \
    --change 'CMD ["/etc/lumbra/lumbra.yaml"]' \
    --change 'USER 65534:65534' \
    --change 'EXPOSE 8080' \
    --change 'STOPSIGNAL SIGTERM' \
    --change "LABEL org.opencontainers.image.title=lumbra org.opencontainers.image.version=$version" \
    "$work/rootfs.tar" "localhost/$name" >/dev/null

rm -f "$out"
skopeo copy --quiet "containers-storage:[$storage]localhost/$name" "oci-archive:$out:$name"
echo "build-image: $out ($name, $(du -h "$out" | cut -f1))" >&2

#!/usr/bin/env bash
# A Debian unstable ("sid") root that holds the CPythons this machine's own
# distribution lacks (3.14 and 3.15, with their headers and venv module) and
# a compiler, for tools/dev.sh to build, test and make wheels in.
#
#   tools/debian-root.sh [--arch ARCH] path             make the root unless it is made, print its directory
#   tools/debian-root.sh [--arch ARCH] run CMD [ARGS]   run CMD inside it, in this clone's directory
#
# ARCH is a Debian architecture name: amd64 (the default) or arm64. A root of
# another architecture than the host's runs under emulation: the script
# installs qemu-user-static, mounts binfmt_misc where it is not mounted and
# registers qemu's interpreter with it, each time it is missing.
#
# The root is made once per architecture and package list, by debootstrap
# from the Debian mirror that apt uses here (or TESSALINE_DEBIAN_MIRROR), and
# kept under ${XDG_CACHE_HOME:-$HOME/.cache}/tessaline/debian-roots (or
# TESSALINE_DEBIAN_ROOTS), outside every clone. Runs from several clones may
# start at once: one makes the root under a lock, in a directory of its own
# that it renames into place when it is complete; the others wait for it. A
# change to the package list below gives a new root beside the old one.
#
# Each run gets a private mount namespace: /proc, /dev, /tmp, the host's
# resolver settings and CA bundle, pip's, uv's and zig's caches and the clone
# (at its own absolute path, so build trees and virtual environments made
# inside stay valid) are mounted there alone, never seen by other runs, and
# gone when the run ends, however it ends. debootstrap and what it needs come
# from Debian's packages, installed here when missing. Needs root.
set -euo pipefail

SUITE=sid
# What the root holds beyond debootstrap's minimal set. CMake and ninja come
# from PyPI into each virtual environment, as on the host.
PACKAGES=(python3.14-dev python3.14-venv python3.15-dev python3.15-venv g++ ca-certificates)
# Installed by apt inside the root once debootstrap is done, so that apt
# resolves their many dependencies: Ceph's S3 server, radosgw, which the S3
# tests run against besides moto (tools/s3_stand.py).
APT_PACKAGES=(radosgw)
# Raise when the steps that make a root change, so that a new one is made.
RECIPE=3

die() {
    printf 'debian-root.sh: error: %s\n' "$*" >&2
    exit 1
}
say() { printf '==> %s\n' "$*" >&2; }

usage() {
    sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
}

# The Debian mirror of the host's apt sources (deb822 or one-line), else Debian's own.
debian_mirror() {
    if [[ -n "${TESSALINE_DEBIAN_MIRROR:-}" ]]; then
        printf '%s\n' "$TESSALINE_DEBIAN_MIRROR"
        return
    fi
    local found
    found="$(cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
        grep -oE 'https?://[^ ]+/debian/?( |$)' | grep -v security | head -n 1 | tr -d ' ')" || true
    printf '%s\n' "${found:-http://deb.debian.org/debian}"
}

# install_host_packages PACKAGE...: Debian packages the host needs, when missing.
install_host_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0
    command -v apt-get >/dev/null || die "the root is made with debootstrap, from Debian's packages: this host has no apt-get"
    say "Installing ${missing[*]} from Debian's packages"
    # The mirror's copy of a suite may be past its Valid-Until date.
    apt-get -o Acquire::Check-Valid-Until=false update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

host_arch() { dpkg --print-architecture 2>/dev/null || uname -m; }

# The kernel's name for a Debian architecture, which qemu's names follow.
machine_of() {
    case "$1" in
        amd64) printf 'x86_64\n' ;;
        arm64) printf 'aarch64\n' ;;
    esac
}

# ensure_emulation: the kernel hands $ARCH executables to qemu-user-static.
# Nothing of this survives a reboot, and a fresh machine may not even have
# binfmt_misc mounted, so every use of a foreign root checks it all: mount
# binfmt_misc where it is missing, then register the interpreter from the
# line qemu-user-static ships for systemd-binfmt (the same magic, mask and
# flags a booted Debian system registers).
ensure_emulation() {
    [[ "$ARCH" == "$(host_arch)" ]] && return 0
    install_host_packages qemu-user-static
    local binfmt=/proc/sys/fs/binfmt_misc name
    name="qemu-$(machine_of "$ARCH")"
    if [[ ! -e "$binfmt/status" ]]; then
        say "Mounting binfmt_misc at $binfmt (an $ARCH root runs under emulation)"
        mount -t binfmt_misc binfmt_misc "$binfmt" ||
            die "cannot mount binfmt_misc at $binfmt: this kernel cannot run $ARCH executables through qemu"
    fi
    if [[ ! -e "$binfmt/$name" ]]; then
        local line="/usr/lib/binfmt.d/$name.conf"
        [[ -f "$line" ]] || die "qemu-user-static ships no $line to register $name with"
        say "Registering $name with binfmt_misc ($line)"
        # Another run may register it at the same moment: the kernel then refuses the second.
        cat "$line" >"$binfmt/register" 2>/dev/null || [[ -e "$binfmt/$name" ]] ||
            die "binfmt_misc refused the registration of $name from $line"
    fi
    [[ "$(head -n 1 "$binfmt/$name")" == enabled ]] ||
        die "$name is registered with binfmt_misc but disabled (echo 1 >$binfmt/$name enables it)"
    # F: the kernel opened the interpreter when it was registered, so it is
    # found from inside the root, which has no qemu of its own.
    grep -q '^flags:.*F' "$binfmt/$name" ||
        die "$name is registered with binfmt_misc without the F flag, so it cannot run inside a root:
    echo -1 >$binfmt/$name   # then run this again"
}

roots_dir() { printf '%s\n' "${TESSALINE_DEBIAN_ROOTS:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaline/debian-roots}"; }

# The root's directory name: the suite, the architecture and a digest of what it holds.
root_name() {
    local digest
    digest="$(printf '%s\n' "$RECIPE" "$SUITE" "$ARCH" "${PACKAGES[@]}" "${APT_PACKAGES[@]}" | cksum | cut -d' ' -f1)"
    printf '%s-%s-%s\n' "$SUITE" "$ARCH" "$digest"
}

# install_root_packages DIR: APT_PACKAGES installed by apt inside the fresh
# root DIR, in a mount namespace of its own (with /proc and /dev, which
# maintainer scripts use) and the host's resolver settings.
install_root_packages() {
    local dir="$1"
    cp /etc/resolv.conf "$dir/etc/resolv.conf"
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare --mount --propagation private -- bash -euc '
        dir="$1"
        shift
        mount -t proc proc "$dir/proc"
        mount --rbind /dev "$dir/dev"
        chroot "$dir" apt-get update -qq
        chroot "$dir" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"
    ' install-root-packages "$dir" "${APT_PACKAGES[@]}"
}

# make_root DIR: debootstrap into DIR (a fresh directory) and set it up.
make_root() {
    local dir="$1" mirror log="$1.log"
    mirror="$(debian_mirror)"
    install_host_packages debootstrap
    say "Making the Debian $SUITE root for $ARCH from $mirror in $dir (a minute or two, a quarter of an hour under emulation; log: $log)"
    local started=$SECONDS
    # debootstrap mounts /proc and /sys inside the root while it installs; in
    # a mount namespace of its own none of those can outlive it, even when it
    # fails, so the directory can always be removed afterwards.
    if ! unshare --mount --propagation private -- \
        debootstrap --variant=minbase --arch="$ARCH" --include="$(
            IFS=,
            printf '%s' "${PACKAGES[*]}"
        )" "$SUITE" "$dir" "$mirror" >"$log" 2>&1; then
        tail -n 30 "$log" >&2
        return 1
    fi
    # apt inside: the mirror's copy of the suite may be past its Valid-Until date.
    printf 'Acquire::Check-Valid-Until "false";\n' >"$dir/etc/apt/apt.conf.d/99tessaline"
    if ! install_root_packages "$dir" >>"$log" 2>&1; then
        tail -n 30 "$log" >&2
        return 1
    fi
    # The downloaded packages are installed now: 150 MB of no further use.
    rm -f "$dir"/var/cache/apt/archives/*.deb
    # Mount points for what each run brings in.
    touch "$dir/etc/resolv.conf" "$dir/etc/hosts"
    mkdir -p "$dir/root/.cache"
    # Every user reaches /: the tests run some steps as an unprivileged user.
    chmod 755 "$dir"
    say "Made the root in $((SECONDS - started)) s"
}

# ensure_root: the root's directory on stdout, made first if needed.
ensure_root() {
    ensure_emulation >&2
    local roots name final
    roots="$(roots_dir)"
    name="$(root_name)"
    final="$roots/$name"
    if [[ ! -d "$final" ]]; then
        [[ $EUID -eq 0 ]] || die "making the Debian root needs root (run it with sudo)"
        mkdir -p "$roots"
        # One maker at a time; the others find the root made when they get the lock.
        (
            flock 9
            if [[ ! -d "$final" ]]; then
                # Left by a maker that was killed (its mounts died with it).
                rm -rf -- "$roots/.making-$name-"*
                local building
                building="$(mktemp -d "$roots/.making-$name-XXXXXX")"
                if make_root "$building"; then
                    rm -f "$building.log"
                    mv -T "$building" "$final"
                else
                    rm -rf -- "$building"
                    die "debootstrap failed (the lines above are the end of its log, kept in $building.log)"
                fi
            fi
        ) 9>"$roots/$name.lock" >&2
        local other
        for other in "$roots/$SUITE-$ARCH-"*; do
            [[ -d "$other" && "$other" != "$final" ]] &&
                say "An older root is no longer used (its package list changed): rm -rf $other"
        done
    fi
    printf '%s\n' "$final"
}

# run_in_root CMD [ARGS...]: CMD inside the root, in a private mount namespace,
# with this clone mounted at the same path, in the current directory when it
# is inside the clone (else the clone's top).
run_in_root() {
    [[ $EUID -eq 0 ]] || die "running in the Debian root needs root (run it with sudo)"
    local root clone here host_cache bundle
    root="$(ensure_root)"
    clone="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
    here="$(pwd -P)"
    [[ "$here" == "$clone" || "$here" == "$clone"/* ]] || here="$clone"
    host_cache="${XDG_CACHE_HOME:-$HOME/.cache}"
    bundle="${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}"
    [[ -f "$bundle" ]] || bundle=/etc/ssl/certs/ca-certificates.crt
    # exec: the command becomes this process, so a signal to it (SIGTERM from
    # a caller that started it) reaches the command itself.
    # shellcheck disable=SC2016 # expanded by the inner shell
    exec unshare --mount --propagation private -- bash -euc '
        root="$1" clone="$2" here="$3" host_cache="$4" bundle="$5" arch="$6"
        shift 6
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount --bind /tmp "$root/tmp"
        mount --bind /etc/resolv.conf "$root/etc/resolv.conf"
        [[ -f /etc/hosts ]] && mount --bind /etc/hosts "$root/etc/hosts"
        # Installing ca-certificates in the root wrote its own bundle; the
        # host trusts what this network needs.
        [[ -f "$bundle" ]] && mount --bind "$bundle" "$root/etc/ssl/certs/ca-certificates.crt"
        for cache in pip uv zig; do
            mkdir -p "$host_cache/$cache" "$root/root/.cache/$cache"
            mount --bind "$host_cache/$cache" "$root/root/.cache/$cache"
        done
        # The clone, and a local wheel directory pip is pointed at, at their own paths.
        for place in "$clone" ${PIP_FIND_LINKS:+"$PIP_FIND_LINKS"}; do
            [[ -d "$place" ]] || continue
            mkdir -p "$root$place"
            mount --bind "$place" "$root$place"
        done
        exec chroot "$root" /usr/bin/env \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            HOME=/root XDG_CACHE_HOME=/root/.cache \
            SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt \
            TESSALINE_DEBIAN_ROOT="$arch" \
            bash -c "cd \"\$0\" && exec \"\$@\"" "$here" "$@"
    ' debian-root "$root" "$clone" "$here" "$host_cache" "$bundle" "$ARCH" "$@"
}

main() {
    ARCH=amd64
    while [[ $# -gt 0 ]]; do
        case "$1" in
            --arch)
                [[ $# -ge 2 ]] || die "--arch needs a Debian architecture (amd64, arm64)"
                ARCH="$2"
                shift 2
                ;;
            --arch=*)
                ARCH="${1#--arch=}"
                shift
                ;;
            *) break ;;
        esac
    done
    case "$ARCH" in
        amd64 | arm64) ;;
        *) die "unsupported architecture: $ARCH (amd64 or arm64)" ;;
    esac
    local command="${1:-}"
    [[ $# -gt 0 ]] && shift
    case "$command" in
        path) ensure_root ;;
        run)
            [[ $# -gt 0 ]] || die "run needs a command"
            run_in_root "$@"
            ;;
        -h | --help | help) usage ;;
        *)
            usage >&2
            exit 2
            ;;
    esac
}

main "$@"

#!/usr/bin/env bash
# The runner's bootstrap. Every check is a nox session in noxfile.py; this
# script installs nox and uv (pinned in tools/runner-requirements.txt) into
# .venv-runner when they are missing, then hands over to nox.
#
#   tools/dev.sh -l                                  list every check
#   tools/dev.sh [--python VERSION] CHECK [ARGS...]  run one: nox -s CHECK-VERSION -- ARGS
#   tools/dev.sh wheels [--arch ARCH] [VERSION...] [-- ARGS...]
#                                                    nox -s wheels-VERSION... -- [--arch ARCH] ARGS
#   tools/dev.sh -s SESSION... [-- ARGS...]          any nox command line (nox --help)
#
# VERSION is 3.12 (the default, or TESSALINE_PYTHON), 3.13, 3.14 or 3.15.
# lint, format, sanitize and debian-root have no version. ARGS go to pytest,
# or to the program the check runs (examples/coupler_sweep.py for demo,
# benchmarks/run.py for bench, tools/s3_stand.py for s3).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
RUNNER=.venv-runner
REQUIREMENTS=tools/runner-requirements.txt
VERSIONS=(3.12 3.13 3.14 3.15)

# bootstrap: the pinned runner in .venv-runner, unless it holds that very list.
bootstrap() {
    [[ -x "$RUNNER/bin/nox" ]] && cmp -s "$REQUIREMENTS" "$RUNNER/requirements.txt" && return
    local python="${TESSALINE_RUNNER_PYTHON:-python3}"
    "$python" -c 'import sys; assert sys.version_info >= (3, 11)' 2>/dev/null ||
        { echo "dev.sh: error: the runner needs CPython 3.11 or newer as python3 (or TESSALINE_RUNNER_PYTHON)" >&2; exit 1; }
    echo "==> Installing the runner (nox, uv) into $RUNNER" >&2
    rm -rf -- "$RUNNER"
    "$python" -m venv "$RUNNER"
    "$RUNNER/bin/python" -m pip install --quiet --disable-pip-version-check --no-input --requirement "$REQUIREMENTS"
    cp "$REQUIREMENTS" "$RUNNER/requirements.txt"
}

bootstrap
version="${TESSALINE_PYTHON:-3.12}"
case "${1:-}" in
    --python) version="${2:?--python needs a version}" && shift 2 ;;
    --python=*) version="${1#--python=}" && shift ;;
esac
[[ " ${VERSIONS[*]} " == *" $version "* ]] || { echo "dev.sh: error: no Python $version here (${VERSIONS[*]})" >&2; exit 2; }
command="${1:--l}"
[[ $# -gt 0 ]] && shift
sessions=()
case "$command" in
    -*) exec "$RUNNER/bin/nox" "$command" "$@" ;;
    lint | format | sanitize | debian-root) sessions=("$command") ;;
    wheels)
        arch=()
        case "${1:-}" in
            --arch) arch=("$1" "${2:?--arch needs a machine}") && shift 2 ;;
            --arch=*) arch=(--arch "${1#--arch=}") && shift ;;
        esac
        while [[ $# -gt 0 && "$1" != "--" ]]; do sessions+=("wheels-$1") && shift; done
        [[ $# -gt 0 ]] && shift
        if [[ ${#sessions[@]} -eq 0 ]]; then
            # Every version; for arm64, those its Debian root has.
            defaults=("${VERSIONS[@]}")
            [[ "${arch[1]:-}" != aarch64 && "${arch[1]:-}" != arm64 ]] || defaults=(3.14 3.15)
            for version in "${defaults[@]}"; do sessions+=("wheels-$version"); done
        fi
        set -- ${arch[@]+"${arch[@]}"} "$@"
        ;;
    *) sessions=("$command-$version") ;;
esac
exec "$RUNNER/bin/nox" --sessions "${sessions[@]}" -- "$@"

#!/usr/bin/env bash
# Installs (as root) or checks the Debian packages the training recipe needs.
#   train/setup.sh          install what is missing, then check
#   train/setup.sh --check  only check; exit 1 with one line naming the first missing package
set -euo pipefail

# package, then the file that proves it is installed
PACKAGES=(
    "python3-torch:/usr/lib/python3/dist-packages/torch/__init__.py"
    "python3-numpy:/usr/lib/python3/dist-packages/numpy/__init__.py"
    "espeak-ng:/usr/bin/espeak-ng"
    "sox:/usr/bin/sox"
    "flite:/usr/bin/flite"
    "festival:/usr/bin/festival"
    "festvox-kallpc16k:/usr/share/festival/voices/english/kal_diphone"
    "festvox-kdlpc16k:/usr/share/festival/voices/english/ked_diphone"
    "festvox-us-slt-hts:/usr/share/festival/voices/us/cmu_us_slt_arctic_hts"
)

missing() {
    local entry
    for entry in "${PACKAGES[@]}"; do
        [[ -e "${entry#*:}" ]] || echo "${entry%%:*}"
    done
}

if [[ "${1:-}" != "--check" ]]; then
    mapfile -t need < <(missing)
    if ((${#need[@]})); then
        if [[ $(id -u) -ne 0 ]]; then
            echo "train/setup.sh: missing ${need[*]}; run as root (or: apt-get install ${need[*]})" >&2
            exit 1
        fi
        apt-get update -q
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
    fi
fi

first=$(missing | head -n 1)
if [[ -n "$first" ]]; then
    echo "train: missing Debian package $first (install it with: apt-get install $first)" >&2
    exit 1
fi

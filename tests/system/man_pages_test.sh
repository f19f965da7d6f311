#!/usr/bin/env bash
# The manual pages name exactly the options the programs take: every option
# in the programs' help (each mode's) has its place in the page, and the page
# names no option the programs do not know.
#   man_pages_test.sh LOGGER SIM DATA_DIR
set -euo pipefail
logger="$1"
sim="$2"
data="$3"
options() { grep -oE -- '--[a-z][a-z0-9-]*' | sort -u; }
nodisplay=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
status=0
compare() { # NAME HELP_OPTIONS PAGE
    local page
    page="$(sed 's/\\-/-/g' "$3" | options)"
    if [ "$2" != "$page" ]; then
        echo "$1: the help (<) and the manual page (>) differ:"
        diff <(echo "$2") <(echo "$page") || true
        status=1
    fi
}
compare ambrel-logger "$({ "${nodisplay[@]}" "$logger" --help; "${nodisplay[@]}" "$logger" --fills --help
                          "${nodisplay[@]}" "$logger" --record --help; "${nodisplay[@]}" "$logger" --verify --help
                          "${nodisplay[@]}" "$logger" --new-signing-key --help
                          "${nodisplay[@]}" "$logger" --report --help; } | options)" "$data/ambrel-logger.1"
compare ambrel-sim "$({ "$sim" --help 2>&1 || true; } | options)" "$data/ambrel-sim.1"
[ "$status" -eq 0 ] && echo "manual pages agree with the programs"
exit "$status"

#!/bin/sh
# The scripts start and stop the wine server of one prefix; the Windows tests
# must run in that same prefix, or a second server starts beside the first and
# outlives the run. One file decides the prefix (scripts/wine-env), and every
# wine the build starts goes through scripts/wine-run, which reads it.
#   one_wine_prefix.sh SOURCE_DIR EMULATOR
set -u
src=$1
emulator=$2
status=0
fail() {
    echo "FAIL: $*" >&2
    status=1
}

[ "$(realpath "$emulator")" = "$(realpath "$src/scripts/wine-run")" ] ||
    fail "the Windows build runs its programs through $emulator, not scripts/wine-run"
grep -q 'wine-env' "$src/scripts/wine-run" || fail "scripts/wine-run does not read scripts/wine-env"
# Any other file that names a prefix is a second source of truth; handing on
# the arm64 prefix that wine-env names is not.
others=$(grep -rn --exclude-dir=.git --exclude-dir=build --exclude=wine-env --exclude=one_wine_prefix.sh \
    --exclude='*.md' -e 'WINEPREFIX=' -e '"WINEPREFIX"' -e 'share/kiv/wine' "$src" 2>/dev/null |
    grep -v 'WINEPREFIX="\$KIV_ARM64_PREFIX"' | cut -d: -f1 | sort -u)
[ -z "$others" ] || fail "files other than scripts/wine-env set the prefix: $others"

# A prefix the user has chosen is honoured; otherwise the project's own.
chosen=$(env WINEPREFIX=/tmp/kiv-chosen-prefix sh -c ". '$src/scripts/wine-env'; echo \"\$WINEPREFIX\"")
[ "$chosen" = /tmp/kiv-chosen-prefix ] || fail "a chosen prefix became $chosen"
default=$(env -u WINEPREFIX HOME=/home/someone sh -c ". '$src/scripts/wine-env'; echo \"\$WINEPREFIX\"")
[ "$default" = /home/someone/.local/share/kiv/wine ] || fail "the default prefix is $default"
exit $status

#!/bin/sh
# wine-run.sh PREFIX PROGRAM ARGS...: the Windows build's emulator. Runs
# PROGRAM under Wine in the build's own prefix PREFIX, so that the tests
# share no prefix or server with other Wine users of the machine, and keeps
# Wine's own messages out of the tests' output.
#
# The prefix's server is started here, under a lock, detached from the
# caller's output (a server or service process that a test started itself
# would inherit the test's output pipe and keep it open after the test
# ends), and the prefix is made and booted by one process before any
# program runs in it (programs started while a new prefix was being made
# failed to start). The server stays PROCGFX_WINE_LINGER seconds (default
# 300) after its last program, so that the build's test discovery and the
# test run that follows share it; `wine-run.sh PREFIX --stop' ends it and
# waits until it has saved the prefix.
#
# wine-run.sh PREFIX --start starts the server and returns.
set -eu
prefix=$1
shift
case $prefix in
/*) ;;
*) prefix=$PWD/$prefix ;;
esac
export WINEPREFIX="$prefix"
# Wine's debug channels off, unless asked for; no Mono or Gecko installer
# (their dialogs want a display and would download).
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
log="$prefix.log"

if [ "${1-}" = --stop ]; then
    wineserver -k > /dev/null 2>&1 || true
    wineserver -w > /dev/null 2>&1 || true
    exit 0
fi

mkdir -p "$prefix"
{
    flock 9
    # Exit status 0: a new server, started now; 2: one already runs.
    status=0
    wineserver "-p${PROCGFX_WINE_LINGER:-300}" < /dev/null >> "$log" 2>&1 9>&- || status=$?
    if [ "$status" -eq 0 ] || [ ! -f "$prefix/.booted" ]; then
        # The session's first program: boots the prefix (making it first
        # when new) and starts Wine's services, all on /dev/null.
        wine wineboot.exe -i < /dev/null >> "$log" 2>&1 9>&-
        # Network shares on this machine, as Windows has its drives'
        # (\\localhost\C$): Wine serves \\SERVER\SHARE from dosdevices/unc.
        mkdir -p "$prefix/dosdevices/unc/localhost"
        ln -sfn ../../../drive_c "$prefix/dosdevices/unc/localhost/c\$"
        ln -sfn / "$prefix/dosdevices/unc/localhost/z\$"
        : > "$prefix/.booted"
    elif [ "$status" -ne 2 ]; then
        echo "wine-run.sh: wineserver failed to start (status $status; see $log)" >&2
        exit 1
    fi
} 9> "$prefix.lock"

[ "${1-}" = --start ] && exit 0
exec wine "$@"

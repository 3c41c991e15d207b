#!/usr/bin/env bash
# Screenshots of the agent on a virtual display, against a local reference
# farm: the login dialog, the home tab, the settings panel with its ID
# switcher, the notes panel after the farm sent a note, and the submit tab
# through a whole submission. PNGs go to $1 (default build/screenshots).
# The settings, switch and notes buttons are clicked at SETTINGS_XY, SWITCH_XY, NOTES_XY
# (window coordinates "x y"; the window sits at the screen's top left).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=${1:-$build/screenshots}

if [ -z "${VANTORELL_IN_XVFB:-}" ]; then
  "$root/scripts/deps.sh" xdotool
  "$root/scripts/build.sh" >/dev/null
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" env VANTORELL_IN_XVFB=1 "$0" "$out"
fi

farmsim=$build/tools/farmsim/vantorell-farmsim
agent=$build/src/vantorell-agent
tmp=$(mktemp -d /tmp/vantorell-shots.XXXXXX)
mkdir -p "$tmp/home" "$tmp/share" "$tmp/run" "$tmp/farm"
chmod 700 "$tmp/run"
export HOME=$tmp/home XDG_DATA_HOME=$tmp/share XDG_RUNTIME_DIR=$tmp/run VANTORELL_DEPLOYMENT=$tmp/deployment.json
unset QT_QPA_PLATFORM
printf vantorell | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true

"$farmsim" --state "$tmp/farm" --listen 127.0.0.1:0 --write-deployment "$VANTORELL_DEPLOYMENT" >"$tmp/farm.log" 2>&1 &
farm=$!
agentPid=
cleanup() {
  [ -n "$agentPid" ] && kill "$agentPid" 2>/dev/null
  kill "$farm" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
for _ in $(seq 150); do [ -s "$VANTORELL_DEPLOYMENT" ] && break; sleep 0.2; done
[ -s "$VANTORELL_DEPLOYMENT" ] || { echo "the farm did not start" >&2; cat "$tmp/farm.log" >&2; exit 1; }

shot() { sleep "${2:-2}"; import -window root "$out/$1.png"; echo "$out/$1.png"; }
ctl() { "$farmsim" ctl --state "$tmp/farm" "$@" >/dev/null; }
waitForWindow() { xdotool search --sync --onlyvisible --name "$1" >/dev/null; }
click() { xdotool mousemove $1 click 1; }

# 1. First start: no account yet, so the login dialog.
"$agent" >"$tmp/agent1.log" 2>&1 &
agentPid=$!
timeout 60 bash -c "$(declare -f waitForWindow); waitForWindow '^Vantorell\$'"
shot login
kill "$agentPid"; wait "$agentPid" 2>/dev/null || true; agentPid=

# 2. With an account: the main window on its home tab.
mkdir -p "$XDG_DATA_HOME/Vantorell"
printf '[Main]\nAgentGUID = 12345678901234567890\n' >"$XDG_DATA_HOME/Vantorell/Vantorell Agent.ini"
"$agent" >"$tmp/agent2.log" 2>&1 &
agentPid=$!
timeout 60 bash -c "$(declare -f waitForWindow); waitForWindow '^Vantorell Agent\$'"
for _ in $(seq 100); do grep -q "iam 12345678901234567890" "$tmp/farm.log" && break; sleep 0.2; done
shot home 3

# 3. The settings panel, the ID switcher it opens, and closed again.
click "${SETTINGS_XY:-952 23}"
shot settings
click "${SWITCH_XY:-961 361}"
if timeout 10 bash -c "$(declare -f waitForWindow); waitForWindow '^Vantorell ID Switcher\$'"; then
  shot switcher
  xdotool key Escape
fi
sleep 1
click "${SETTINGS_XY:-952 23}"

# 4. A note from the farm, then the notes panel.
now=$(date +%s)
ctl note "[{\"id\": \"shot1\", \"creationTime\": $now, \"message\": \"Your job job1001 has finished rendering.\", \"url\": \"\", \"icon\": \"info\"}, {\"id\": \"shot2\", \"creationTime\": $((now - 3600)), \"message\": \"Scheduled maintenance tonight at 02:00 UTC.\", \"url\": \"https://example.com/status\", \"icon\": \"warn\"}]"
sleep 2
click "${NOTES_XY:-998 23}"
shot notes

ctl exit
wait "$agentPid" 2>/dev/null || true; agentPid=

# 5. The submit tab: its version grid, the analysis under way, the warnings,
# the form with cameras, a refused field and the two popups, each driven
# through the tab's own widgets against the same farm.
mkdir -p "$tmp/submit"
"$build/tests/screens/vantorell-submit-screens" "$out" "$farmsim" "$tmp/farm" "$tmp/submit"

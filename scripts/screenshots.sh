#!/usr/bin/env bash
# Screenshots of the agent on a virtual display, against a local reference
# farm: the login dialog; the home tab while the farm's web side does not
# answer, then with its news and a published beta on offer; "About" offering
# that beta; the settings panel with a tooltip, the file dialog and the ID
# switcher; the notes panel and a note's link menu; at the smallest window long
# names, a two-digit note count, a tooltip and the offline header; then the
# plug-ins tab and the relax games. PNGs go to $1 (default build/screenshots).
# Buttons are clicked at window coordinates "x y" (the
# window sits at the screen's top left), overridable as *_XY variables.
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
# The farm has the agent look for news and builds within seconds, and keeps it from restarting meanwhile.
cat >"$tmp/farm/parameters.json" <<'JSON'
{"UpdateNewsInitialInterval": 500, "UpdateNewsRepeatInterval": 3000, "UpdateNewsTimeout": 2,
 "UpdateVersionsInitialInterval": 500, "UpdateVersionsRepeatInterval": 3000, "UpdateVersionsTimeout": 2,
 "RestartIdleTimeout": 3600000, "RestartIdleMax": 3600000}
JSON
agentLog() { cat "$XDG_DATA_HOME"/Vantorell/logs/* 2>/dev/null; }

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

# 2. With an account: the main window on its home tab, first while the farm's
#    web side does not answer, then with its news and a beta on offer.
mkdir -p "$XDG_DATA_HOME/Vantorell"
printf '[Main]\nAgentGUID = 12345678901234567890\n' >"$XDG_DATA_HOME/Vantorell/Vantorell Agent.ini"
ctl web-stall 12
"$agent" >"$tmp/agent2.log" 2>&1 &
agentPid=$!
timeout 60 bash -c "$(declare -f waitForWindow); waitForWindow '^Vantorell Agent\$'"
for _ in $(seq 100); do agentLog | grep -q "Failed to pull news" && break; sleep 0.2; done
shot home-news-unavailable 1
ctl web-stall 0
ctl publish stable 4.11
ctl publish beta 4.12
for _ in $(seq 150); do agentLog | grep -q "Found newer beta version 4.12" && agentLog | grep -q "News has changed" && break; sleep 0.2; done
shot home 2

# 3. "About" with the beta on offer.
click "${ABOUT_XY:-636 690}"
timeout 10 bash -c "$(declare -f waitForWindow); waitForWindow '^About\$'" && shot about-update 1
xdotool key Escape
sleep 1

# 4. The settings panel, a tooltip in it, the file dialog it opens, the ID switcher, and closed again.
click "${SETTINGS_XY:-952 23}"
shot settings
xdotool mousemove ${TOOLTIP_XY:-640 235}
shot tooltip 3
click "${SELECT_XY:-778 281}"
if timeout 10 bash -c "$(declare -f waitForWindow); waitForWindow '^Select image\$'"; then
  shot file-dialog 2
  xdotool key Escape
  sleep 1
fi
click "${SWITCH_XY:-961 361}"
if timeout 10 bash -c "$(declare -f waitForWindow); waitForWindow '^Vantorell ID Switcher\$'"; then
  shot switcher
  xdotool key Escape
fi
sleep 1
click "${SETTINGS_XY:-952 23}"

# 5. Notes from the farm, the notes panel, and a note's link menu.
now=$(date +%s)
ctl note "[{\"id\": \"shot1\", \"creationTime\": $now, \"message\": \"Your job job1001 has finished rendering.\", \"url\": \"\", \"icon\": \"info\", \"links\": [{\"url\": \"status:job1001\", \"message\": \"Show job1001\"}, {\"url\": \"logs:job1001\", \"message\": \"Read its render log\"}]}, {\"id\": \"shot2\", \"creationTime\": $((now - 3600)), \"message\": \"Scheduled maintenance tonight at 02:00 UTC.\", \"url\": \"https://example.com/status\", \"icon\": \"warn\"}]"
sleep 2
click "${NOTES_XY:-998 23}"
shot notes
xdotool mousemove ${NOTE_ROW_XY:-830 165}
sleep 0.5
click "${ELLIPSIS_XY:-974 167}"
shot note-menu 1
xdotool key Escape

ctl exit
wait "$agentPid" 2>/dev/null || true; agentPid=

# 5. The plug-ins tab and the relax games, at the window's minimum size and on a larger screen.
"$root/scripts/screenshots-relax.sh" "$out" 1024x768 min
xvfb-run -a -s "-screen 0 1920x1200x24" "$root/scripts/screenshots-relax.sh" "$out" 1920x1170 large
# 5. Long names, a two-digit unread count and the settings tooltip at the
# smallest window; then offline at that width. The tooltip is hovered at
# TOOLTIP_XY (window coordinates, the settings panel's alert row label).
long=$(printf 'b%.0s' $(seq 120))
convert -size 64x64 xc:steelblue "$tmp/$long.png"
printf '[Main]\nAgentGUID = 12345678901234567890\ncustomBg = %s\nall_guids = '"'"'[["12345678901234567890", "%s"]]'"'"'\n' \
  "$tmp/$long.png" "$(printf 'n%.0s' $(seq 40))" >"$XDG_DATA_HOME/Vantorell/Vantorell Agent.ini"
"$agent" >"$tmp/agent3.log" 2>&1 &
agentPid=$!
timeout 60 bash -c "$(declare -f waitForWindow); waitForWindow '^Vantorell Agent\$'"
win=$(xdotool search --onlyvisible --name '^Vantorell Agent$' | head -1)
xdotool windowsize "$win" 1024 768
for _ in $(seq 100); do grep -q "iam 12345678901234567890" "$tmp/farm.log" && break; sleep 0.2; done
notes=""
for i in $(seq 11); do notes="$notes{\"id\": \"many$i\", \"creationTime\": $((now - i)), \"message\": \"Note $i\", \"url\": \"\", \"icon\": \"info\"},"; done
ctl note "[${notes%,}]"
shot count-min-width 3
click "${SETTINGS_XY_MIN:-696 23}"
shot settings-long-names
xdotool mousemove ${TOOLTIP_XY:-430 250}
shot tooltip 3
click "${SETTINGS_XY_MIN:-696 23}"
kill "$farm" 2>/dev/null; wait "$farm" 2>/dev/null || true
shot offline-min-width 8
kill "$agentPid"; wait "$agentPid" 2>/dev/null || true; agentPid=

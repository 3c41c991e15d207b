#!/usr/bin/env bash
# Screenshots of the agent on a virtual display, against a local reference
# farm: the login dialog; the home tab while the farm's web side does not
# answer, then with its news and a published beta on offer; "About" offering
# that beta; the settings panel with a tooltip, the file dialog and the ID
# switcher; the notes panel and a note's link menu; at the smallest window long
# names, a two-digit note count, a tooltip and the offline header; the job
# status tab (2,000 jobs of two accounts, the action menu, the power and budget
# dialogs, the logs popup, the load popup, the farm not answering) at 1024x768
# and 1920x1080; the submit
# tab through a whole submission; then the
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
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1200x24" env VANTORELL_IN_XVFB=1 "$0" "$out"
fi

farmsim=$build/tools/farmsim/vantorell-farmsim
agent=$build/src/vantorell-agent
tmp=$(mktemp -d /tmp/vantorell-shots.XXXXXX)
mkdir -p "$tmp/home" "$tmp/share" "$tmp/run" "$tmp/farm"
chmod 700 "$tmp/run"
export HOME=$tmp/home XDG_DATA_HOME=$tmp/share XDG_RUNTIME_DIR=$tmp/run VANTORELL_DEPLOYMENT=$tmp/deployment.json
unset QT_QPA_PLATFORM
printf vantorell | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true

# Slow frames, so the jobs of the job status shots stay in their states.
"$farmsim" --state "$tmp/farm" --listen 127.0.0.1:0 --render-seconds-per-frame 60 --write-deployment "$VANTORELL_DEPLOYMENT" >"$tmp/farm.log" 2>&1 &
farm=$!
agentPid=
cleanup() {
  # Either may have ended already; that is no failure of the run.
  [ -n "$agentPid" ] && kill "$agentPid" 2>/dev/null || true
  kill "$farm" 2>/dev/null || true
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

shot() { sleep "${2:-2}"; import -window root -crop 1280x800+0+0 +repage "$out/$1.png"; echo "$out/$1.png"; }
# The agent's window, or the newest window of that title, alone.
shotWindow() {
  sleep "${3:-1.5}"
  local id
  id=$(xdotool search --onlyvisible --name "$2" | tail -1 || true)
  if [ -z "$id" ]; then echo "no window \"$2\" for $1" >&2; return 0; fi
  import -window "$id" "$out/$1.png"; echo "$out/$1.png"
}
ctl() { "$farmsim" ctl --state "$tmp/farm" "$@" >/dev/null; }
waitForWindow() { xdotool search --sync --onlyvisible --name "$1" >/dev/null; }
click() { xdotool mousemove $1 click 1; }

# SHOTS_ONLY=jobstatus renders the job status tab's pictures alone, SHOTS_ONLY=submit the submit tab's.
submitShots() {
  mkdir -p "$tmp/submit"
  "$build/tests/screens/vantorell-submit-screens" "$out" "$farmsim" "$tmp/farm" "$tmp/submit"
}
if [ "${SHOTS_ONLY:-}" = submit ]; then
  submitShots
  exit 0
fi
if [ -z "${SHOTS_ONLY:-}" ]; then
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
timeout 10 bash -c "$(declare -f waitForWindow); waitForWindow '^About\$'"
# No window manager here keeps a dialog above its window.
xdotool search --onlyvisible --name '^About$' windowraise
shot about-update 1
# Without a window manager the box may not have the keyboard: give it first.
aboutId=$(xdotool search --onlyvisible --name '^About$' | tail -1 || true)
if [ -n "$aboutId" ]; then xdotool windowfocus --sync "$aboutId" 2>/dev/null || true; fi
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

# 5a. The submit tab: its version grid, the analysis under way, the warnings,
# the form with cameras, a refused field and the two popups, each driven
# through the tab's own widgets against the same farm.
submitShots
fi
# 5b. The job status tab at a studio's scale: 2,000 jobs in mixed states, a
# fifth of them from a second account of the same customer, one held, one
# cancelled, one uploading; the newest rendering its last frames; at 1024x768
# and 1920x1080.
host=$(hostname)
second=98765432109876543210
ctl link-accounts 12345678901234567890 $second
ctl add-jobs 12345678901234567890 1580 rendering,downloaded,rendering,held,suspended,merging,downloaded,cancelled,uploading,rendering host="$host"
ctl add-jobs $second 400 rendering,downloaded,suspended,downloading host=studio-b
first=$("$farmsim" ctl --state "$tmp/farm" add-jobs 12345678901234567890 9 rendering,uploading,held,suspended,rendering,downloaded,cancelled,merging,rendering host="$host" | awk '{print $2}')
# The first row: the oldest job, rendering its last two frames (two slices), with a budget.
ctl set-job "$first" "{\"starttime\": $(( $(date +%s) + 60 )), \"scenefile\": \"/Volumes/Projects/2026/Harbour Lights/shots/sh040_lighthouse_exterior_dusk/lighting/sh040_lighthouse_exterior_dusk_v017_final_final.blend\", \"framecount\": 42, \"pending\": [41, 42], \"delivered\": \"1-40\", \"progress\": \"95%\", \"renderorder\": \"random\", \"budget\": \"60\", \"power\": 0.8}"
ctl add-jobs 12345678901234567890 1 rendering host="$host" processor=GPU
ctl add-jobs $second 3 rendering,suspended,downloading host=studio-b
ctl add-jobs 55555555555555555555 6 rendering host=elsewhere
ctl add-jobs 55555555555555555555 2 rendering host=elsewhere processor=GPU
ini="$XDG_DATA_HOME/Vantorell/Vantorell Agent.ini"
mkdir -p "$XDG_DATA_HOME/Vantorell"
for size in 1024x768 1920x1080; do
  w=${size%x*}; h=${size#*x}
  printf '[Main]\nAgentGUID = 12345678901234567890\nAgentWindowTab = 2\nAgentWindowLocation = 0,0,%s,%s\n' "$w" "$h" >"$ini"
  "$agent" >"$tmp/agent-$size.log" 2>&1 &
  agentPid=$!
  timeout 60 bash -c "$(declare -f waitForWindow); waitForWindow '^Vantorell Agent\$'"
  win=$(xdotool search --onlyvisible --name '^Vantorell Agent$' | head -1)
  shotWindow "jobstatus-$size" '^Vantorell Agent$' 6
  # The action menu of the first row (the table starts under the band and header).
  xdotool mousemove --window "$win" 200 "${ROW_Y:-214}" click 1 click 3
  sleep 1
  import -window root -crop "${w}x${h}+0+0" +repage "$out/jobstatus-menu-$size.png"; echo "$out/jobstatus-menu-$size.png"
  # The keyboard skips the greyed Open Output Folder: Show Logs, Change Power, Change Budget.
  xdotool key Down Down Return
  shotWindow "jobstatus-power-$size" '^Vantorell$'
  xdotool key Escape; sleep 0.5
  xdotool mousemove --window "$win" 200 "${ROW_Y:-214}" click 3; sleep 0.5
  xdotool key Down Down Down Return
  shotWindow "jobstatus-budget-$size" '^Vantorell$'
  xdotool key Escape; sleep 0.5
  xdotool mousemove --window "$win" 200 "${ROW_Y:-214}" click 3; sleep 0.5
  xdotool key Down Return
  shotWindow "jobstatus-logs-$size" '^Vantorell Job Logs' 4
  xdotool key Escape; sleep 0.5
  xdotool mousemove --window "$win" $((w - ${LOAD_FROM_RIGHT:-300})) "${LOAD_Y:-70}" click 1
  shotWindow "jobstatus-load-$size" '^Vantorell CPU Load$' 4
  xdotool key Escape; sleep 0.5
  # The farm stops answering the job list: the last list stays, with a quiet line.
  ctl ignore joblist6 1000
  sleep 17
  shotWindow "jobstatus-stale-$size" '^Vantorell Agent$' 1
  ctl ignore joblist6 0
  kill "$agentPid"; wait "$agentPid" 2>/dev/null || true; agentPid=
done
[ -n "${SHOTS_ONLY:-}" ] && exit 0
# 5c. The plug-ins tab and the relax games, at the window's minimum size and on a larger screen.
"$root/scripts/screenshots-relax.sh" "$out" 1024x768 min
xvfb-run -a -s "-screen 0 1920x1200x24" "$root/scripts/screenshots-relax.sh" "$out" 1920x1170 large
# 5d. Long names, a two-digit unread count and the settings tooltip at the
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

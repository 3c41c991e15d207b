#!/usr/bin/env bash
# Screenshots of the agent on a virtual display, against a local reference
# farm: the login dialog, the home tab, the settings panel with its ID
# switcher, the notes panel after the farm sent a note, and the job status tab
# (a dozen jobs of two accounts, the action menu, the power and budget
# dialogs, the logs popup, the load popup) at 1024x768 and at 1800x1050.
# PNGs go to $1 (default build/screenshots).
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
  [ -n "$agentPid" ] && kill "$agentPid" 2>/dev/null
  kill "$farm" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
for _ in $(seq 150); do [ -s "$VANTORELL_DEPLOYMENT" ] && break; sleep 0.2; done
[ -s "$VANTORELL_DEPLOYMENT" ] || { echo "the farm did not start" >&2; cat "$tmp/farm.log" >&2; exit 1; }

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

# 5. The job status tab: a dozen jobs in varied states, three of them from a
# second account of the same customer, at two window sizes.
host=$(hostname)
second=98765432109876543210
ctl link-accounts 12345678901234567890 $second
first=$("$farmsim" ctl --state "$tmp/farm" add-jobs 12345678901234567890 9 rendering,uploading,held,suspended,rendering,downloaded,cancelled,merging,rendering host="$host" | awk '{print $2}')
# The first row: the oldest job, rendering its last two frames (two slices), with a budget.
ctl set-job "$first" "{\"starttime\": $(( $(date +%s) - 4 * 86400 )), \"framecount\": 42, \"pending\": [41, 42], \"delivered\": \"1-40\", \"progress\": \"95%\", \"renderorder\": \"random\", \"budget\": \"60\", \"power\": 0.8}"
ctl add-jobs 12345678901234567890 1 rendering host="$host" processor=GPU
ctl add-jobs $second 3 rendering,suspended,downloading host=studio-b
ctl add-jobs 55555555555555555555 6 rendering host=elsewhere
ctl add-jobs 55555555555555555555 2 rendering host=elsewhere processor=GPU
ini="$XDG_DATA_HOME/Vantorell/Vantorell Agent.ini"
for size in 1024x768 1800x1050; do
  w=${size%x*}; h=${size#*x}
  printf '[Main]\nAgentGUID = 12345678901234567890\nAgentWindowTab = 2\nAgentWindowLocation = 0,0,%s,%s\n' "$w" "$h" >"$ini"
  "$agent" >"$tmp/agent-$size.log" 2>&1 &
  agentPid=$!
  timeout 60 bash -c "$(declare -f waitForWindow); waitForWindow '^Vantorell Agent\$'"
  win=$(xdotool search --onlyvisible --name '^Vantorell Agent$' | head -1)
  shotWindow "jobstatus-$size" '^Vantorell Agent$' 6
  # The action menu of the first row (the table starts under the band and header).
  xdotool mousemove --window "$win" 200 "${ROW_Y:-178}" click 1 click 3
  sleep 1
  import -window root -crop "${w}x${h}+0+0" +repage "$out/jobstatus-menu-$size.png"; echo "$out/jobstatus-menu-$size.png"
  # Change Power is the first entry the keyboard reaches after Show Logs.
  xdotool key Down Down Down Return
  shotWindow "jobstatus-power-$size" '^Vantorell$'
  xdotool key Escape; sleep 0.5
  xdotool mousemove --window "$win" 200 "${ROW_Y:-178}" click 3; sleep 0.5
  xdotool key Down Down Down Down Return
  shotWindow "jobstatus-budget-$size" '^Vantorell$'
  xdotool key Escape; sleep 0.5
  xdotool mousemove --window "$win" 200 "${ROW_Y:-178}" click 3; sleep 0.5
  xdotool key Down Return
  shotWindow "jobstatus-logs-$size" '^Vantorell Job Logs' 4
  xdotool key Escape; sleep 0.5
  xdotool mousemove --window "$win" $((w - ${LOAD_FROM_RIGHT:-200})) "${LOAD_Y:-70}" click 1
  shotWindow "jobstatus-load-$size" '^Vantorell CPU Load$' 4
  xdotool key Escape; sleep 0.5
  kill "$agentPid"; wait "$agentPid" 2>/dev/null || true; agentPid=
done

#!/usr/bin/env bash
# Called by screenshots.sh on a virtual display, with its farm, HOME and
# settings in place: the plug-ins tab with an installed and a missing
# version, and each relax game at its start and mid-game, in a window of the
# given size. Usage: screenshots-relax.sh OUT_DIR WIDTHxHEIGHT SUFFIX
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=$1 size=$2 suffix=$3
agent=$build/src/vantorell-agent
ini=$XDG_DATA_HOME/Vantorell/"Vantorell Agent.ini"
w=${size%x*} h=${size#*x}
logs=$(dirname "$ini")

# Cinema 4D 2024 has the plug-in installed; 2025 has a preferences folder
# without it; the other versions have none (their rows ask for a folder).
prefs=$HOME/Library/Preferences/MAXON
rm -rf "$prefs"
mkdir -p "$prefs/Cinema 4D 2024_5F3A91C2/Plugins" "$prefs/Cinema 4D 2025_0B7E4D11"
cp -r "$root/resources/Vantorell for C4D" "$prefs/Cinema 4D 2024_5F3A91C2/Plugins/"

agentPid=
stop() { [ -n "$agentPid" ] && { kill "$agentPid" 2>/dev/null; wait "$agentPid" 2>/dev/null || true; }; agentPid=; }
trap stop EXIT

# Starts the agent on a tab (3 relax, 4 plug-ins) with this game data and takes one picture.
shotOf() {
  local name=$1 tab=$2 games=$3
  mkdir -p "$(dirname "$ini")"
  cat >"$ini" <<INI
[Main]
AgentGUID = 12345678901234567890
enable_relaxers = True
AgentWindowTab = $tab
AgentWindowLocation = "0,0,$w,$h"
game_data = '$games'
INI
  # A second try when the window does not come: a busy machine's display can drop a client.
  for attempt in 1 2; do
    "$agent" >"$logs/agent-$name-$suffix.log" 2>&1 &
    agentPid=$!
    if timeout 60 bash -c 'until xdotool search --onlyvisible --name "^Vantorell Agent\$" >/dev/null 2>&1; do sleep 0.2; done'; then
      sleep 3
      import -window root "$out/$name-$suffix.png"
      echo "$out/$name-$suffix.png"
      stop
      return 0
    fi
    echo "no window for $name ($suffix), attempt $attempt:" >&2
    tail -3 "$logs/agent-$name-$suffix.log" >&2
    stop
  done
  return 1
}

shotOf plugins 4 '{}'
shotOf traffic-start 3 '{"selected_game": "traffic", "traffic": {"difficulty": 3, "board": null}}'
# Master, a few moves in: I one step right, N one step up.
shotOf traffic-mid 3 '{"selected_game": "traffic", "traffic": {"difficulty": 3, "board": [["A", false, 3, 2], ["M", true, 0, 0], ["I", false, 2, 0], ["J", true, 4, 0], ["K", true, 1, 1], ["L", true, 2, 1], ["N", true, 5, 0], ["O", false, 0, 3], ["B", true, 3, 3], ["C", true, 2, 4], ["D", false, 4, 4], ["E", false, 0, 5], ["F", false, 3, 5]]}}'
shotOf sweep-start 3 '{"selected_game": "mark_and_sweep", "mark_and_sweep": 1}'
board=$(/usr/bin/python3 "$root/scripts/sweep_midgame.py")
shotOf sweep-mid 3 "{\"selected_game\": \"mark_and_sweep\", \"mark_and_sweep\": 1, \"mark_and_sweep_board\": $board}"

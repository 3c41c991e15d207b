#!/usr/bin/env bash
# Runs the agent against a local reference farm on loopback.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
state=${VANTORELL_DEMO_STATE:-${XDG_DATA_HOME:-$HOME/.local/share}/vantorell-farmsim-demo}
farmsim=$build/tools/farmsim/vantorell-farmsim
mkdir -p "$state"
if [ ! -x "$farmsim" ]; then
  echo "The reference farm is not built yet." >&2
  exit 1
fi
# The demo farm tunes its agents to look for news and builds within seconds
# and to restart into a new build after a minute without use (edit to taste).
if [ ! -f "$state/parameters.json" ]; then
  cat > "$state/parameters.json" <<'JSON'
{
  "UpdateNewsInitialInterval": 2000,
  "UpdateNewsRepeatInterval": 300000,
  "UpdateVersionsInitialInterval": 5000,
  "UpdateVersionsRepeatInterval": 60000,
  "SubversionDownloadRetryInterval": 60000,
  "RestartIdleTimeout": 60000,
  "RestartIdleMax": 600000
}
JSON
fi
rm -f "$state/deployment.json"
"$farmsim" --state "$state" --web 127.0.0.1:48783 --write-deployment "$state/deployment.json" &
farm=$!
trap 'kill $farm 2>/dev/null; wait $farm 2>/dev/null || true' EXIT INT TERM
for _ in $(seq 50); do [ -s "$state/deployment.json" ] && break; sleep 0.2; done
export VANTORELL_DEPLOYMENT=$state/deployment.json
args=("$@")
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  # Nobody could answer the login dialog offscreen: log in with a demo ID
  # when none is stored yet, and run without a window.
  export QT_QPA_PLATFORM=offscreen
  data=${XDG_DATA_HOME:-$HOME/.local/share}/Vantorell
  ini="$data/Vantorell Agent.ini"
  "$root/scripts/demo-login.sh" "$ini"
  args=(-hide "${args[@]}")
  echo "No display: the agent runs offscreen with no window, logged in with the ID in $ini; its log is in $data/logs."
fi
# A sample job of our own to submit first: a small Maya project with two
# cameras, a texture, a referenced prop, and one texture deliberately missing
# (the submit tab names it before the job goes out).
sample=${VANTORELL_DEMO_JOB:-${XDG_DATA_HOME:-$HOME/.local/share}/vantorell-demo-job}
if [ ! -f "$sample/scenes/demo_room.ma" ]; then
  mkdir -p "$sample/scenes/props" "$sample/sourceimages"
  printf 'workspace -fr "images" "images";\n' > "$sample/workspace.mel"
  printf '//Maya ASCII 2020 scene\nrequires maya "2020";\n' > "$sample/scenes/props/lamp.ma"
  # A small striped texture (a PGM image is plain bytes).
  { printf 'P5 64 64 255\n'; for _ in $(seq 64); do head -c 32 /dev/zero | tr '\0' '\200'; head -c 32 /dev/zero | tr '\0' '\377'; done; } \
    > "$sample/sourceimages/floor.pgm"
  cat > "$sample/scenes/demo_room.ma" <<'SCENE'
//Maya ASCII 2020 scene
//Name: demo_room.ma
requires maya "2020";
file -r -ns "lamp" -dr 1 -rfn "lampRN" -typ "mayaAscii" "scenes/props/lamp.ma";
currentUnit -l centimeter -a degree -t film;
createNode transform -s -n "persp";
createNode camera -s -n "perspShape" -p "persp";
createNode camera -n "frontShape" -p "front_cam";
createNode camera -n "topShape" -p "top_cam";
createNode file -n "floor";
	setAttr ".ftn" -type "string" "sourceimages/floor.pgm";
createNode file -n "wallpaper";
	setAttr ".ftn" -type "string" "sourceimages/wallpaper_missing.png";
createNode renderGlobals -s -n ":defaultRenderGlobals";
	setAttr ".ren" -type "string" "mayaSoftware";
	setAttr ".endFrame" 3;
createNode resolution -s -n ":defaultResolution";
	setAttr ".w" 640;
	setAttr ".h" 360;
// End of demo_room.ma
SCENE
fi
echo "A sample job to submit: $sample/scenes/demo_room.ma (Maya 2020; drop it on the window or choose it on the"
echo "Submit job tab). Its texture sourceimages/wallpaper_missing.png is missing on purpose."
echo "The reference farm's state is in $state; its web side (news, versions, builds) is https://127.0.0.1:48783/."
echo "Push to the agent with:"
echo "  $farmsim ctl --state $state note|hold|send-file|exit ..."
echo "Publish this agent as a new build, which the agent finds within a minute and installs:"
echo "  $farmsim ctl --state $state publish stable 4.12"
"$build/src/vantorell-agent" "${args[@]}" || echo "The agent ended with status $?."
echo "The farm keeps running (state in $state); press Ctrl-C to stop it."
wait $farm

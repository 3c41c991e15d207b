#!/usr/bin/env bash
# Logs the demo in when nobody can answer the login dialog: stores the demo
# ID in the agent's settings file (the one argument) unless an ID is stored
# there already. The agent indents keys under their section, and a second
# AgentGUID line would make it refuse the file, so an existing line is
# changed in place, never added to.
set -euo pipefail
ini=$1
id=12345678901234567890
key='^[[:space:]]*AgentGUID[[:space:]]*='
if grep -Eiqs "$key[[:space:]]*['\"]?[0-9]" "$ini"; then exit 0; fi
mkdir -p "$(dirname "$ini")"
if grep -Eiqs "$key" "$ini"; then
  sed -i -E "s/($key).*/\\1 $id/I" "$ini"
elif grep -Eqs '^[[:space:]]*\[Main\][[:space:]]*$' "$ini"; then
  sed -i -E "0,/^[[:space:]]*\\[Main\\][[:space:]]*\$/s//&\\n    AgentGUID = $id/" "$ini"
else
  printf '[Main]\n    AgentGUID = %s\n' "$id" >> "$ini"
fi

# Sourced, not run: a private HOME, runtime and data folder for one run of the
# tests or benchmarks (removed when the script ends), offscreen Qt, no display.
# The caller names the run: private_session tests.
private_session() {
  tmp=$(mktemp -d "/tmp/vantorell-$1.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/home" "$tmp/run"
  chmod 700 "$tmp/run"
  export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run XDG_DATA_HOME=$tmp/home/.local/share
  export QT_QPA_PLATFORM=offscreen
  unset DISPLAY
}

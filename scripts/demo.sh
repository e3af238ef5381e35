#!/usr/bin/env bash
# Sets everything up and builds, then shows the main road of ostrel-zvr-git
# on a set-up of its own: a bare remote served by git daemon on 127.0.0.1,
# two teammates' clones of it, and a backend process for each, driven by the
# bundled client the way a design tool drives it. Ada locks the board, Bob's
# lock is refused naming Ada, Bob lists the claims with the client and with
# plain git, Ada checks the board in and unlocks it, Bob's backend tells him
# the lock is gone and Bob locks it. Every request and reply is printed on
# one line; any unexpected answer ends the demo with a non-zero exit code.
# Processes and folders are cleaned up on exit.
#
#   scripts/demo.sh                                  build the two programs, then the story
#   scripts/demo.sh --program PATH --client PATH     the story with programs built already
#
# Only the backend and the client are built; the build's output goes to
# demo-build.log in the build folder, shown only when the build fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
program="$build_dir/plugins/zvr/server/ostrel-zvr-git"
client="$build_dir/tools/zvr-client"
build=true

usage() {
  echo "usage: scripts/demo.sh [--program PATH --client PATH]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --program) program="$2" ;;
    --client) client="$2" ;;
    *) usage ;;
  esac
  build=false
  shift 2
done

if "$build"; then
  echo "Building ostrel-zvr-git and zvr-client (the first build takes a few minutes) ..."
  mkdir -p "$build_dir"
  log="$build_dir/demo-build.log"
  if ! BUILD_DIR="$build_dir" TARGETS="ostrel-zvr-git zvr-client" "$root/scripts/setup.sh" \
    >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "demo: the build failed; its whole output is in $log" >&2
    exit 1
  fi
fi
board="boards/amp.ostrel_pcb"

work="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# A demo stopped by a signal cleans up as well.
trap 'exit 130' INT
trap 'exit 143' TERM

# Nothing of the user's own git or SSH configuration takes part.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" GIT_CONFIG_NOSYSTEM=1
unset SSH_AUTH_SOCK
mkdir -p "$HOME"

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "demo: $*" >&2
  exit 1
}

# --- The remote --------------------------------------------------------------
step "A bare remote with one board, served by git daemon on 127.0.0.1"
git init -q --bare -b main "$work/remote/design.git"
git init -q -b main "$work/seed"
mkdir -p "$work/seed/boards"
echo "amplifier, first routing" >"$work/seed/$board"
git -C "$work/seed" add -A
git -C "$work/seed" -c user.name=Seed -c user.email=seed@example.org commit -qm "First board"
git -C "$work/seed" push -q "$work/remote/design.git" main

# A free port: ports are tried until the daemon answers on one.
url=""
for _ in $(seq 1 20); do
  port=$((20000 + RANDOM % 40000))
  git daemon --listen=127.0.0.1 --port="$port" --base-path="$work/remote" --export-all \
    --enable=receive-pack --reuseaddr "$work/remote" 2>"$work/daemon.log" &
  daemon=$!
  for _ in $(seq 1 50); do
    if git ls-remote "git://127.0.0.1:$port/design.git" >/dev/null 2>&1; then
      url="git://127.0.0.1:$port/design.git"
      break
    fi
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$url" ]; then
    pids+=("$daemon")
    break
  fi
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
done
[ -n "$url" ] || fail "git daemon could not be started"
echo "$url"

# --- Two teammates -----------------------------------------------------------
export OSTREL_ZVR_TOKEN="demo-$RANDOM$RANDOM"
export OSTREL_ZVR_POLL_INTERVAL_MS=300

# Clones the remote for the teammate and starts a backend for the clone, with
# a listener on its events address that writes each event to a file.
start_teammate() {
  local name="$1" email="$2"
  git clone -q "$url" "$work/$name"
  git -C "$work/$name" config user.name "$name"
  git -C "$work/$name" config user.email "$email"
  mkdir -p "$work/$name.data"
  "$client" --events "ipc://$work/$name.events" watch >"$work/$name.events.log" &
  pids+=("$!")
  OSTREL_ZVR_DATA_DIR="$work/$name.data" "$program" --control "ipc://$work/$name.control" \
    --events "ipc://$work/$name.events" --parent-pid $$ &
  pids+=("$!")
  backends+=("$!")
}

# Runs the teammate's requests, each answer expected to carry the code.
as() {
  local name="$1" code="$2"
  shift 2
  "$client" --control "ipc://$work/$name.control" --workspace-root "$work/$name" \
    --workspace-id "ws-$name" --brief --expect "$code" "$@"
}

step "Two clones, Ada's and Bob's, each with its own backend"
backends=()
start_teammate Ada ada@example.org
start_teammate Bob bob@example.org
as Ada OK hello
as Bob OK hello

step "Ada locks the board: her claim goes to the remote"
as Ada OK lock "$board"

step "Bob's lock is refused, naming Ada"
refusal="$(as Bob LOCKED_BY_OTHER lock "$board")"
echo "$refusal"
grep -q 'Being edited by Ada' <<<"$refusal" || fail "the refusal does not name Ada"

step "Anyone sees the claims: the client's list, or plain git on the remote"
as Bob OK locks
git -C "$work/Bob" ls-remote origin 'refs/ostrel/*'

step "Ada checks in her change (a commit in place, not pushed) and unlocks"
echo "amplifier, power rail routed" >"$work/Ada/$board"
as Ada OK checkin "$board" "Route the power rail"
git -C "$work/Ada" log -1 --format='   git log: %h %an: %s'
as Ada OK unlock "$board"

step "Bob's backend sees the claim go and tells him"
unlocked=""
for _ in $(seq 1 300); do
  unlocked="$(grep -m1 "EVENT_ITEM_UNLOCKED.*item_id: \"$board\"" "$work/Bob.events.log" || true)"
  [ -n "$unlocked" ] && break
  sleep 0.1
done
[ -n "$unlocked" ] || fail "Bob was not told that the board was unlocked"
echo "$unlocked"

step "Bob locks the board"
as Bob OK lock "$board"

step "Both say goodbye"
as Ada OK bye
as Bob OK bye
for backend in "${backends[@]}"; do
  status=0
  wait "$backend" || status=$?
  [ "$status" -eq 0 ] || fail "a backend exited with $status"
done
echo "both backends exited with 0"

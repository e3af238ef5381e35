#!/usr/bin/env bash
# Sets everything up, starts ostrel-zvr-git the way a design tool does, and
# drives it with the bundled client: Hello, Ping, GetCapabilities, Bye.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/workspace" "$work/data"
git -C "$work/workspace" init -q

export OSTREL_ZVR_TOKEN="demo-$RANDOM$RANDOM"
export OSTREL_ZVR_DATA_DIR="$work/data"
control="ipc://$work/control.ipc"
events="ipc://$work/events.ipc"

"$build_dir/plugins/zvr/server/ostrel-zvr-git" \
  --control "$control" --events "$events" --parent-pid $$ &
backend=$!

"$build_dir/tools/zvr-client" --control "$control" --workspace-root "$work/workspace" \
  hello ping caps bye

# Under `set -e` a failing wait would end the script before the code is shown.
status=0
wait "$backend" || status=$?
echo "ostrel-zvr-git exited with $status"
exit "$status"

#!/usr/bin/env bash
# Checks that the includes between the workspace backend's folders run one
# way, from the request handlers down to the shared helpers: a file may
# include from its own folder and from the folders after it in LAYERS, never
# from one before it. Prints each include that runs upwards and fails when
# there is one.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base=plugins/zvr/git
LAYERS=(requests libraries lifecycle records remote shared)

rank() {
  local i
  for i in "${!LAYERS[@]}"; do
    if [ "${LAYERS[$i]}" = "$1" ]; then
      echo "$i"
      return
    fi
  done
  echo -1
}

status=0
for part in "${LAYERS[@]}"; do
  from=$(rank "$part")
  while IFS=: read -r file line include; do
    to_part=${include#"$base/"}
    to_part=${to_part%%/*}
    to=$(rank "$to_part")
    if [ "$to" -lt "$from" ]; then
      echo "$file:$line: $part includes $include from $to_part, a folder above it" >&2
      status=1
    fi
  done < <(cd "$root" && grep -rnoE "^#include \"$base/[a-z_]+/[^\"]+\"" "$base/$part" \
             | sed -E 's/#include "([^"]+)"/\1/')
done

exit "$status"

#!/usr/bin/env bash
# Installs Subversion (svn, svnadmin, svnserve) from Debian for the claims
# benchmark, which compares a claim with an svn lock. Nothing else needs it,
# so the project's own set-up leaves it out. Does nothing when it is there.
set -euo pipefail

if command -v svn >/dev/null && command -v svnadmin >/dev/null && command -v svnserve >/dev/null; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get install -y --no-install-recommends subversion; then
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends subversion
fi

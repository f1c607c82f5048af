#!/usr/bin/env bash
# The statistics server's systemd unit as the build configures it: `systemd-analyze verify` finds
# nothing wrong with it, and its sandbox keeps the exposure `systemd-analyze security` gives at 2.0
# or below. Skipped (status 77) where systemd-analyze is not installed.
#   statistics_unit_test.sh <configured unit> <statistics_server program>
set -euo pipefail
unit=$1
server=$2

if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze is not installed (package systemd)"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# verify checks that the program exists: the copy names the one of this build.
checked="$scratch/devtools-statistics.service"
sed "s|^ExecStart=[^ ]*|ExecStart=$server|" "$unit" >"$checked"
grep -q "^ExecStart=$server " "$checked" || { echo "FAIL: no ExecStart line in $unit"; exit 1; }

if ! out=$(systemd-analyze verify "$checked" 2>&1) || grep -q devtools-statistics <<<"$out"; then
  echo "FAIL: systemd-analyze verify:"
  echo "$out"
  exit 1
fi
echo "verify: no findings"

# --threshold counts tenths: 20 is an exposure of 2.0.
if ! out=$(systemd-analyze security --offline=yes --threshold=20 "$checked" 2>&1); then
  echo "FAIL: exposure above 2.0:"
  echo "$out"
  exit 1
fi
grep "Overall exposure level" <<<"$out"

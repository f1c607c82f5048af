#!/usr/bin/env bash
# The repository layout tool with --signing-key: every executable of every branch folder has a
# signature in the branch's signatures/ that `minisign -V` accepts for that file and whose trusted
# comment names the tool; metadata.json lists no "signatures" tool; a layout without the key has
# no signatures. Skipped (status 77) where minisign is not installed.
#   layout_signing_test.sh <layout_repository.py>
set -euo pipefail
layout=$1

fail() { echo "FAIL: $*"; exit 1; }
if ! command -v minisign >/dev/null; then
  echo "skipped: minisign is not installed (scripts/setup installs it)"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

minisign -G -W -p signing.pub -s signing.key >/dev/null </dev/null
key_line=$(sed -n 2p signing.pub)
printf '#!/bin/sh\necho one\n' >one
printf '#!/bin/sh\necho two\n' >two
tools=(--tool sensor_check=one --tool log_collector=two --pull-request 12)
repo=$("$layout" signed "${tools[@]}" --signing-key signing.key)

checked=0
for branch in master develop pull-requests/12; do
  for tool in sensor_check log_collector; do
    signature="$repo/$branch/signatures/$tool.minisig"
    [[ -f "$signature" ]] || fail "no signature $signature"
    out=$(minisign -V -P "$key_line" -m "$repo/$branch/$tool" -x "$signature" 2>&1) ||
      fail "minisign -V refused $branch/$tool: $out"
    grep -q $'^Trusted comment: timestamp:[0-9]*\tfile:'"$tool"$'\thashed$' <<<"$out" ||
      fail "the trusted comment of $branch/$tool does not name it: $out"
    checked=$((checked + 1))
  done
done
# A signature holds for its own tool only.
if minisign -V -P "$key_line" -m "$repo/develop/log_collector" -x "$repo/develop/signatures/sensor_check.minisig" \
  >/dev/null 2>&1; then
  fail "one tool's signature was accepted for another"
fi

# The tools metadata.json names are the laid-out ones: master's keys, and the files directly in each
# other branch folder (how the launcher reads them); the signatures are listed among the files.
python3 - "$repo/metadata.json" <<'PY'
import json, sys
metadata = json.load(open(sys.argv[1]))
tools = {"sensor_check", "log_collector"}
assert set(metadata["master"]) == tools, metadata["master"]
branches = [("develop", metadata["develop"]["list_of_files"])]
branches += [(f"pull-requests/{pr['number']}", pr["list_of_files"]) for pr in metadata["pull_requests"]]
for branch, files in branches:
    direct = {f.rsplit("/", 1)[1] for f in files if f.rsplit("/", 1)[0].endswith(branch)}
    assert direct == tools, (branch, direct)
    signatures = {f for f in files if f.rsplit("/", 1)[0].endswith(branch + "/signatures")}
    assert len(signatures) == 2, (branch, signatures)
PY

# A tool cannot be named like the folder.
if "$layout" refused --tool signatures=one >/dev/null 2>&1; then
  fail "a tool named signatures was laid out"
fi

unsigned=$("$layout" unsigned "${tools[@]}")
[[ -z "$(find "$unsigned" -path '*signatures*')" ]] || fail "a layout without a key has signatures"
echo "ok: $checked signatures verified"

#!/usr/bin/env bash
# Two operator accounts on one device. Run by packaging_test.sh as root in a mount namespace of
# its own, where /tmp is a fresh tmpfs: the shared log folders start missing, as after a boot
# without the package's tmpfiles.d entry, and no other run's folders are touched. Two test
# accounts are made for the run and removed after it. Account A starts the launcher first, then
# account B: both launchers start and log, the folders are world-writable with the sticky bit,
# and each account's log file is readable by that account only.
#   packaging_accounts.sh <unpacked root> <install prefix> <folder of this check> <settings file>
set -euo pipefail

root=$1
prefix=$2
folder=$3
settings=$4
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

# The fresh /tmp would hide whatever lies below the old one, the unpacked packages too when the
# build tree is there. So it is made at a mount point of its own first, the packages, the homes
# and the settings are made reachable inside it, and only then is it moved onto /tmp. The test
# accounts then also need no way through the folders that hold the build tree.
fresh="$folder/fresh tmp"
mkdir -p "$fresh" "$folder/homes"
chmod 0755 "$folder/homes"
mount -t tmpfs -o mode=1777 devtools-accounts "$fresh"
# A blank in the name, as in the scratch folder's: it catches quoting faults in the starter.
view="devtools accounts"
mkdir -p "$fresh/$view/root" "$fresh/$view/homes"
chmod 0755 "$fresh/$view"
mount --bind "$root" "$fresh/$view/root"
mount --bind "$folder/homes" "$fresh/$view/homes"
install -m 0644 "$settings" "$fresh/$view/settings.toml"
mount --move "$fresh" /tmp

p="/tmp/$view/root$prefix"
scratch="/tmp/$view/homes"
settings="/tmp/$view/settings.toml"
[[ -x "$p/bin/devtools-updater" ]] || fail "the starter is not reachable in the new /tmp: $p/bin/devtools-updater"

accounts=()
launcher_pid=""
cleanup() {
  if [[ -n $launcher_pid ]] && kill -0 "$launcher_pid" 2>/dev/null; then
    kill -KILL "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
  fi
  local account
  for account in "${accounts[@]}"; do
    userdel "$account" >/dev/null 2>&1 || true
  done
}
trap cleanup EXIT

alive() {  # alive PID: the process runs (a child that ended stays a zombie until waited for)
  local state
  state=$(sed -E 's/.*\) ([A-Za-z]).*/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}

logged_start() {  # logged_start WORK: the log file that holds a launcher start from WORK
  { grep -lF -- "executable=\"$1/autorun\"" /tmp/autorun/log/*.log 2>/dev/null || true; } | head -n 1
}

# run_as ACCOUNT: starts the starter as ACCOUNT in its own home, waits (bounded) until the
# launcher has logged its start, then stops it; the log file is left in run_log.
run_as() {
  local account=$1 home="$scratch/home-$1" log=""
  local work="$home/.local/share/devtools-updater"
  mkdir -p "$home"
  chown "$account:$account" "$home"
  chmod 0700 "$home"
  setpriv --reuid="$account" --regid="$account" --init-groups \
    env -i PATH=/usr/bin:/bin HOME="$home" DEVTOOLS_SETTINGS="$settings" QT_QPA_PLATFORM=offscreen \
    ASAN_OPTIONS=detect_leaks=0 "$p/bin/devtools-updater" >"$scratch/$account.out" 2>&1 &
  launcher_pid=$!
  for _ in $(seq 300); do
    log=$(logged_start "$work")
    [[ -n $log ]] && break
    alive "$launcher_pid" || { cat "$scratch/$account.out" >&2; fail "$account: the launcher ended before it logged"; }
    sleep 0.1
  done
  [[ -n $log ]] || { cat "$scratch/$account.out" >&2; fail "$account: the launcher logged no start"; }
  [[ $(readlink "/proc/$launcher_pid/exe") == "$work/autorun" ]] || fail "$account: not the launcher of $work"
  kill -TERM "$launcher_pid"
  wait "$launcher_pid" 2>/dev/null || true
  launcher_pid=""
  run_log=$log
}

for side in a b; do
  account="dtpk$$$side"
  useradd --no-create-home --user-group --shell /usr/sbin/nologin --comment "packaging test" "$account" ||
    fail "cannot make the test account $account"
  accounts+=("$account")
done
first=${accounts[0]}
second=${accounts[1]}

run_as "$first"
first_log=$run_log
for folder in /tmp/autorun /tmp/autorun/log; do
  [[ $(stat -c %a "$folder") == 1777 ]] || fail "the first launcher made $folder with mode $(stat -c %a "$folder")"
done
run_as "$second"
second_log=$run_log
[[ $second_log != "$first_log" ]] || fail "both accounts logged into one file"

for pair in "$first:$first_log" "$second:$second_log"; do
  account=${pair%%:*}
  log=${pair#*:}
  [[ $(stat -c '%U %a' "$log") == "$account 600" ]] || fail "$log is $(stat -c '%U %a' "$log"), not private to $account"
done
if setpriv --reuid="$second" --regid="$second" --init-groups cat "$first_log" >/dev/null 2>&1; then
  fail "$second can read the log of $first"
fi
echo "two accounts started the launcher one after the other, each with a private log"

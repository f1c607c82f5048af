#!/usr/bin/env bash
# Operator accounts on one device. Run by packaging_test.sh as root in a mount namespace of its
# own, where /tmp is a fresh tmpfs: the shared log folders start missing, as after a boot without
# the package's tmpfiles.d entry, and no other run's folders are touched. Two test accounts are
# made for the run and removed after it. Account A starts the launcher first and makes the log
# folders; account B does not trust folders A owns and logs into a private folder, saying so.
# With the folders made as the package makes them (root's, sticky), both log there, each file
# readable by its own account only. Then B attacks A: names of the coming seconds taken in
# advance (a file B can read, a link to a file of A's), the log folders replaced by a link into
# B's folder or by a folder without the sticky bit, A's resource folder name taken; A's launcher
# starts every time, writes nothing into B's files or folders, and says where it went instead.
# Last, A's working directory on a full disk: the newer seed cannot replace A's older launcher, and
# the older one starts. None of this depends on fs.protected_regular or fs.protected_symlinks:
# the kernel's values are not changed (they are the whole machine's), and the outcome asked for
# is the same under either.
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

logged_start() {  # logged_start WORK: the newest log file that holds a launcher start from WORK
  local files
  files=$(find /tmp -path '/tmp/autorun*/log/*.log' -newer "$scratch/started" 2>/dev/null || true)
  [[ -n $files ]] || return 0
  { xargs -d '\n' grep -lF -- "executable=\"$1/autorun\"" <<<"$files" 2>/dev/null || true; } | head -n 1
}

# run_as ACCOUNT [TEXT]: starts the starter as ACCOUNT in its own home, waits (bounded) until the
# launcher has logged its start (and has written TEXT on its standard error), then stops it; the
# log file is left in run_log, the output in $scratch/ACCOUNT.out.
run_as() {
  local account=$1 text=${2:-} home="$scratch/home-$1" log=""
  local work="$home/.local/share/devtools-updater"
  mkdir -p "$home"
  chown "$account:$account" "$home"
  chmod 0700 "$home"
  touch "$scratch/started"
  setpriv --reuid="$account" --regid="$account" --init-groups \
    env -i PATH=/usr/bin:/bin HOME="$home" DEVTOOLS_SETTINGS="$settings" QT_QPA_PLATFORM=offscreen \
    ASAN_OPTIONS=detect_leaks=0 "$p/bin/devtools-updater" >"$scratch/$account.out" 2>&1 &
  launcher_pid=$!
  for _ in $(seq 300); do
    log=$(logged_start "$work")
    [[ -n $log ]] && { [[ -z $text ]] || grep -qF -- "$text" "$scratch/$account.out"; } && break
    alive "$launcher_pid" || { cat "$scratch/$account.out" >&2; fail "$account: the launcher ended before it logged"; }
    sleep 0.1
  done
  [[ -n $log ]] || { cat "$scratch/$account.out" >&2; fail "$account: the launcher logged no start"; }
  [[ -z $text ]] || grep -qF -- "$text" "$scratch/$account.out" ||
    { cat "$scratch/$account.out" >&2; fail "$account: the launcher did not say: $text"; }
  [[ $(readlink "/proc/$launcher_pid/exe") == "$work/autorun" ]] || fail "$account: not the launcher of $work"
  kill -TERM "$launcher_pid"
  wait "$launcher_pid" 2>/dev/null || true
  launcher_pid=""
  run_log=$log
}

as_account() {  # as_account ACCOUNT COMMAND...: runs COMMAND as ACCOUNT
  local account=$1
  shift
  setpriv --reuid="$account" --regid="$account" --init-groups "$@"
}

# The shared log folders as the package's tmpfiles.d entry makes them, after a boot.
package_folders() {
  rm -rf /tmp/autorun
  systemd-tmpfiles --create "$p/lib/tmpfiles.d/devtools-autorun.conf" || fail "systemd-tmpfiles refused the entry"
}

for side in a b; do
  account="dtpk$$$side"
  useradd --no-create-home --user-group --shell /usr/sbin/nologin --comment "packaging test" "$account" ||
    fail "cannot make the test account $account"
  accounts+=("$account")
done
first=${accounts[0]}
second=${accounts[1]}

uid_of() { id -u "$1"; }

run_as "$first"
first_log=$run_log
for folder in /tmp/autorun /tmp/autorun/log; do
  [[ $(stat -c '%a %U' "$folder") == "1777 $first" ]] ||
    fail "the first launcher made $folder as $(stat -c '%a %U' "$folder")"
done
# The owner of a folder may remove and replace every file in it, sticky or not.
own="/tmp/autorun-$(uid_of "$second")/log"
run_as "$second" "not logging into /tmp/autorun/: it belongs to another account (uid $(uid_of "$first")); logging into $own/ instead"
[[ $run_log == "$own/"* ]] || fail "$second logged into $run_log, in a folder of $first"
[[ -z $(find /tmp/autorun -user "$second") ]] || fail "$second left files in the folders of $first"

package_folders
private_logs() {  # both accounts log into the shared folder, each file private to its account
  run_as "$first"
  first_log=$run_log
  run_as "$second"
  second_log=$run_log
  [[ $second_log != "$first_log" ]] || fail "both accounts logged into one file"
  local pair account log
  for pair in "$first:$first_log" "$second:$second_log"; do
    account=${pair%%:*}
    log=${pair#*:}
    [[ $log == /tmp/autorun/log/* ]] || fail "$account logged into $log, not into the shared folder"
    [[ $(stat -c '%U %a' "$log") == "$account 600" ]] || fail "$log is $(stat -c '%U %a' "$log"), not private to $account"
  done
  if as_account "$second" cat "$first_log" >/dev/null 2>&1; then
    fail "$second can read the log of $first"
  fi
}
private_logs

# The names of the coming seconds, taken by the second account: the usual name as a file it can
# read, the name with the first account's id as a link to a file of the first account's.
secret="$scratch/home-$first/kept"
printf 'the account'"'"'s own file\n' >"$secret"
chown "$first:$first" "$secret"
chmod 0600 "$secret"
host=$(uname -n)
planted=()
# From the next second on: the current one may name a log of the runs before.
now=$(date +%s)
for at in $(seq $((now + 1)) $((now + 20))); do
  stamp=$(date -d "@$at" +%Y%m%d_%H%M%S)
  planted+=("/tmp/autorun/log/${host}_$stamp.log" "/tmp/autorun/log/${host}_${stamp}_$(uid_of "$first").log")
  as_account "$second" bash -c 'umask 0 && : >"$1" && ln -s "$2" "$3"' _ "${planted[-2]}" "$secret" "${planted[-1]}" ||
    fail "$second could not take the names of ${stamp}"
done
# The launcher starts within the seconds whose names are taken.
while [[ $(date +%s) -le $now ]]; do sleep 0.1; done
run_as "$first"
[[ $(stat -c '%U %a %h' "$run_log") == "$first 600 1" ]] || fail "with names taken, $first logged into $run_log ($(stat -c '%U %a %h' "$run_log"))"
for name in "${planted[@]}"; do
  [[ -L $name || ! -s $name ]] || fail "$first wrote into $name, planted by $second"
done
[[ $(cat "$secret") == "the account's own file" ]] || fail "$first wrote its log through a planted link"
rm -f "${planted[@]}"

# The log folders replaced: by the second account, with a link into a folder of its own; or by a
# folder that every account may write to without the sticky bit.
for plant in link no-sticky; do
  rm -rf /tmp/autorun /tmp/elsewhere
  if [[ $plant == link ]]; then
    as_account "$second" bash -c 'mkdir -m 0777 /tmp/elsewhere /tmp/elsewhere/log && ln -s /tmp/elsewhere /tmp/autorun'
    reason="it is a symbolic link"
  else
    mkdir -m 0777 /tmp/autorun /tmp/autorun/log
    chmod 0777 /tmp/autorun /tmp/autorun/log
    reason="others may write to it and it has no sticky bit"
  fi
  own="/tmp/autorun-$(uid_of "$first")/log"
  run_as "$first" "not logging into /tmp/autorun/: $reason; logging into $own/ instead"
  [[ $run_log == "$own/"* ]] || fail "$plant: $first logged into $run_log"
  [[ $(stat -c '%U %a' "$own") == "$first 700" ]] || fail "$plant: the private folder $own is $(stat -c '%U %a' "$own")"
  [[ -z $(find -L /tmp/autorun /tmp/elsewhere -type f 2>/dev/null) ]] || fail "$plant: $first wrote into the folders of $second"
done
rm -rf /tmp/elsewhere
package_folders

# The name of the first account's resource folder, taken by the second account (no runtime
# folder in the environment): the launcher takes another name and says so.
resources="/tmp/autorun-resources-$(uid_of "$first")"
rm -rf "$resources"
as_account "$second" mkdir -m 0777 "$resources"
run_as "$first" "$resources is not a private folder of this account; the resources go to $resources-"
[[ -z $(ls -A "$resources") ]] || fail "$first wrote into the resource folder of $second"
rm -rf "$resources" "$resources"-*

# The first account's working directory on a full disk, holding a launcher older than the seed:
# replacing it fails, and the launcher there, whole, starts.
work="$scratch/home-$first/.local/share/devtools-updater"
seed="$p/lib/devtools/autorun"
objcopy --dump-section .timestamp="$scratch/seed-timestamp" "$seed" "$scratch/seed-copy"
printf '%s' $(($(tr -d '[:space:]' <"$scratch/seed-timestamp") - 1000)) >"$scratch/older-timestamp"
objcopy --update-section .timestamp="$scratch/older-timestamp" "$seed" "$scratch/older"
size=$(stat -c %s "$scratch/older")
mount -t tmpfs -o "size=$((size + 512 * 1024)),mode=0700,uid=$(uid_of "$first"),gid=$(id -g "$first")" devtools-full "$work"
install -o "$first" -g "$first" -m 0755 "$scratch/older" "$work/autorun"
run_as "$first" "could not replace $work/autorun by the newer $seed"
grep -q "No space left on device" "$scratch/$first.out" || { cat "$scratch/$first.out" >&2; fail "the full disk was not named"; }
cmp -s "$scratch/older" "$work/autorun" || fail "the launcher on the full disk was changed"
umount "$work"

echo "accounts: each logs privately, planted names, links and folders are refused, a full disk starts the old launcher"

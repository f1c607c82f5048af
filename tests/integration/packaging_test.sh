#!/usr/bin/env bash
# The installed form: builds both Debian packages with CPack from the build tree, unpacks them
# into a scratch root with dpkg -x and checks what a device gets: the files the desktop entries
# name, valid desktop entries, stripped binaries with their debug symbols in packages of their
# own, the copyright and changelog files, manual pages that name every option, lintian's verdict
# (no error, no warning), the statistics server's unit, and its package installed, reinstalled,
# removed and purged by dpkg into a scratch root. Then the starter in scratch homes: it makes the
# working directory once, starts the launcher there with the seed's modification time, keeps a
# newer launcher, replaces an older or broken one, refuses without an absolute HOME, and of two
# starts at once exactly one becomes the launcher. The launcher package upgraded, removed and
# purged by dpkg: the next start takes the newer seed, an account keeps its files, and its
# autostart entry does nothing once the package is gone. Two accounts on one device are checked
# by packaging_accounts.sh, run from here in a mount namespace of its own.
#   packaging_test.sh <build dir> <install prefix>
set -euo pipefail

build=$1
prefix=$2
here=$(cd "$(dirname "$0")" && pwd)
# In the build tree, wherever that lies. The blank in the name is there on purpose: it catches
# quoting faults in the starter and in this test.
scratch=$(mktemp -d "$(cd "$build" && pwd)/devtools packaging.XXXXXX")
chmod 0755 "$scratch"
# What other users run or open (the statistics server as its service user, the test accounts)
# lies below /tmp, which every user can pass through: the build tree may lie in a folder that only
# root may enter, such as a home of mode 0700.
shared=$(mktemp -d "/tmp/devtools packaging shared.XXXXXX")
chmod 0755 "$shared"
launcher_pid=""
launcher_pids=()

cleanup() {
  local pid
  for pid in $launcher_pid "${launcher_pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$scratch" "$shared"
}
trap cleanup EXIT
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
note() { printf '%s\n' "$*"; }

note "building the packages"
# As a device gets them: compressed, with the shared-library dependencies (lintian wants them).
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/packages" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack did not build the packages"
fi
launcher_deb=$(find "$scratch/packages" -maxdepth 1 -name 'devtools-autorun_*.deb' | head -n 1)
server_deb=$(find "$scratch/packages" -maxdepth 1 -name 'devtools-statistics-server_*.deb' | head -n 1)
[[ -f "$launcher_deb" ]] || fail "no devtools-autorun package"
[[ -f "$server_deb" ]] || fail "no devtools-statistics-server package"

root="$scratch/root"
dpkg -x "$launcher_deb" "$root"
dpkg -x "$server_deb" "$root"
p="$root$prefix"

# The launcher's package has no file outside the system folders and one maintainer script, which
# only makes the shared log folders: an upgrade or a removal cannot touch a working directory.
controls=$(dpkg-deb --ctrl-tarfile "$launcher_deb" | tar -t)
grep -qE 'prerm|postrm|preinst' <<<"$controls" && fail "the launcher package has scripts beyond postinst"
mkdir -p "$scratch/launcher-control"
dpkg-deb -e "$launcher_deb" "$scratch/launcher-control"
commands=$(grep -vE '^\s*(#|$|set -e$|exit 0$|fi$|if .*; then$|echo )' "$scratch/launcher-control/postinst")
[[ $(wc -l <<<"$commands") -eq 1 && $commands == *"systemd-tmpfiles "*" --create devtools-autorun.conf"* ]] ||
  fail "the launcher's postinst does more than make the log folders: $commands"
contents=$(dpkg-deb -c "$launcher_deb")
grep -qE ' \./(home|root)/' <<<"$contents" && fail "the launcher package installs into a home"

seed="$p/lib/devtools/autorun"
[[ -x "$seed" ]] || fail "no seed launcher at $seed"

# Every operator account gets a copy of the seed: it is stripped, and keeps the sections the
# version functions and the starter read. The debug symbols are in the -dbgsym packages.
for binary in "$seed" "$p/bin/devtools-updater" "$p/bin/statistics_server"; do
  [[ -f "$binary" ]] || fail "no $binary"
  sections=$(readelf -SW "$binary")
  grep -qE ' \.(debug_[a-z]+|symtab) ' <<<"$sections" && fail "$binary is not stripped"
done

# Debian's hardening in every program, as dpkg-buildflags gives it: position-independent, RELRO
# with BIND_NOW (the whole GOT read-only before main), the stack protector, and fortified libc
# calls where the build is optimised (_FORTIFY_SOURCE does nothing without optimisation).
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
for binary in "$seed" "$p/bin/devtools-updater" "$p/bin/statistics_server"; do
  readelf -hW "$binary" | grep -qE 'Type: +DYN' || fail "$binary is not position-independent"
  readelf -lW "$binary" | grep -qw GNU_RELRO || fail "$binary has no RELRO"
  readelf -dW "$binary" | grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).* NOW' || fail "$binary is not linked with BIND_NOW"
  symbols=$(readelf --dyn-syms -W "$binary")
  grep -qw '__stack_chk_fail' <<<"$symbols" || fail "$binary has no stack protector"
  if [[ $build_type != Debug ]]; then
    grep -qE ' __[a-z0-9_]+_chk(@| |$)' <<<"$symbols" || fail "$binary calls no fortified libc function"
  fi
done
[[ $build_type != Debug ]] || note "SKIP: a Debug build has no _FORTIFY_SOURCE; fortified calls were not checked"
for section in .version .branch .timestamp; do
  objcopy --dump-section "$section=$scratch/section" "$seed" "$scratch/seed-copy" 2>/dev/null ||
    fail "the stripped seed lost its $section section"
  [[ -s "$scratch/section" ]] || fail "the stripped seed's $section section is empty"
done
dbgsym=$(find "$scratch/packages" -maxdepth 1 -name 'devtools-autorun-dbgsym_*.ddeb' | head -n 1)
[[ -f "$dbgsym" ]] || fail "no devtools-autorun-dbgsym package"
build_id=$(readelf -nW "$seed" | sed -n 's/.*Build ID: *//p')
[[ -n "$build_id" ]] || fail "the seed has no build id"
debug_files=$(dpkg-deb -c "$dbgsym")
grep -qF "./usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" <<<"$debug_files" ||
  fail "the dbgsym package has no debug file for the seed's build id $build_id"

# Each build has a version of its own from git, which orders after every earlier commit's: dpkg
# and apt compare versions, so a newer build with the same number would never be installed.
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
package_version() {  # package_version CHECKOUT: the version a build of CHECKOUT gets
  cmake -DSOURCE_DIR="$1" -DCHANGELOG="$source_dir/packaging/changelog" -P "$source_dir/cmake/package_version.cmake"
}
version=$(dpkg-deb -f "$launcher_deb" Version)
[[ $(dpkg-deb -f "$server_deb" Version) == "$version" ]] || fail "the two packages have different versions"
[[ $version == "$(package_version "$source_dir")" ]] || fail "the package's version $version is not this checkout's"
if commits=$(git -C "$source_dir" rev-list --count HEAD 2>/dev/null); then
  [[ $version =~ ^[0-9][0-9.]*\+$commits\.g[0-9a-f]{7}$ ]] || fail "the version $version does not count the $commits commits"
fi

# Documentation of this size goes in compressed.
[[ -z $(find "$p/share/doc" -type f -size +4k ! -name '*.gz') ]] ||
  fail "uncompressed documentation: $(find "$p/share/doc" -type f -size +4k ! -name '*.gz')"
gzip -t "$p/share/doc/devtools-autorun/README.md.gz" 2>/dev/null || fail "the launcher package has no compressed README"
for package in devtools-autorun devtools-statistics-server; do
  doc="$p/share/doc/$package"
  grep -q '^Copyright: ' "$doc/copyright" 2>/dev/null || fail "$package has no copyright file"
  gzip -t "$doc/changelog.gz" 2>/dev/null || fail "$package has no compressed changelog"
  changes=$(zcat "$doc/changelog.gz")
  [[ $changes =~ ^devtools\ \(([^\)]+)\)\  && ${BASH_REMATCH[1]} == "$version" ]] ||
    fail "$package: the changelog's first entry is not $version: ${changes%%$'\n'*}"
done

# Each program on PATH has a manual page that names every option its --help shows, so that the two
# stay in step.
for pair in devtools-updater:devtools-autorun statistics_server:devtools-statistics-server; do
  program=${pair%%:*}
  page="$p/share/man/man1/$program.1.gz"
  [[ -f "$page" ]] || fail "${pair#*:} has no manual page for $program"
  gzip -t "$page" 2>/dev/null || fail "$page is not gzip"
  # In roff a minus sign is written \-.
  text=$(zcat "$page" | sed 's/\\-/-/g')
  grep -q '^\.SH EXIT STATUS' <<<"$text" || fail "the manual page of $program says nothing of the exit status"
  options=$("$p/bin/$program" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u)
  [[ -n $options ]] || fail "$program --help names no option"
  for option in $options; do
    grep -qF -- "$option" <<<"$text" || fail "the manual page of $program does not name $option"
  done
done

if command -v lintian >/dev/null 2>&1; then
  for deb in "$launcher_deb" "$server_deb"; do
    lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$scratch/lintian.log" 2>&1 ||
      { cat "$scratch/lintian.log" >&2; fail "lintian found errors or warnings in ${deb##*/}"; }
    grep -E '^[EW]: ' "$scratch/lintian.log" >&2 && fail "lintian found errors or warnings in ${deb##*/}"
  done
  note "lintian found no errors and no warnings"
else
  note "SKIP: lintian is not installed (scripts/setup installs it); the packages were not checked by it"
fi

desktop="$p/share/applications/devtools-updater.desktop"
autostart="$p/share/devtools-updater/autostart/devtools-updater.desktop"
for entry in "$desktop" "$autostart"; do
  [[ -f "$entry" ]] || fail "missing desktop entry $entry"
  desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
  program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  [[ -x "$p/bin/$program" ]] || fail "$entry starts $program, which is not in $prefix/bin"
  # An account's copy of the autostart entry outlives the package: it must end with it.
  grep -qx "TryExec=$program" "$entry" || fail "$entry has no TryExec=$program"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  for size in 16 22 24 32 48 64 128 256; do
    png="$p/share/icons/hicolor/${size}x${size}/apps/$icon.png"
    [[ -f "$png" ]] || fail "no $size px icon $icon: $png"
    # Width and height are the big-endian words at bytes 16 and 20 of a PNG file.
    dimensions=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
    [[ "$dimensions" == "${size}x${size}" ]] || fail "$png is $dimensions"
  done
done
grep -qx 'Name=DevTools updater' "$desktop" || fail "the desktop entry's name"
grep -qx 'Categories=Utility;' "$desktop" || fail "the desktop entry's category"

unit="$p/lib/systemd/system/devtools-statistics.service"
[[ -f "$unit" ]] || fail "no systemd unit $unit"
server_program=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[[ -x "$root$server_program" ]] || fail "the unit starts $server_program, which the package does not hold"
grep -q -- '--db /var/lib/devtools-statistics/' "$unit" || fail "the unit keeps its database outside /var/lib"
[[ -f "$p/lib/sysusers.d/devtools-statistics.conf" ]] || fail "no system user for the statistics server"
controls=$(dpkg-deb --ctrl-tarfile "$server_deb" | tar -t)
grep -q postinst <<<"$controls" || fail "the server package has no postinst"
if command -v systemd-analyze >/dev/null 2>&1; then
  # Verified as it would run from the scratch root: only ExecStart's program path differs.
  mkdir -p "$scratch/verify"
  sed "s|^ExecStart=$server_program |ExecStart=\"$root$server_program\" |" "$unit" >"$scratch/verify/${unit##*/}"
  systemd-analyze verify "$scratch/verify/${unit##*/}" >"$scratch/verify.log" 2>&1 ||
    { cat "$scratch/verify.log" >&2; fail "systemd-analyze verify refused the unit"; }
  # It reports unknown keys and values it cannot parse, yet exits 0 for them.
  [[ ! -s "$scratch/verify.log" ]] || { cat "$scratch/verify.log" >&2; fail "systemd-analyze verify warned"; }
  note "systemd-analyze verify accepted the unit"
else
  note "SKIP: systemd-analyze is not installed; the unit was not verified"
fi

# No maintainer script enables, starts or stops through systemctl: deb-systemd-helper enables the
# service also where systemd does not run (an image built in a container), deb-systemd-invoke
# starts it only where it runs. Reloading the unit files is all systemctl may do there.
mkdir -p "$scratch/server-control"
dpkg-deb -e "$server_deb" "$scratch/server-control"
grep -vE '^\s*#' "$scratch"/server-control/{postinst,prerm,postrm} "$scratch/launcher-control/postinst" |
  grep -w systemctl | grep -v 'systemctl --system daemon-reload' &&
  fail "a maintainer script calls systemctl for more than a reload"

# The log folders every account shares, as the tmpfiles.d entry makes them at boot and on
# installation; a folder an older launcher made for one account (0755) is given to all.
tmp_root="$scratch/tmpfiles-root"
mkdir -p "$tmp_root/tmp/autorun"
chmod 0755 "$tmp_root/tmp/autorun"
systemd-tmpfiles --create --root="$tmp_root" "$p/lib/tmpfiles.d/devtools-autorun.conf" ||
  fail "systemd-tmpfiles refused the launcher's tmpfiles.d entry"
for folder in "$tmp_root/tmp/autorun" "$tmp_root/tmp/autorun/log"; do
  [[ $(stat -c %a "$folder" 2>/dev/null) == 1777 ]] || fail "the tmpfiles.d entry left $folder as $(stat -c %a "$folder")"
done

# dpkg installs, upgrades, removes and purges the packages into scratch roots, as it does for an image
# built elsewhere: the maintainer scripts run outside the root with DPKG_ROOT set. The roots hold
# none of the packages' dependencies.
new_root() {  # new_root ROOT: an empty root with a dpkg database of its own
  mkdir -p "$1/etc" "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/var/lib/dpkg/triggers"
  touch "$1/var/lib/dpkg/status" "$1/var/lib/dpkg/available"
}
dpkg_into() {  # dpkg_into ROOT ARGUMENTS...: dpkg acting on ROOT
  local into=$1
  shift
  dpkg --root="$into" --force-script-chrootless --force-depends --log="$into/dpkg.log" "$@"
}
installed_in() {  # installed_in ROOT PACKAGE: dpkg's status of PACKAGE there; not-installed when unknown
  local status
  status=$(dpkg-query --admindir="$1/var/lib/dpkg" -W -f='${db:Status-Status}' "$2" 2>/dev/null) || true
  echo "${status:-not-installed}"
}

note "installing, reinstalling, removing and purging the statistics server with dpkg, systemd not running"
sysroot="$shared/sysroot"
new_root "$sysroot"
dpkg_into "$sysroot" -i "$server_deb" >"$scratch/postinst.log" 2>&1 ||
  { cat "$scratch/postinst.log" >&2; fail "dpkg did not install the server package"; }
wants="$sysroot/etc/systemd/system/multi-user.target.wants/devtools-statistics.service"
[[ -L "$wants" ]] || { cat "$scratch/postinst.log" >&2; fail "postinst left the service disabled"; }
grep -q 'starts at the next boot' "$scratch/postinst.log" || fail "postinst does not say the service starts at boot"
service_uid=$(awk -F: '$1 == "devtools-statistics" {print $3}' "$sysroot/etc/passwd")
service_gid=$(awk -F: '$1 == "devtools-statistics" {print $4}' "$sysroot/etc/passwd")
[[ -n "$service_uid" ]] || fail "postinst made no system user devtools-statistics"
state="$sysroot/var/lib/devtools-statistics"
[[ $(stat -c '%a %u' "$state" 2>/dev/null) == "750 $service_uid" ]] ||
  fail "the state folder $state is missing or not the service user's own"
# Started by hand as the service user, the server opens its database there.
setpriv --reuid="$service_uid" --regid="$service_gid" --clear-groups \
  "$sysroot/usr/bin/statistics_server" --listen 127.0.0.1:0 --db "$state/statistics.db" >"$scratch/server.out" 2>&1 &
server_pid=$!
launcher_pids+=("$server_pid")
for _ in $(seq 100); do
  grep -q 'listening on' "$scratch/server.out" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q 'listening on' "$scratch/server.out" || { cat "$scratch/server.out" >&2; fail "the server did not start by hand"; }
kill -TERM "$server_pid"
wait "$server_pid" 2>/dev/null || true
[[ -f "$state/statistics.db" ]] || fail "the server made no database in $state"
database=$(sha256sum <"$state/statistics.db")
if [[ $(id -u) -eq 0 ]]; then
  # Started by hand as root on the service's folder, the server would leave root's 0600 files that
  # the service cannot open: it refuses and says how to start it by hand.
  status=0
  timeout 20 "$sysroot/usr/bin/statistics_server" --listen 127.0.0.1:0 --db "$state/statistics.db" \
    >"$scratch/server-root.out" 2>&1 || status=$?
  [[ $status -eq 1 ]] || { cat "$scratch/server-root.out" >&2; fail "started as root on $state, the server ran (status $status)"; }
  # The scratch root's user is named as this machine names its id.
  owner=$(getent passwd "$service_uid" | cut -d: -f1) || true
  owner=${owner:-$service_uid}
  grep -qF "refusing to run as root on $state, which belongs to $owner" "$scratch/server-root.out" &&
    grep -qF "run it as that user, for example: sudo -u $owner statistics_server --db $state/statistics.db" \
      "$scratch/server-root.out" || { cat "$scratch/server-root.out" >&2; fail "the refusal as root says not why or how"; }
  [[ -z $(find "$state" ! -user "$service_uid") ]] || fail "the refused start left files of root's in $state"
  # A root's file there from an older start by hand goes back to the service user at the next configure.
  chown 0:0 "$state/statistics.db"
fi

dpkg_into "$sysroot" -i "$server_deb" >"$scratch/reinstall.log" 2>&1 ||
  { cat "$scratch/reinstall.log" >&2; fail "dpkg did not reinstall the server package"; }
[[ $(sha256sum <"$state/statistics.db" 2>/dev/null) == "$database" ]] || fail "the reinstallation changed the database"
[[ $(stat -c %u "$state/statistics.db") == "$service_uid" ]] ||
  fail "the reinstallation left the database to uid $(stat -c %u "$state/statistics.db"), not the service user"
[[ -L "$wants" ]] || fail "the reinstallation left the service disabled"

dpkg_into "$sysroot" -r devtools-statistics-server >"$scratch/remove.log" 2>&1 ||
  { cat "$scratch/remove.log" >&2; fail "dpkg did not remove the server package"; }
[[ -e "$sysroot/usr/bin/statistics_server" ]] && fail "the removal left the server program"
[[ $(sha256sum <"$state/statistics.db" 2>/dev/null) == "$database" ]] || fail "the removal changed the database"

dpkg_into "$sysroot" -P devtools-statistics-server >"$scratch/purge.log" 2>&1 ||
  { cat "$scratch/purge.log" >&2; fail "dpkg did not purge the server package"; }
[[ $(installed_in "$sysroot" devtools-statistics-server) == not-installed ]] || fail "the server package is still known after the purge"
[[ -e "$wants" || -L "$wants" ]] && fail "the purge left the service enabled"
[[ -e "$state" ]] && fail "the purge left the state folder $state"
# As Debian does for system users: files of the user may be left elsewhere, and a later user
# given the same id would own them.
grep -q '^devtools-statistics:' "$sysroot/etc/passwd" || fail "the purge removed the system user"

note "running the starter in a scratch home"
# Every host the launcher might reach is a closed port on loopback.
cat >"$scratch/settings.toml" <<'TOML'
internal_nexus_host = "127.0.0.1:9"
public_nexus_host = "127.0.0.1:9"
statistic_server_host = "127.0.0.1:9"
mail_server = "127.0.0.1:9"
sensorframe_server = "127.0.0.1"
TOML
starter="$p/bin/devtools-updater"
use_home() {  # use_home FOLDER: the home the starter runs in from here on
  home=$1
  work="$home/.local/share/devtools-updater"
  start_line="executable=\"$work/autorun\""
  mkdir -p "$home"
}
use_home "$scratch/home"

log_count() {  # how many launcher starts from $work the launcher logs hold
  local n=0 f
  for f in /tmp/autorun/log/*.log; do
    [[ -f "$f" ]] && n=$((n + $(grep -cF -- "$start_line" "$f" || true)))
  done
  echo "$n"
}

started_in_work() {  # started_in_work PID: the process runs the working directory's launcher
  [[ $(readlink "/proc/$1/exe" 2>/dev/null) == "$work/autorun" ]]
}

# run_starter NAME [log]: starts the starter and waits until it has handed over to the launcher in
# the working directory (with "log": until the launcher has logged its start), then stops it.
run_starter() {
  local name=$1 wait_for=${2:-exec} before
  before=$(log_count)
  env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME= DEVTOOLS_SETTINGS="$scratch/settings.toml" \
    QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 \
    "$starter" >"$scratch/$name.out" 2>&1 &
  launcher_pid=$!
  local started=false
  for _ in $(seq 300); do
    if started_in_work "$launcher_pid" && { [[ $wait_for != log ]] || [[ $(log_count) -gt $before ]]; }; then
      started=true
      break
    fi
    kill -0 "$launcher_pid" 2>/dev/null || { cat "$scratch/$name.out" >&2; fail "$name: the launcher ended"; }
    sleep 0.1
  done
  $started || { cat "$scratch/$name.out" >&2; fail "$name: the launcher did not start from $work"; }
  [[ $(readlink "/proc/$launcher_pid/cwd") == "$work" ]] || fail "$name: the launcher does not run in $work"
  kill -TERM "$launcher_pid"
  wait "$launcher_pid" 2>/dev/null || true
  launcher_pid=""
}

with_timestamp() {  # with_timestamp SECONDS FILE: the seed with another build time, as FILE
  printf '%s' "$1" >"$scratch/timestamp"
  objcopy --update-section .timestamp="$scratch/timestamp" "$seed" "$2"
}

objcopy --dump-section .timestamp="$scratch/seed-timestamp" "$seed" "$scratch/seed-copy"
seed_time=$(tr -d '[:space:]' <"$scratch/seed-timestamp")
[[ "$seed_time" =~ ^[0-9]+$ ]] || fail "the seed has no build time: '$seed_time'"

run_starter first log
[[ -d "$work" ]] || fail "the working directory was not made"
cmp -s "$seed" "$work/autorun" || fail "the seed was not copied into the working directory"
grep -q "made the working directory" "$scratch/first.out" || fail "first run: no word of the new working directory"
# The launcher compares the copy's time with the server's: a copy stamped with the time of copying
# would hide every launcher published between the build and the copy.
[[ $(stat -c %y "$work/autorun") == $(stat -c %y "$seed") ]] ||
  fail "the copy has the modification time $(stat -c %y "$work/autorun"), the seed $(stat -c %y "$seed")"
# Paths are printed as they are, without the way from the starter's folder to them.
grep -qF "copied the launcher $(realpath "$seed") to $work/autorun" "$scratch/first.out" ||
  { cat "$scratch/first.out" >&2; fail "first run: the copy is not reported with normalised paths"; }
grep -qF '/../' "$scratch/first.out" && fail "first run: a path with /../ was printed"
inode=$(stat -c %i "$work/autorun")

run_starter second log
grep -q "made the working directory" "$scratch/second.out" && fail "second run made the working directory again"
[[ $(stat -c %i "$work/autorun") == "$inode" ]] || fail "second run copied the seed again"

with_timestamp $((seed_time + 1000)) "$scratch/newer"
cp "$scratch/newer" "$work/autorun"
run_starter newer
cmp -s "$scratch/newer" "$work/autorun" || fail "a newer launcher in the working directory was overwritten"

with_timestamp $((seed_time - 1000)) "$work/autorun"
run_starter older
cmp -s "$seed" "$work/autorun" || fail "an older launcher in the working directory was not replaced"
grep -q "replaced" "$scratch/older.out" || fail "older run: no word of the replacement"

# A copy that lost its execute bit is replaced from the seed, not run into "Permission denied".
chmod a-x "$work/autorun"
run_starter not_executable
cmp -s "$seed" "$work/autorun" || fail "a launcher without the execute bit was not replaced"
[[ -x "$work/autorun" ]] || fail "the replaced launcher is not executable"
grep -q "could not be run; replaced it" "$scratch/not_executable.out" || fail "no word of the repair"

# Without an absolute HOME the working directory and the autostart entry would land wherever the
# starter was started: it refuses with a clear message and makes nothing.
mkdir -p "$scratch/elsewhere"
for home_value in unset "" relative; do
  for option in "" --enable-autostart; do
    home_env=(HOME="$home_value")
    [[ $home_value == unset ]] && home_env=(-u HOME)
    status=0
    (cd "$scratch/elsewhere" && env "${home_env[@]}" XDG_DATA_HOME= XDG_CONFIG_HOME= \
      DEVTOOLS_SETTINGS="$scratch/settings.toml" "$p/bin/devtools-updater" $option) >"$scratch/nohome.out" 2>&1 ||
      status=$?
    [[ $status -ne 0 ]] || fail "HOME $home_value ${option:-(start)}: the starter did not refuse"
    grep -q "HOME is not set to an absolute folder" "$scratch/nohome.out" ||
      { cat "$scratch/nohome.out" >&2; fail "HOME $home_value ${option:-(start)}: no clear message"; }
    [[ -z $(ls -A "$scratch/elsewhere") ]] || fail "HOME $home_value ${option:-(start)}: files made in the current folder"
  done
done

# The autostart entry is each account's own choice.
env HOME="$home" XDG_CONFIG_HOME= "$p/bin/devtools-updater" --enable-autostart >/dev/null 2>&1 ||
  fail "--enable-autostart failed"
cmp -s "$autostart" "$home/.config/autostart/devtools-updater.desktop" || fail "--enable-autostart: no autostart entry"
env HOME="$home" XDG_CONFIG_HOME= "$p/bin/devtools-updater" --disable-autostart >/dev/null 2>&1 ||
  fail "--disable-autostart failed"
[[ ! -e "$home/.config/autostart/devtools-updater.desktop" ]] || fail "--disable-autostart left the entry"

# A working directory that already exists open to others (made by hand, or by an older build) is
# made private at the start: it holds the credentials and the statistics file.
use_home "$scratch/open home"
mkdir -p "$work"
chmod 0755 "$work"
run_starter open_work
[[ $(stat -c %a "$work") == 700 ]] || fail "the existing working directory was left with mode $(stat -c %a "$work")"
grep -qF "the working directory $work was open to other accounts (mode 0755); made it private (0700)" \
  "$scratch/open_work.out" || { cat "$scratch/open_work.out" >&2; fail "no word of the working directory made private"; }
if [[ $(id -u) -eq 0 ]]; then
  # One of another account is refused, named, and left as it is.
  use_home "$scratch/foreign home"
  mkdir -p "$work"
  chown 65534:65534 "$work"
  chmod 0755 "$work"
  status=0
  env HOME="$home" XDG_CONFIG_HOME= XDG_DATA_HOME= DEVTOOLS_SETTINGS="$scratch/settings.toml" \
    QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 timeout 60 "$starter" >"$scratch/foreign_work.out" 2>&1 ||
    status=$?
  [[ $status -eq 1 ]] || { cat "$scratch/foreign_work.out" >&2; fail "a foreign working directory: status $status"; }
  grep -qF "the working directory $work belongs to another account (uid 65534)" "$scratch/foreign_work.out" ||
    { cat "$scratch/foreign_work.out" >&2; fail "a foreign working directory was not named"; }
  [[ $(stat -c '%a %u' "$work") == "755 65534" && -z $(ls -A "$work") ]] || fail "the foreign working directory was changed"
fi

# A seed cut short (a full disk while the package was unpacked, a damaged medium) is never copied
# and run, where it would crash without a word: the start refuses and says why.
cut_root="$scratch/cut root"
cp -a "$root" "$cut_root"
cut_seed="$cut_root$prefix/lib/devtools/autorun"
truncate -s $(($(stat -c %s "$cut_seed") / 2)) "$cut_seed"
use_home "$scratch/cut home"
status=0
env HOME="$home" XDG_CONFIG_HOME= XDG_DATA_HOME= DEVTOOLS_SETTINGS="$scratch/settings.toml" \
  QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 timeout 60 "$cut_root$prefix/bin/devtools-updater" \
  >"$scratch/cut.out" 2>&1 || status=$?
[[ $status -eq 1 ]] || { cat "$scratch/cut.out" >&2; fail "a truncated seed: the start ended with status $status"; }
grep -qF "cannot start: the packaged launcher $cut_seed is damaged or not the launcher" "$scratch/cut.out" ||
  { cat "$scratch/cut.out" >&2; fail "a truncated seed: no clear message"; }
[[ ! -e "$work/autorun" ]] || fail "a truncated seed was copied into the working directory"
rm -rf "$cut_root"

note "ten double starts in fresh homes"
# Autostart and a tap at the same login: of two starters at once, one becomes the launcher and
# the other says that one runs and ends with status 0.
alive() {  # alive PID: the process runs (a child that ended stays a zombie until waited for)
  local state
  state=$(sed -E 's/.*\) ([A-Za-z]).*/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}
launchers_in() {  # launchers_in WORK: the processes that run WORK/autorun
  local exe
  for exe in /proc/[0-9]*/exe; do
    [[ $(readlink "$exe" 2>/dev/null) == "$1/autorun" ]] && echo "${exe//[^0-9]/}"
  done
  return 0
}
for trial in $(seq 10); do
  trial_home="$scratch/double/$trial"
  trial_work="$trial_home/.local/share/devtools-updater"
  mkdir -p "$trial_home"
  launcher_pids=()
  for side in a b; do
    env HOME="$trial_home" XDG_CONFIG_HOME="$trial_home/.config" XDG_DATA_HOME= \
      DEVTOOLS_SETTINGS="$scratch/settings.toml" QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 \
      "$p/bin/devtools-updater" >"$scratch/double-$trial-$side.out" 2>&1 &
    launcher_pids+=($!)
  done
  # Bounded: one of the two ends, the other runs the working directory's launcher.
  ended=""
  for _ in $(seq 300); do
    running=0
    ended=""
    for pid in "${launcher_pids[@]}"; do
      if [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == "$trial_work/autorun" ]]; then
        running=$((running + 1))
      elif ! alive "$pid"; then
        ended=$pid
      fi
    done
    [[ $running -eq 1 && -n $ended ]] && break
    sleep 0.1
  done
  outputs=$(cat "$scratch"/double-"$trial"-?.out)
  [[ -n $ended ]] || { echo "$outputs" >&2; fail "double start $trial: neither start ended"; }
  status=0
  wait "$ended" || status=$?
  [[ $status -eq 0 ]] || { echo "$outputs" >&2; fail "double start $trial: a start failed with status $status"; }
  launcher=$(launchers_in "$trial_work")
  [[ $(wc -w <<<"$launcher") -eq 1 ]] ||
    { echo "$outputs" >&2; fail "double start $trial: launchers running: '${launcher//$'\n'/ }'"; }
  grep -qF "another launcher runs in $trial_work (pid $launcher)" <<<"$outputs" ||
    { echo "$outputs" >&2; fail "double start $trial: the second start did not name the running launcher"; }
  grep -qiE 'cannot|failed|busy|no such file' <<<"$outputs" && { echo "$outputs" >&2; fail "double start $trial"; }
  cmp -s "$seed" "$trial_work/autorun" || fail "double start $trial: the installed launcher differs from the seed"
  kill -TERM "$launcher"
  wait "$launcher" 2>/dev/null || true
done
launcher_pids=()

note "upgrading, removing and purging the launcher package with dpkg"
# The next build: the version cpack gives one more commit (a throwaway one in a clone), which
# must order after this build's; then the package made by cpack with it.
git clone -q --shared --no-checkout "$source_dir" "$scratch/next-clone"
next_commit=$(GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@example.com GIT_COMMITTER_NAME=test \
  GIT_COMMITTER_EMAIL=test@example.com git -C "$scratch/next-clone" commit-tree 'HEAD^{tree}' -p HEAD -m next)
git -C "$scratch/next-clone" update-ref HEAD "$next_commit"
next_version=$(package_version "$scratch/next-clone")
dpkg --compare-versions "$next_version" gt "$version" ||
  fail "the next commit's version $next_version does not order after $version"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/next-packages" \
  -D DEVTOOLS_PACKAGE_VERSION="$next_version" -D CPACK_COMPONENTS_ALL=launcher >"$scratch/cpack-next.log" 2>&1; then
  cat "$scratch/cpack-next.log" >&2
  fail "cpack did not build the next package"
fi
# The build tree's changelog goes back to this build's version.
cmake -DSOURCE_DIR="$source_dir" -DCHANGELOG="$source_dir/packaging/changelog" \
  -DOUTPUT_GZ="$build/packaging/changelog.gz" -P "$source_dir/cmake/package_version.cmake" >/dev/null
next_deb=$(find "$scratch/next-packages" -maxdepth 1 -name 'devtools-autorun_*.deb' | head -n 1)
[[ $(dpkg-deb -f "$next_deb" Version) == "$next_version" ]] || fail "cpack did not take the version $next_version"
# Its seed is built later, as the next build's would be; the package's control stays as cpack made it.
mkdir -p "$scratch/next-release"
dpkg-deb -R "$next_deb" "$scratch/next-release"
next_seed="$scratch/next-release$prefix/lib/devtools/autorun"
with_timestamp $((seed_time + 2000)) "$next_seed"
chmod 0755 "$next_seed"
dpkg-deb -b "$scratch/next-release" "$scratch/devtools-autorun_next.deb" >/dev/null
launcher_root="$scratch/launcher-root"
new_root "$launcher_root"
# /tmp/autorun there made by another account, as a link to a folder of its own: the log folders
# cannot be made, and the installation says so instead of hiding it.
mkdir -p -m 1777 "$launcher_root/tmp"
chmod 1777 "$launcher_root/tmp"
ln -s /elsewhere "$launcher_root/tmp/autorun"
[[ $(id -u) -ne 0 ]] || chown -h 65534:65534 "$launcher_root/tmp/autorun"
dpkg_into "$launcher_root" -i "$launcher_deb" >"$scratch/launcher-install.log" 2>&1 ||
  { cat "$scratch/launcher-install.log" >&2; fail "dpkg did not install the launcher package"; }
grep -qF "devtools-autorun: warning: systemd-tmpfiles could not make the launchers' shared log folders" \
  "$scratch/launcher-install.log" || { cat "$scratch/launcher-install.log" >&2; fail "the installation hid the failure of systemd-tmpfiles"; }
rm "$launcher_root/tmp/autorun"
starter="$launcher_root$prefix/bin/devtools-updater"
use_home "$scratch/upgraded home"
run_starter before_upgrade
cmp -s "$seed" "$work/autorun" || fail "the installed package's seed was not copied into the working directory"
# What the account keeps whatever the package does: its settings, credentials, statistics and tools.
mkdir -p "$home/.config/devtools" "$work/dist/master"
printf 'proxy = "none"\n' >"$home/.config/devtools/settings.toml"
printf 'sealed credentials\n' >"$work/.auth"
printf 'time,hostname,tool,status,message\n' >"$work/.user_statistic_log.csv"
cp "$seed" "$work/dist/master/a_tool"
account_files=("$home/.config/devtools/settings.toml" "$work/.auth" "$work/.user_statistic_log.csv"
  "$work/dist/master/a_tool")
kept=$(sha256sum "${account_files[@]}")
env HOME="$home" XDG_CONFIG_HOME= "$starter" --enable-autostart >/dev/null 2>&1 || fail "--enable-autostart failed"
entry="$home/.config/autostart/devtools-updater.desktop"

dpkg_into "$launcher_root" -i "$scratch/devtools-autorun_next.deb" >"$scratch/launcher-upgrade.log" 2>&1 ||
  { cat "$scratch/launcher-upgrade.log" >&2; fail "dpkg did not upgrade the launcher package"; }
grep -qF "Unpacking devtools-autorun ($next_version) over ($version)" "$scratch/launcher-upgrade.log" ||
  { cat "$scratch/launcher-upgrade.log" >&2; fail "dpkg did not upgrade $version to $next_version"; }
grep -qi downgrad "$scratch/launcher-upgrade.log" && fail "dpkg took the next build for a downgrade"
[[ $(dpkg-query --admindir="$launcher_root/var/lib/dpkg" -W -f='${Version}' devtools-autorun) == "$next_version" ]] ||
  fail "the installed version is not $next_version after the upgrade"
cmp -s "$seed" "$work/autorun" || fail "the upgrade itself changed the account's launcher"
run_starter after_upgrade
cmp -s "$next_seed" "$work/autorun" || fail "the next start after the upgrade did not take the newer seed"
grep -q "replaced" "$scratch/after_upgrade.out" || fail "after the upgrade: no word of the replacement"
[[ $(sha256sum "${account_files[@]}") == "$kept" ]] || fail "the upgrade changed what the account keeps"

# The account's autostart entry, read the way a GNOME session reads it (GLib's desktop entries):
# while the package is installed it starts the launcher; after the removal it does nothing.
gio=$(command -v gio || true)
[[ -n $gio ]] || fail "gio is missing (scripts/setup installs it)"
autostart_launch() {
  env PATH="$launcher_root$prefix/bin" HOME="$home" XDG_CONFIG_HOME= XDG_DATA_HOME= \
    DEVTOOLS_SETTINGS="$scratch/settings.toml" QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 \
    "$gio" launch "$entry" >"$scratch/autostart.out" 2>&1
}
autostart_launch || { cat "$scratch/autostart.out" >&2; fail "the autostart entry did not start while installed"; }
launcher=""
for _ in $(seq 300); do
  launcher=$(launchers_in "$work")
  [[ -n $launcher ]] && break
  sleep 0.1
done
[[ -n $launcher ]] || fail "the autostart entry started no launcher while the package was installed"
for pid in $launcher; do
  kill -TERM "$pid" 2>/dev/null || true
done
for _ in $(seq 100); do
  [[ -z $(launchers_in "$work") ]] && break
  sleep 0.1
done
[[ -z $(launchers_in "$work") ]] || fail "the launcher started by the autostart entry did not end"

for action in remove purge; do
  dpkg_into "$launcher_root" "--$action" devtools-autorun >"$scratch/launcher-$action.log" 2>&1 ||
    { cat "$scratch/launcher-$action.log" >&2; fail "dpkg could not $action the launcher package"; }
  [[ -e "$starter" || -e "$launcher_root$prefix/lib/devtools/autorun" ]] && fail "$action: the package's files stay"
  cmp -s "$next_seed" "$work/autorun" || fail "$action: the account's launcher changed"
  [[ $(sha256sum "${account_files[@]}") == "$kept" ]] || fail "$action: what the account keeps changed"
  [[ -f "$entry" ]] || fail "$action: the account's autostart entry is gone"
  if autostart_launch; then
    fail "$action: the leftover autostart entry still starts something"
  fi
  sleep 0.5
  [[ -z $(launchers_in "$work") ]] || fail "$action: the leftover autostart entry started the launcher"
done
[[ $(installed_in "$launcher_root" devtools-autorun) == not-installed ]] ||
  fail "the launcher package is still known after the purge"
starter="$p/bin/devtools-updater"

if [[ $(id -u) -ne 0 ]]; then
  note "SKIP: two accounts on one device need root (test accounts, a private /tmp); not checked"
elif ! command -v unshare >/dev/null || ! command -v useradd >/dev/null; then
  note "SKIP: unshare or useradd is missing; two accounts on one device not checked"
else
  note "two accounts on one device"
  # Below /tmp also on purpose, wherever the build tree lies: the check gives the accounts a fresh
  # /tmp, which must not hide the packages they run.
  mkdir -p "$shared/accounts"
  dpkg -x "$launcher_deb" "$shared/accounts/root"
  unshare --mount --propagation private -- \
    bash "$here/packaging_accounts.sh" "$shared/accounts/root" "$prefix" "$shared/accounts/check" \
    "$scratch/settings.toml" ||
    fail "two accounts on one device"
fi

note "PASS"

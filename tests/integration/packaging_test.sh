#!/usr/bin/env bash
# The installed form: builds both Debian packages with CPack from the build tree, unpacks them
# into a scratch root with dpkg -x and checks what a device gets: the files the desktop entries
# name, valid desktop entries, the statistics server's unit, and the starter in a scratch home,
# which makes the working directory once, starts the launcher there, keeps a newer launcher and
# replaces an older one.
#   packaging_test.sh <build dir> <install prefix>
set -euo pipefail

build=$1
prefix=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/devtools packaging.XXXXXX")
launcher_pid=""

cleanup() {
  if [[ -n "$launcher_pid" ]] && kill -0 "$launcher_pid" 2>/dev/null; then
    kill -KILL "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
note() { printf '%s\n' "$*"; }

note "building the packages"
# Without compression and without the shared-library dependency scan, which takes most of a
# minute on the sanitizer build and changes only the Depends field.
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/packages" \
    -D CPACK_DEBIAN_COMPRESSION_TYPE=none -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF >"$scratch/cpack.log" 2>&1; then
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

# The launcher's package has no maintainer scripts and no file outside the system folders: an
# upgrade or a removal cannot touch a working directory.
controls=$(dpkg-deb --ctrl-tarfile "$launcher_deb" | tar -t)
grep -qE 'postinst|prerm|postrm|preinst' <<<"$controls" && fail "the launcher package has maintainer scripts"
contents=$(dpkg-deb -c "$launcher_deb")
grep -qE ' \./(home|root)/' <<<"$contents" && fail "the launcher package installs into a home"

seed="$p/lib/devtools/autorun"
[[ -x "$seed" ]] || fail "no seed launcher at $seed"

desktop="$p/share/applications/devtools-updater.desktop"
autostart="$p/share/devtools-updater/autostart/devtools-updater.desktop"
for entry in "$desktop" "$autostart"; do
  [[ -f "$entry" ]] || fail "missing desktop entry $entry"
  desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
  program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  [[ -x "$p/bin/$program" ]] || fail "$entry starts $program, which is not in $prefix/bin"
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

note "running the starter in a scratch home"
home="$scratch/home"
mkdir -p "$home"
# Every host the launcher might reach is a closed port on loopback.
cat >"$scratch/settings.toml" <<'TOML'
internal_nexus_host = "127.0.0.1:9"
public_nexus_host = "127.0.0.1:9"
statistic_server_host = "127.0.0.1:9"
mail_server = "127.0.0.1:9"
sensorframe_server = "127.0.0.1"
TOML
work="$home/.local/share/devtools-updater"
start_line="executable=\"$work/autorun\""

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
    "$p/bin/devtools-updater" >"$scratch/$name.out" 2>&1 &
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

# The autostart entry is each account's own choice.
env HOME="$home" XDG_CONFIG_HOME= "$p/bin/devtools-updater" --enable-autostart >/dev/null 2>&1 ||
  fail "--enable-autostart failed"
cmp -s "$autostart" "$home/.config/autostart/devtools-updater.desktop" || fail "--enable-autostart: no autostart entry"
env HOME="$home" XDG_CONFIG_HOME= "$p/bin/devtools-updater" --disable-autostart >/dev/null 2>&1 ||
  fail "--disable-autostart failed"
[[ ! -e "$home/.config/autostart/devtools-updater.desktop" ]] || fail "--disable-autostart left the entry"

note "PASS"

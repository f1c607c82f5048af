#!/usr/bin/env bash
# Publishing a signed tool as the README tells the release engineer: a minisign key, a signature
# made where the file is named as the tool, both files uploaded with `curl -T` (HTTP PUT with basic
# authentication) to a raw repository (nginx with WebDAV PUT, over TLS on 127.0.0.1 with a
# throwaway certificate), both downloaded back, and `minisign -V` passing on what came back and
# failing once one byte of the executable is changed.
# Skipped (status 77) where minisign or nginx is not installed.
set -euo pipefail

fail() { echo "FAIL: $*"; exit 1; }

nginx=$(command -v nginx || true)
[[ -z "$nginx" && -x /usr/sbin/nginx ]] && nginx=/usr/sbin/nginx
if ! command -v minisign >/dev/null; then
  echo "skipped: minisign is not installed (scripts/setup installs it)"
  exit 77
fi
if [[ -z "$nginx" ]]; then
  echo "skipped: nginx is not installed (scripts/setup installs nginx-light)"
  exit 77
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/publishing test.XXXXXX")
nginx_pid=""
cleanup() {
  if [[ -n "$nginx_pid" ]] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nginx_pid" 2>/dev/null || true
  fi
  [[ -n "$nginx_pid" ]] && { wait "$nginx_pid" 2>/dev/null || true; }
  rm -rf "$scratch"
}
trap cleanup EXIT
cd "$scratch"

# The release engineer's key, made once; the secret key without a password, as a CI secret is.
minisign -G -W -p signing.pub -s signing.key >/dev/null </dev/null
key_line=$(sed -n 2p signing.pub)
[[ "$key_line" == RW* ]] || fail "no public key line in signing.pub: $key_line"

# A build of the tool "sensor_check", signed where the file carries the tool's name.
mkdir -p build/signatures
printf '#!/bin/sh\necho "sensor check build 42"\n' >build/sensor_check
chmod 755 build/sensor_check
(cd build && minisign -S -s ../signing.key -m sensor_check -x signatures/sensor_check.minisig >/dev/null </dev/null)
grep -q $'^trusted comment: timestamp:[0-9]*\tfile:sensor_check\thashed$' build/signatures/sensor_check.minisig ||
  fail "the trusted comment does not name the tool: $(cat build/signatures/sensor_check.minisig)"

# The raw repository: takes PUT below its root, making the folders, behind basic authentication.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.pem \
  -days 2 -subj "/CN=localhost" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" 2>/dev/null
user=publisher password="pw-$RANDOM$RANDOM"
printf '%s:%s\n' "$user" "$(openssl passwd -apr1 -stdin <<<"$password")" >htpasswd
mkdir -p www nginx
port=""
for _ in 1 2 3 4 5; do
  candidate=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >nginx/nginx.conf <<CONF
daemon off;
master_process off;
pid "$scratch/nginx/nginx.pid";
error_log "$scratch/nginx/error.log" info;
events { worker_connections 32; }
http {
    default_type application/octet-stream;
    access_log "$scratch/nginx/access.log";
    client_body_temp_path "$scratch/nginx/client_body";
    proxy_temp_path "$scratch/nginx/proxy";
    fastcgi_temp_path "$scratch/nginx/fastcgi";
    uwsgi_temp_path "$scratch/nginx/uwsgi";
    scgi_temp_path "$scratch/nginx/scgi";
    server {
        listen 127.0.0.1:$candidate ssl;
        ssl_certificate "$scratch/server.pem";
        ssl_certificate_key "$scratch/server.key";
        root "$scratch/www";
        dav_methods PUT;
        create_full_put_path on;
        client_max_body_size 16m;
        auth_basic "Repository";
        auth_basic_user_file "$scratch/htpasswd";
    }
}
CONF
  rm -f nginx/error.log
  "$nginx" -p "$scratch/nginx/" -e "$scratch/nginx/error.log" -c "$scratch/nginx/nginx.conf" \
    >nginx/stdout.log 2>&1 &
  nginx_pid=$!
  for _ in $(seq 150); do
    kill -0 "$nginx_pid" 2>/dev/null || break
    # Any HTTP answer (here 401) says the server is up.
    curl -s -o /dev/null --noproxy '*' --cacert server.pem "https://127.0.0.1:$candidate/" &&
      { port=$candidate; break; }
    sleep 0.1
  done
  [[ -n "$port" ]] && break
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
  grep -q "Address already in use" nginx/error.log 2>/dev/null || { cat nginx/error.log nginx/stdout.log; fail "nginx did not start"; }
done
[[ -n "$port" ]] || fail "nginx found no free port on 127.0.0.1"

# The repository path has blanks and "&", as the organisation's has: in a URL they are encoded.
repository_path="/repository/devtools-raw/Design%20%26%20Engineering/dev-tools/"
on_disk="www/repository/devtools-raw/Design & Engineering/dev-tools"
branch_path=develop
base="https://127.0.0.1:$port$repository_path$branch_path"
# A proxy from the environment would take loopback traffic elsewhere.
tls=(--noproxy '*' --cacert "$scratch/server.pem")

# Without the credential the repository takes nothing.
if curl --fail -sS "${tls[@]}" -T build/sensor_check "$base/sensor_check" 2>/dev/null; then
  fail "an upload without credentials was taken"
fi
[[ ! -e "$on_disk/$branch_path/sensor_check" ]] || fail "an upload without credentials was stored"

# The README's upload commands.
(cd build &&
  curl --fail -sS "${tls[@]}" -u "$user:$password" -T sensor_check "$base/sensor_check" &&
  curl --fail -sS "${tls[@]}" -u "$user:$password" -T signatures/sensor_check.minisig \
    "$base/signatures/sensor_check.minisig") || fail "the upload failed: $(tail -n 5 "$scratch/nginx/error.log")"
# Stored where the launcher fetches them: beside the branch's tools, and in signatures/.
cmp -s build/sensor_check "$on_disk/$branch_path/sensor_check" || fail "the executable is not stored as sent"
cmp -s build/signatures/sensor_check.minisig "$on_disk/$branch_path/signatures/sensor_check.minisig" ||
  fail "the signature is not stored as sent"

# What a device downloads.
mkdir back
curl --fail -sS "${tls[@]}" -u "$user:$password" -o back/sensor_check "$base/sensor_check"
curl --fail -sS "${tls[@]}" -u "$user:$password" -o back/sensor_check.minisig "$base/signatures/sensor_check.minisig"
cmp -s build/sensor_check back/sensor_check || fail "the downloaded executable differs from the build"

# The README's check by hand.
out=$(minisign -V -P "$key_line" -m back/sensor_check -x back/sensor_check.minisig 2>&1) ||
  fail "minisign -V refused the published tool: $out"
grep -q "Signature and comment signature verified" <<<"$out" || fail "minisign -V said: $out"
grep -q "file:sensor_check" <<<"$out" || fail "the trusted comment does not name the tool: $out"
echo "published and verified: $(grep -i '^trusted comment' <<<"$out")"

# One byte changed: the same check refuses it.
original=$(od -An -tx1 -j 12 -N 1 back/sensor_check | tr -d ' ')
printf '\x7e' | dd of=back/sensor_check bs=1 seek=12 conv=notrunc status=none
[[ "$(od -An -tx1 -j 12 -N 1 back/sensor_check | tr -d ' ')" == 7e && "$original" != 7e ]] ||
  fail "the byte was not changed"
if out=$(minisign -V -P "$key_line" -m back/sensor_check -x back/sensor_check.minisig 2>&1); then
  fail "minisign -V accepted a changed executable: $out"
fi
echo "a changed byte is refused: $out"

# Nothing else than our two uploads reached the server's tree.
stored=$(cd www && find . -type f | sort)
expected=$(printf '%s\n' "./repository/devtools-raw/Design & Engineering/dev-tools/develop/sensor_check" \
  "./repository/devtools-raw/Design & Engineering/dev-tools/develop/signatures/sensor_check.minisig")
[[ "$stored" == "$expected" ]] || fail "the server's tree holds: $stored"
echo "ok"

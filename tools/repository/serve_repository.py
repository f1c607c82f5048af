#!/usr/bin/python3
"""Serves a laid-out repository tree over TLS on loopback with two private nginx instances, as
the internal (no authentication) and the public (basic authentication) repository server.

Makes a throwaway CA (organisation "DigiCert Inc") and a server certificate with the given
subject organisation and common name, valid for 127.0.0.1 and localhost; writes a random
credential for the public server into STATE_DIR/public-credentials (mode 0600, "user:password");
starts both servers on free ports and, once both accept, writes STATE_DIR/servers.env:

    INTERNAL_HOST=127.0.0.1:<port>          (values shell-quoted)
    PUBLIC_HOST=127.0.0.1:<port>
    TRUST_BUNDLE=<CA bundle for SSL_CERT_FILE>
    CREDENTIALS_FILE=<STATE_DIR/public-credentials>

Then it stays until SIGTERM, SIGINT or SIGHUP (or until one server dies) and stops both servers.
"""

import argparse
import ipaddress
import os
import secrets
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time

CA_ORGANIZATION = "DigiCert Inc"


def run(argv, **kwargs):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kwargs)


def subject(organization, common_name):
    # openssl reads "/" and "+" as separators in -subj; a value holding them would change the name.
    for value in (organization, common_name):
        if any(c in value for c in "/+\\\n"):
            raise SystemExit(f"serve_repository: unusable subject value: {value!r}")
    return f"/O={organization}/CN={common_name}"


def make_certificates(state, organization, common_name):
    ca_key, ca_cert = os.path.join(state, "ca.key"), os.path.join(state, "ca.pem")
    key, cert = os.path.join(state, "server.key"), os.path.join(state, "server.pem")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    old_umask = os.umask(0o077)
    try:
        run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca_cert, "-days", "30",
             "-subj", subject(CA_ORGANIZATION, "DevTools Throwaway Root CA"),
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        csr = os.path.join(state, "server.csr")
        run(["openssl", "req", "-new", *ec, "-keyout", key, "-out", csr, "-subj", subject(organization, common_name)])
        extensions = os.path.join(state, "server.ext")
        with open(extensions, "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyAgreement\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
             "-days", "30", "-sha256", "-extfile", extensions, "-out", cert])
    finally:
        os.umask(old_umask)
    bundle = os.path.join(state, "trust-bundle.pem")
    shutil.copyfile(ca_cert, bundle)
    return cert, key, bundle


def write_credentials(state):
    user, password = "demo", secrets.token_urlsafe(12)
    path = os.path.join(state, "public-credentials")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(f"{user}:{password}\n")
    # The password reaches openssl on standard input, never on a command line.
    hashed = subprocess.run(["openssl", "passwd", "-apr1", "-stdin"], input=password + "\n", check=True,
                            capture_output=True, text=True).stdout.strip()
    htpasswd = os.path.join(state, "htpasswd")
    with open(htpasswd, "w") as f:
        f.write(f"{user}:{hashed}\n")
    return path, htpasswd


def quoted(path):
    # nginx reads "$" as a variable and '"'/"\\" as quoting: such a path would serve something else.
    if any(c in path for c in '$"\\\n\r'):
        raise SystemExit(f"serve_repository: path cannot be used in an nginx configuration: {path!r}")
    return f'"{path}"'


def free_port(address):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def accepts(address, port):
    try:
        with socket.create_connection((address, port), timeout=0.5):
            return True
    except OSError:
        return False


def nginx_binary():
    for candidate in (shutil.which("nginx"), "/usr/sbin/nginx"):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    raise SystemExit("serve_repository: nginx not found; run scripts/setup")


def start_nginx(name, state, root, address, cert, key, htpasswd):
    prefix = os.path.join(state, name)
    os.makedirs(prefix, exist_ok=True)
    auth = f'auth_basic "Repository";\n        auth_basic_user_file {quoted(htpasswd)};' if htpasswd else ""
    # The layout tool writes the SHA-1 of every executable; the server sends it as the ETag, as the
    # hosted raw repository does.
    etag_map = os.path.join(root, ".sha1-etags.map")
    etag_http = etag_server = ""
    if os.path.isfile(etag_map):
        etag_http = (f'    map_hash_bucket_size 256;\n'
                     f'    map $uri $devtools_sha1_etag {{ default ""; include {quoted(etag_map)}; }}')
        etag_server = ('etag off;\n        add_header ETag $devtools_sha1_etag;\n'
                       '        location = /.sha1-etags.map { return 404; }')
    temp_paths = "\n".join(f"    {t}_temp_path {quoted(os.path.join(prefix, t))};"
                           for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    for attempt in range(5):
        port = free_port(address)
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
master_process off;
pid {quoted(os.path.join(prefix, "nginx.pid"))};
error_log {quoted(os.path.join(prefix, "error.log"))} info;
events {{ worker_connections 64; }}
http {{
    default_type application/octet-stream;
    types {{ application/json json; image/x-icon ico; }}
    access_log {quoted(os.path.join(prefix, "access.log"))};
{etag_http}
{temp_paths}
    server {{
        listen {address}:{port} ssl http2;
        server_name _;
        ssl_certificate {quoted(cert)};
        ssl_certificate_key {quoted(key)};
        ssl_protocols TLSv1.2 TLSv1.3;
        root {quoted(root)};
        autoindex off;
        {etag_server}
        {auth}
    }}
}}
""")
        log = open(os.path.join(prefix, "stderr.log"), "ab")
        process = subprocess.Popen([nginx_binary(), "-p", prefix + "/", "-e", os.path.join(prefix, "error.log"),
                                    "-c", conf], stdout=log, stderr=log, cwd=prefix)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and process.poll() is None and not accepts(address, port):
            time.sleep(0.05)
        if process.poll() is None and accepts(address, port):
            return process, port
        stop(process)
        with open(os.path.join(prefix, "error.log"), errors="replace") as f:
            errors = f.read()
        if "Address already in use" not in errors:
            raise SystemExit(f"serve_repository: nginx ({name}) did not start:\n{errors}")
    raise SystemExit(f"serve_repository: no free port for nginx ({name}) on {address}")


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True, help="document root laid out by layout_repository.py")
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--organization", required=True, help="subject organisation of the server certificate")
    parser.add_argument("--common-name", required=True, help="subject common name of the server certificate")
    parser.add_argument("--address", default="127.0.0.1")
    args = parser.parse_args(argv)
    if not ipaddress.ip_address(args.address) in ipaddress.ip_network("127.0.0.0/8"):
        raise SystemExit("serve_repository: servers listen on 127.0.0.0/8 only")

    state = os.path.abspath(args.state_dir)
    os.makedirs(state, mode=0o700, exist_ok=True)
    root = os.path.abspath(args.root)
    cert, key, bundle = make_certificates(state, args.organization, args.common_name)
    credentials, htpasswd = write_credentials(state)

    stopping = []
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: stopping.append(True))

    servers = []
    try:
        internal, internal_port = start_nginx("internal", state, root, args.address, cert, key, None)
        servers.append(internal)
        public, public_port = start_nginx("public", state, root, args.address, cert, key, htpasswd)
        servers.append(public)
        env = os.path.join(state, "servers.env")
        with open(env + ".new", "w") as f:
            # Shell-quoted: the paths may hold blanks and "&", and scripts source this file.
            f.write(f"INTERNAL_HOST={args.address}:{internal_port}\n"
                    f"PUBLIC_HOST={args.address}:{public_port}\n"
                    f"TRUST_BUNDLE={shlex.quote(bundle)}\n"
                    f"CREDENTIALS_FILE={shlex.quote(credentials)}\n")
        os.replace(env + ".new", env)  # appears whole: readers poll for it
        while not stopping and all(s.poll() is None for s in servers):
            time.sleep(0.2)
    finally:
        for s in servers:
            stop(s)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

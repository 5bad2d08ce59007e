"""A double of the release host for the installer tests: HTTPS on 127.0.0.1 under a CA made for
the test run (its certificate file is handed to curl through CURL_CA_BUNDLE), serving one channel
catalog and one archive per target.

The archive's `vornalith` is a stand-in for the release's own `vornalith install`, which the
desktop service does not have yet: given the archive, it copies the real programs named in the
archive's "programs" list into versions/<version>/bin, links `vornalith` and `kest` into
~/.local/bin and prints the installed executable; without one it only links again. Every other
command goes to the real `vornalith` of that version.
"""
import datetime
import hashlib
import http.server
import io
import ipaddress
import json
import os
import ssl
import threading
import zipfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

TARGET = "x86_64-unknown-linux-gnu"

STAND_IN = r"""#!/bin/sh
set -eu
dir="${XDG_DATA_HOME:-$HOME/.local/share}/vornalith/versions/@VERSION@"
if [ "${1:-}" = install ]; then
  if [ $# -gt 1 ]; then
    work=$(mktemp -d)
    unzip -q -o "$2" -d "$work"
    mkdir -p "$dir/bin"
    while read -r program; do cp "$program" "$dir/bin/"; done < "$work/programs"
    cp "$work/vornalith" "$dir/vornalith"
    rm -rf "$work"
  fi
  mkdir -p "$HOME/.local/bin"
  ln -sfn "$dir/vornalith" "$HOME/.local/bin/vornalith"
  ln -sfn "$dir/bin/kest" "$HOME/.local/bin/kest"
  if [ $# -gt 1 ]; then echo "$dir/vornalith"; fi
  exit 0
fi
exec "$dir/bin/vornalith" "$@"
"""


def _certificates(folder):
    """A CA and a certificate for 127.0.0.1 signed by it: (ca file, certificate file, key file)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "release host test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = [os.path.join(folder, name) for name in ("ca.pem", "host.pem", "host.key")]
    with open(paths[0], "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(paths[1], "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(paths[2], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return paths


def archive(version, programs):
    """The release archive: the stand-in `vornalith` and the list of the real programs."""
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as z:
        entry = zipfile.ZipInfo("vornalith")
        entry.external_attr = 0o755 << 16
        z.writestr(entry, STAND_IN.replace("@VERSION@", version))
        z.writestr("programs", "".join(p + "\n" for p in programs))
    return data.getvalue()


class ReleaseHost:
    """Serves the stable channel naming `version`, with an archive for Linux on x86-64 built from
    `programs` (paths of the real vornalith, vornalith-bridge and kest)."""

    def __init__(self, folder, version, programs):
        os.makedirs(folder, exist_ok=True)
        self.ca, cert, key = _certificates(folder)
        self.requests = []
        self.files = {}
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                host.requests.append(self.path)
                body = host.files.get(self.path)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.url = "https://127.0.0.1:%d" % self.server.server_address[1]
        self.publish(version, archive(version, programs))
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def publish(self, version, zipped, sha256=None):
        """Names `version` in the catalog, with `zipped` as the Linux archive."""
        name = f"vornalith-{TARGET}.zip"
        path = f"/vornalith/releases/{version}/{name}"
        self.files[path] = zipped
        catalog = {
            "version": version,
            "assets": [
                {"name": "vornalith-aarch64-apple-darwin.zip", "size": 1,
                 "sha256": "0" * 64, "url": self.url + "/vornalith/releases/none.zip"},
                {"name": name, "size": len(zipped),
                 "sha256": sha256 or hashlib.sha256(zipped).hexdigest(), "url": self.url + path},
            ],
        }
        self.files["/vornalith/channels/stable.json"] = json.dumps(catalog, indent=2).encode()

    def env(self):
        """What a shell needs to fetch from this host."""
        return {"CURL_CA_BUNDLE": self.ca, "VORNALITH_RELEASE_HOST": self.url}

    def close(self):
        self.server.shutdown()
        self.server.server_close()

# A company storage server for the fetch tests: HTTPS on 127.0.0.1 with a certificate from a CA
# made here. Usage: storage_server.py <folder>; writes <folder>/ca.pem, prints the port, serves
# until killed. The answer is chosen by the first hex digit of the storage name.
import datetime
import http.server
import ipaddress
import os
import ssl
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def make_pki(folder):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "storage test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                         critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([
                x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]),
                critical=False)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    with open(os.path.join(folder, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(pem))
    with open(os.path.join(folder, "server.pem"), "wb") as f:
        f.write(cert.public_bytes(pem))
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return os.path.join(folder, "server.pem")


BODY = b"hello world"  # 11 bytes


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def plain(self, status, body=b"", length=True, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def chunked(self, pieces):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for p in pieces:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(p), p))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")

    def do_GET(self):
        prefix = "/api/storage/file/"
        if not self.path.startswith(prefix):
            return self.plain(404)
        kind = self.path[len(prefix)]
        if kind == "a":  # the listed 11 bytes
            return self.plain(200, BODY)
        if kind == "b":  # a stated length of 10
            return self.plain(200, BODY[:10])
        if kind == "c":  # no stated length, 12 bytes
            return self.chunked([BODY, b"!"])
        if kind == "1":  # no stated length, the listed 11 bytes
            return self.chunked([BODY[:5], BODY[5:]])
        if kind == "2":  # empty
            return self.plain(200, b"")
        if kind == "d":
            return self.plain(404, b"no")
        if kind == "e":
            return self.plain(503, b"busy")
        if kind == "f":
            return self.plain(302, b"", headers=[("Location", prefix + "a" * 64)])
        if kind == "3":  # 4 MiB of byte i = i * 7 % 251, in pieces a few milliseconds apart
            body = bytes(i * 7 % 251 for i in range(251)) * ((4 << 20) // 251 + 1)
            body = body[:4 << 20]
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            for at in range(0, len(body), 64 << 10):
                self.wfile.write(body[at:at + (64 << 10)])
                self.wfile.flush()
                time.sleep(0.005)
            return
        if kind == "4":  # 1 MiB of byte i = i * 7 % 251, 16 KiB every 80 ms (about 5 s)
            body = bytes(i * 7 % 251 for i in range(251)) * ((1 << 20) // 251 + 1)
            body = body[:1 << 20]
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                for at in range(0, len(body), 16 << 10):
                    self.wfile.write(body[at:at + (16 << 10)])
                    self.wfile.flush()
                    time.sleep(0.08)
            except OSError:
                pass
            return
        if kind == "0":  # slow: 1 MiB stated, a little every 50 ms
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 20))
            self.end_headers()
            try:
                for _ in range(2000):
                    self.wfile.write(b"x" * 512)
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass
            return
        return self.plain(404)


def main():
    folder = sys.argv[1]
    cert = make_pki(folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


main()

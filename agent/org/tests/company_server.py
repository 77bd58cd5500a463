# A company server for the tests: HTTPS (HTTP/1.1) on 127.0.0.1 with the certificate the test
# made, answering by a script of rules keyed "METHOD PATH", read anew for every request.
# Usage: company_server.py <cert.pem> <key.pem> <rules.json> <log.jsonl>
# Prints "<main port> <other port>" and serves on both until killed; the log gets one JSON line
# per request: listener, method, path, authorization, body.
#
# A rule: {"status": 200, "body": "text" | any JSON value, "headers": {name: value},
#          "mode": "plain" | "chunked" | "short" | "trickle" | "close", "delay": seconds,
#          "interval": seconds}. "{other}" in a header value is the other listener's origin.
import http.server
import json
import ssl
import sys
import threading
import time

CERT, KEY, RULES, LOG = sys.argv[1:5]
log_lock = threading.Lock()
origins = {}


def make_handler(name):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # The head and the body go in writes of their own: unheld, the body would wait for the
        # client's delayed acknowledgement of the head.
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace") if length else None
            with log_lock, open(LOG, "a") as f:
                f.write(json.dumps({"listener": name, "method": self.command, "path": self.path,
                                    "authorization": self.headers.get("Authorization"),
                                    "device": self.headers.get("X-Device-Id"),
                                    "content_type": self.headers.get("Content-Type"),
                                    "body": body}) + "\n")
            with open(RULES) as f:
                rules = json.load(f)
            rule = rules.get(self.command + " " + self.path.split("?")[0],
                             {"status": 404, "body": {"error": "not_found"}})
            time.sleep(rule.get("delay", 0))
            payload = rule.get("body", b"")
            if isinstance(payload, str):
                payload = payload.encode()
            elif not isinstance(payload, bytes):
                payload = json.dumps(payload).encode()
            mode = rule.get("mode", "plain")
            self.send_response(rule.get("status", 200))
            headers = rule.get("headers", [])
            for k, v in (headers.items() if isinstance(headers, dict) else headers):
                self.send_header(k, v.replace("{other}", origins["other"]))
            if mode == "chunked":
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(0, len(payload), 3):
                    piece = payload[i:i + 3]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.flush()
                self.wfile.write(b"0\r\n\r\n")
                return
            if mode == "close":
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(payload)
                self.close_connection = True
                return
            stated = len(payload) + (10 if mode == "short" else 0)
            self.send_header("Content-Length", str(stated))
            self.end_headers()
            if mode == "trickle":
                for b in payload:
                    self.wfile.write(bytes([b]))
                    self.wfile.flush()
                    time.sleep(rule.get("interval", 0.5))
                return
            self.wfile.write(payload)
            if mode == "short":
                self.wfile.flush()
                self.close_connection = True

        do_GET = answer
        do_POST = answer

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128  # clients that connect many at once are not turned away


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
servers = {}
for name in ("main", "other"):
    srv = Server(("127.0.0.1", 0), make_handler(name))
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    servers[name] = srv
    origins[name] = "https://127.0.0.1:%d" % srv.server_address[1]
print(servers["main"].server_address[1], servers["other"].server_address[1], flush=True)
threading.Thread(target=servers["other"].serve_forever, daemon=True).start()
servers["main"].serve_forever()

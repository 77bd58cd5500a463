"""A log server for tests: answers POSTs with scripted statuses and records every request.

Prints its port on the first line of standard output. Each request is appended to the record
file as one JSON line: {"path", "headers", "body"}.
"""

import argparse
import http.server
import json
import ssl
import sys
import threading
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--record", required=True)
    # Comma-separated statuses answered in turn; the last one repeats. "slow" answers 200 after
    # --slow seconds.
    p.add_argument("--statuses", default="200")
    p.add_argument("--body", default="")
    p.add_argument("--slow", type=float, default=5.0)
    p.add_argument("--cert")
    p.add_argument("--key")
    args = p.parse_args()

    statuses = args.statuses.split(",")
    lock = threading.Lock()
    state = {"n": 0}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace")
            with lock:
                i = state["n"]
                state["n"] += 1
                with open(args.record, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"path": self.path, "headers": dict(self.headers.items()),
                                        "body": body}) + "\n")
            answer = statuses[min(i, len(statuses) - 1)]
            if answer == "slow":
                time.sleep(args.slow)
                answer = "200"
            reply = args.body.encode("utf-8")
            self.send_response(int(answer))
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

"""Serves chromium_viewer.html on 127.0.0.1, starts headless Chromium on it and relays its
signalling to the test over stdin/stdout.

Out: "OFFER <base64 sdp>", "CAND <candidate>", "RESULT <text>". In: "ANSWER <base64 sdp>",
"CAND <candidate>". Exits 77 when chromium is missing.
"""
import base64
import http.server
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading

CHROMIUM = "/usr/bin/chromium"
if not os.access(CHROMIUM, os.X_OK):
    sys.exit(77)

PAGE = open(os.path.join(os.path.dirname(__file__), "chromium_viewer.html"), "rb").read()
answers = queue.Queue()
candidates = []
lock = threading.Lock()
finished = threading.Event()


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body, kind="text/plain"):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/viewer.html":
            self.reply(PAGE, "text/html")
        elif self.path == "/answer":
            self.reply(answers.get().encode())
        elif self.path == "/candidates":
            with lock:
                taken = list(candidates)
                candidates.clear()
            self.reply(json.dumps(taken).encode(), "application/json")
        else:
            self.send_error(404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"] or 0)).decode()
        if self.path == "/offer":
            out("OFFER " + base64.b64encode(body.encode()).decode())
        elif self.path == "/candidate":
            out("CAND " + body)
        elif self.path == "/result":
            out("RESULT " + body)
            finished.set()
        self.reply(b"")


def read_stdin():
    for line in sys.stdin:
        line = line.strip()
        if line.startswith("ANSWER "):
            answers.put(base64.b64decode(line[7:]).decode())
        elif line.startswith("CAND "):
            with lock:
                candidates.append(line[5:])
    finished.set()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
threading.Thread(target=read_stdin, daemon=True).start()
profile = tempfile.mkdtemp(prefix="velmora-chromium-")
args = [
    CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--allow-loopback-in-peer-connection", "--user-data-dir=" + profile,
]
if os.geteuid() == 0:
    args.append("--no-sandbox")
args.append(f"http://127.0.0.1:{server.server_address[1]}/viewer.html")
browser = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
finished.wait(60)
browser.terminate()
try:
    browser.wait(10)
except subprocess.TimeoutExpired:
    browser.kill()
server.shutdown()
shutil.rmtree(profile, ignore_errors=True)

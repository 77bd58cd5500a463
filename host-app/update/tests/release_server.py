# A release endpoint for the self-update tests: HTTPS on 127.0.0.1 with the certificate and key in
# <folder>/server.pem. Usage: release_server.py <folder>; prints the port, serves until killed.
# Each request re-reads <folder>/routes.json, a map from path to {"status", "file", "length"}:
# "file" names the body in <folder>, "length": false sends it without Content-Length. Every
# request's path is appended to <folder>/requests.log.
import http.server
import json
import os
import ssl
import sys

FOLDER = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(FOLDER, "requests.log"), "a") as log:
            log.write(self.path + " " + self.headers.get("Accept", "") + "\n")
        with open(os.path.join(FOLDER, "routes.json")) as f:
            routes = json.load(f)
        route = routes.get(self.path.split("?")[0], {"status": 404})
        body = b""
        if "file" in route:
            with open(os.path.join(FOLDER, route["file"]), "rb") as f:
                body = f.read()
        self.send_response(route.get("status", 200))
        if route.get("length", True):
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            # No length: the body ends when the connection closes.
            self.send_header("Connection", "close")
            self.end_headers()
            for i in range(0, len(body), 4096):
                self.wfile.write(body[i:i + 4096])
                self.wfile.flush()
            self.close_connection = True


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(FOLDER, "server.pem"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


main()

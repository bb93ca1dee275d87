"""A stand-in for a node's HTTP bootstrap address, on 127.0.0.1 only.

Usage: node_addr_server.py DIR
Prints the port it listens on, then serves GET /node/addr with the status in DIR/status
(default 200) and the body in DIR/body, both read afresh for each request. Anything else is
404. Runs until killed.
"""
import http.server
import os
import sys

DIR = sys.argv[1]


def read(name, default):
    try:
        with open(os.path.join(DIR, name), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return default


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/node/addr":
            self.send_error(404)
            return
        status = int(read("status", b"200").decode().strip())
        body = read("body", b"")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()

"""A stand-in for the IP-information web service on 127.0.0.1.

Usage: ipinfo_stub.py <answers.json>, where the file maps request paths to [status, body].
Prints the port it listens on, then serves until its standard input closes.
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer

answers = json.load(open(sys.argv[1]))


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        status, body = answers.get(self.path, [404, "not found"])
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = HTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
server.shutdown()

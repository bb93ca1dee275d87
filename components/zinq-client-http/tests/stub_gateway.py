#!/usr/bin/python3
"""A stand-in for the gateway's HTTP API on 127.0.0.1, for the client's tests.

usage: stub_gateway.py ROUTES.json REQUESTS.jsonl

ROUTES.json holds {"routes": [route, ...]}; a request takes the first route whose "method" and
"path" equal its own and whose "body" (when given) equals its body or whose "body_prefix" (when
given) starts it. A route answers "status" with "content_type" and the bytes of "text" or of the
file "file", written in pieces of "chunk" bytes (all at once without it), each sent on its own,
and the connection closed after them (no Content-Length unless "announce" gives one, which
need not be the true length). A request no route takes gets 404.
Every request is appended to REQUESTS.jsonl as {"method", "path", "headers": [[name, value]],
"body"} before it is answered. The port is printed on the first line of standard output.
"""
import json
import socket
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer


def main():
    routes = json.load(open(sys.argv[1], encoding="utf-8"))["routes"]
    log_path = sys.argv[2]

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({"method": self.command, "path": self.path,
                                      "headers": [[k, v] for k, v in self.headers.items()],
                                      "body": body}) + "\n")
            route = None
            for r in routes:
                if r["method"] != self.command or r["path"] != self.path:
                    continue
                if "body" in r and r["body"] != body:
                    continue
                if "body_prefix" in r and not body.startswith(r["body_prefix"]):
                    continue
                route = r
                break
            if route is None:
                payload, status, ctype, chunk = b"no route", 404, "text/plain", 0
            else:
                if "file" in route:
                    payload = open(route["file"], "rb").read()
                else:
                    payload = route.get("text", "").encode("utf-8")
                status = route.get("status", 200)
                ctype = route.get("content_type", "application/sparql-results+json")
                chunk = route.get("chunk", 0)
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            if route is not None and "announce" in route:
                self.send_header("Content-Length", str(route["announce"]))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            try:
                if chunk and chunk > 0:
                    for i in range(0, len(payload), chunk):
                        self.wfile.write(payload[i:i + chunk])
                        self.wfile.flush()
                else:
                    self.wfile.write(payload)
                    self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True

        do_GET = do_POST = do_DELETE = do_PUT = handle_any

    server = HTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

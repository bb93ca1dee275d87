#!/usr/bin/python3
"""A stand-in for the web site's sign-in service on 127.0.0.1.

usage: login_stub.py ANSWERS.json REQUESTS.txt

ANSWERS.json is a list of [status, body]: the n-th GET of any path gets the n-th answer (the
last one again once the list is used up). Every request path is appended to REQUESTS.txt before
it is answered. The port is printed on the first line of standard output.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer


def main():
    answers = json.load(open(sys.argv[1], encoding="utf-8"))
    log_path = sys.argv[2]
    served = [0]

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(self.path + "\n")
            status, body = answers[min(served[0], len(answers) - 1)]
            served[0] += 1
            data = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = HTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


main()

"""A stand-in for the HTTP server in front of a node, for `zinq bench run --target http`.

PUT /graph-store: the request line, headers and the body (chunked transfer decoded) are kept in
the record directory ("put.json", "put.body"); the answer is 204, or the status and body given
on the command line. POST /sparql answers every query with the same three solutions (the
EXPLAIN form, sent without an Accept header, with a one-line plan); POST /cypher likewise.
Usage: bench_stub_graph_store.py RECORD_DIR [PUT_STATUS PUT_BODY]
Prints the port it listens on (127.0.0.1), then serves until killed.
"""
import http.server
import json
import os
import sys

RECORD = sys.argv[1]
PUT_STATUS = int(sys.argv[2]) if len(sys.argv) > 2 else 204
PUT_BODY = sys.argv[3].encode() if len(sys.argv) > 3 else b""

RESULTS = json.dumps({
    "head": {"vars": ["x"]},
    "results": {"bindings": [
        {"x": {"type": "uri", "value": "http://example.org/%d" % i}} for i in range(3)]},
}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = bytearray()
            sizes = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return bytes(body), sizes
                body += self.rfile.read(size)
                sizes.append(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n), [n]

    def answer(self, status, body, content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_PUT(self):
        body, _ = self.read_body()
        with open(os.path.join(RECORD, "put.body"), "wb") as f:
            f.write(body)
        with open(os.path.join(RECORD, "put.json"), "w") as f:
            json.dump({"path": self.path, "headers": dict(self.headers.items())}, f)
        self.answer(PUT_STATUS, PUT_BODY)

    def do_POST(self):
        body, _ = self.read_body()
        with open(os.path.join(RECORD, "posts.jsonl"), "a") as f:
            f.write(json.dumps({"path": self.path, "headers": dict(self.headers.items()),
                                "body": body.decode()}) + "\n")
        if self.path == "/sparql" and "Accept" not in self.headers:
            self.answer(200, b"Scan ?x\n")
        else:
            self.answer(200, RESULTS, "application/sparql-results+json")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()

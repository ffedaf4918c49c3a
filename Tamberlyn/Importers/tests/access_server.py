#!/usr/bin/env python3
"""A stand-in for an OpenVPN Access Server's web interface, for the import tests.

Usage: access_server.py FOLDER [CERT KEY]. Prints the port it listens on, then serves until
killed. Request number N (the number of requests in the log before it) gets entry N of
FOLDER/script.json, a list of {"status", "headers": [[name, value]], "body64", "repeat"} (the
body in Base64, sent "repeat" times; "delay" seconds before answering; "drop" closes the
connection without an answer); past the end it
gets a 404 (the test removes the log when it scripts again). Every request is appended to FOLDER/requests.jsonl as {"method", "path",
"headers", "form"} before it is answered ("form": a form body as parse_qs reads it), and a line
to FOLDER/answers.log once its answer went out or its connection was dropped.
"""
import base64
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse

folder = sys.argv[1]
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        request_body = self.rfile.read(length) if length > 0 else b""
        form = urllib.parse.parse_qs(request_body.decode("utf-8", "replace"), keep_blank_values=True)
        with lock:
            log_path = os.path.join(folder, "requests.jsonl")
            try:
                with open(log_path) as log:
                    number = sum(1 for _ in log)
            except OSError:
                number = 0
            with open(log_path, "a") as log:
                log.write(json.dumps({"method": self.command, "path": self.path,
                                      "headers": [[k, v] for k, v in self.headers.items()],
                                      "form": form}) + "\n")
            try:
                with open(os.path.join(folder, "script.json")) as f:
                    script = json.load(f)
            except (OSError, ValueError):
                script = []
        entry = script[number] if number < len(script) else {"status": 404}
        time.sleep(float(entry.get("delay", 0)))
        try:
            self.answer(entry)
        finally:
            with lock, open(os.path.join(folder, "answers.log"), "a") as log:
                log.write("%d\n" % number)

    def answer(self, entry):
        if entry.get("drop"):
            self.close_connection = True
            return
        body = base64.b64decode(entry.get("body64", ""))
        repeat = int(entry.get("repeat", 1))
        self.send_response(int(entry["status"]))
        for name, value in entry.get("headers", []):
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) * repeat))
        self.end_headers()
        if self.command != "HEAD":
            for _ in range(repeat):
                self.wfile.write(body)

    do_GET = handle_any
    do_HEAD = handle_any
    do_POST = handle_any


def main():
    # A root test in a namespace of its own asks for the HTTPS port itself.
    port = int(os.environ.get("ACCESS_SERVER_PORT", "0"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

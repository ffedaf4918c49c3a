#!/usr/bin/env python3
"""Loopback HTTP(S) server for the URL session tests.

Usage: http_test_server.py [CERT KEY]. Prints the port it listens on, then serves until killed.
"""
import http.server
import json
import ssl
import sys
import threading
import time
import urllib.parse

requests_seen = 0
requests_lock = threading.Lock()
# The last POST to /tools/crashreport/, as /echo would answer it, for a later GET there.
kept_report = None
# The body of the last PUT to /feed, which GET there answers.
kept_feed = None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def described(self, body):
        return {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
        }

    def echo(self, body, extra=()):
        out = self.described(body)
        headers = [("Content-Type", "application/json"), ("X-MiXeD-CaSe", "yes")] + list(extra)
        self.reply(200, json.dumps(out).encode(), headers)

    def handle_any(self):
        global requests_seen, kept_report, kept_feed
        with requests_lock:
            seen = requests_seen
            requests_seen += 1
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = url.path
        if path == "/echo":
            self.echo(body)
        elif path == "/count":
            # How many requests came before this one.
            self.reply(200, str(seen).encode())
        elif path.startswith("/hop/"):
            # /hop/N redirects to /hop/N-1 and sets the cookie hopN; /hop/0 echoes.
            n = int(path[len("/hop/"):])
            if n == 0:
                self.echo(body)
                return
            status = int(query.get("status", "302"))
            location = "/hop/%d?status=%d" % (n - 1, status)
            self.reply(status, b"moved", [("Location", location), ("Set-Cookie", "hop%d=%d; Path=/" % (n, n))])
        elif path == "/to":
            self.reply(302, b"", [("Location", query["url"])])
        elif path == "/html":
            # The page given in the query, for the web view's tests.
            self.reply(200, query.get("b", "").encode(), [("Content-Type", "text/html; charset=utf-8")])
        elif path == "/auth":
            self.reply(401, b"<title>denied</title>denied", [
                ("WWW-Authenticate", 'Basic realm="lab"'), ("Content-Type", "text/html")])
        elif path == "/loop":
            self.reply(302, b"", [("Location", "/loop")])
        elif path == "/slow":
            time.sleep(float(query.get("s", "5")))
            self.reply(200, b"late")
        elif path == "/bytes":
            # n bytes of "x"; chunked=1 sends them without a length, in chunks of 64 KiB.
            n = int(query.get("n", "0"))
            if query.get("chunked") == "1":
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for start in range(0, n, 65536):
                    part = b"x" * min(65536, n - start)
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.reply(200, b"x" * n)
        elif path == "/tools/crashreport/":
            with requests_lock:
                if self.command == "POST":
                    kept_report = self.described(body)
                kept = kept_report
            if self.command == "POST":
                self.reply(200, b"thanks")
            elif kept is None:
                self.reply(404, b"")
            else:
                self.reply(200, json.dumps(kept).encode(), [("Content-Type", "application/json")])
        elif path == "/feed":
            with requests_lock:
                if self.command == "PUT":
                    kept_feed = body
                kept = kept_feed
            if self.command == "PUT":
                self.reply(200, b"kept")
            elif kept is None:
                self.reply(404, b"")
            else:
                self.reply(200, kept, [("Content-Type", "application/rss+xml")])
        elif path == "/cookies":
            self.reply(200, b"", [
                ("Set-Cookie", "plain=1"),
                ("Set-Cookie", "scoped=2; Path=/echo"),
                ("Set-Cookie", "elsewhere=3; Path=/other"),
                ("Set-Cookie", "gone=4; Max-Age=0"),
                ("Set-Cookie", "secure=5; Secure"),
            ])
        else:
            self.reply(404, b"")

    do_GET = handle_any
    do_POST = handle_any
    do_HEAD = handle_any
    do_PUT = handle_any


def main():
    http.server.ThreadingHTTPServer.request_queue_size = 128  # many tasks connect at once
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) > 2:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

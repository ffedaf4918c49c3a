#!/usr/bin/env python3
"""Trusted-facets documents over HTTPS for the facet check's tests.

Usage: facet_server.py ADDRESS PORT CERT KEY. Prints "ready" once it listens, then serves until
killed. /count answers how many other requests came before it.
"""

import http.server
import json
import ssl
import sys
import threading

ORIGIN = "https://vpn.example.com"
TYPE = "application/fido.trusted-apps+json"
LIMIT = 1048576

seen = 0
lock = threading.Lock()


def facets(ids):
    return json.dumps({"trustedFacets": [{"version": {"major": 1, "minor": 0}, "ids": ids}]}).encode()


def padded(body, length):
    return body + b" " * (length - len(body))


PAGES = {
    "/facets": (200, [("Content-Type", TYPE)], facets(["https://other.example.com", ORIGIN])),
    "/lower": (200, [("content-type", TYPE)], facets([ORIGIN])),
    "/charset": (200, [("Content-Type", TYPE + "; charset=utf-8")], facets([ORIGIN])),
    "/json": (200, [("Content-Type", "application/json")], facets([ORIGIN])),
    "/notype": (200, [], facets([ORIGIN])),
    "/elsewhere": (200, [("Content-Type", TYPE)], facets(["https://other.example.com"])),
    "/later": (200, [("Content-Type", TYPE)],
               json.dumps({"trustedFacets": [{"ids": ["https://a.example.com"]}, {"ids": [ORIGIN]}]}).encode()),
    "/missing": (404, [("Content-Type", TYPE)], facets([ORIGIN])),
    "/limit": (200, [("Content-Type", TYPE)], padded(facets([ORIGIN]), LIMIT)),
    "/oversize": (200, [("Content-Type", TYPE)], padded(facets([ORIGIN]), LIMIT + 1)),
    "/badjson": (200, [("Content-Type", TYPE)], b'{"trustedFacets": [{"ids": ['),
    "/empty": (200, [("Content-Type", TYPE)], b'{"trustedFacets": []}'),
    "/idsnottexts": (200, [("Content-Type", TYPE)], b'{"trustedFacets": [{"ids": ["a", 1]}]}'),
    "/emptyentry": (200, [("Content-Type", TYPE)], b'{"trustedFacets": [{}]}'),
    "/array": (200, [("Content-Type", TYPE)], b'[]'),
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        global seen
        if self.path == "/count":
            with lock:
                body = str(seen).encode()
            status, headers = 200, [("Content-Type", "text/plain")]
        else:
            with lock:
                seen += 1
            status, headers, body = PAGES.get(self.path.split("?")[0], (404, [], b""))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    address, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer((address, port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

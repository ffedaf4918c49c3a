#!/usr/bin/env python3
"""A small meek server for tests: each X-Session-Id is one TCP connection to a backend; every
POST body goes to it and the 200 answer carries what the backend sent within a short window.
A plain HTTP backend serving one file at /file runs in the same process."""
import argparse
import http.server
import os
import select
import socket
import ssl
import sys
import threading

LIMIT = 65536


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--backend-file", required=True)
    parser.add_argument("--hosts-log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--framing", choices=["length", "chunked", "eof"], default="length")
    parser.add_argument("--fail-first", type=int, default=0)
    return parser.parse_args()


class Backend(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        with open(self.server.file, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Meek:
    def __init__(self, args, backend_port):
        self.args = args
        self.backend_port = backend_port
        self.sessions = {}
        self.lock = threading.Lock()
        self.failures_left = args.fail_first
        self.context = None
        if args.cert:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(args.cert, args.key)

    def backend_for(self, session):
        with self.lock:
            if session not in self.sessions:
                self.sessions[session] = socket.create_connection(("127.0.0.1", self.backend_port))
            return self.sessions[session]

    def serve(self, raw):
        conn = raw
        try:
            if self.context:
                conn = self.context.wrap_socket(raw, server_side=True)
            data = b""
            while b"\r\n\r\n" not in data:
                got = conn.recv(4096)
                if not got:
                    return
                data += got
            head, body = data.split(b"\r\n\r\n", 1)
            lines = head.decode().split("\r\n")
            fields = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                fields[name.strip().lower()] = value.strip()
            length = int(fields.get("content-length", "0"))
            while len(body) < length:
                got = conn.recv(4096)
                if not got:
                    return
                body += got
            with open(self.args.hosts_log, "a") as log:
                log.write(fields.get("host", "") + "\n")
            with self.lock:
                failing = self.failures_left > 0
                if failing:
                    self.failures_left -= 1
            if failing:
                conn.sendall(b"HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
                return
            backend = self.backend_for(fields.get("x-session-id", ""))
            if body:
                backend.sendall(body)
            answer = b""
            while len(answer) < LIMIT:
                ready, _, _ = select.select([backend], [], [], 0.05)
                if not ready:
                    break
                got = backend.recv(LIMIT - len(answer))
                if not got:
                    break
                answer += got
            self.respond(conn, answer)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            conn.close()  # no close_notify: Python sends it only on unwrap()

    # Every answer says the connection closes after it: a client that kept it for the next poll
    # would find it gone.
    def respond(self, conn, answer):
        framing = self.args.framing
        if framing == "length":
            conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(answer) + answer)
        elif framing == "chunked":
            out = b"HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
            for at in range(0, len(answer), 5000):
                piece = answer[at:at + 5000]
                out += b"%x;ext=1\r\n" % len(piece) + piece + b"\r\n"
            conn.sendall(out + b"0\r\nX-Trailer: 1\r\n\r\n")
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + answer)


def main():
    args = parse_arguments()
    backend = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Backend)
    backend.file = args.backend_file
    threading.Thread(target=backend.serve_forever, daemon=True).start()
    meek = Meek(args, backend.server_address[1])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=meek.serve, args=(raw,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())

# The tunnel's far side for the HTTP tests: a few fixed answers on one address and port.
import socket
import sys
import threading

ANSWERS = {
    "/five": b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    "/short": b"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello",
    "/big": b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + b"b" * (2 * 1024 * 1024),
    "/hop": b"HTTP/1.0 302 Found\r\nLocation: /five\r\n\r\n",
    "/hop-lower": b"HTTP/1.0 301 Moved Permanently\r\nlocation: /five\r\n\r\n",
    "/away": b"HTTP/1.0 302 Found\r\nLocation: http://elsewhere.test:8080/five\r\n\r\n",
    "/empty": b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
    "/noreason": b"HTTP/1.0 200\r\nContent-Length: 5\r\n\r\nhello",
    "/long": b"x" * 70000 + b"\n",
}


def answer(path):
    # /chain/N redirects N more times before it lands on /five.
    if path.startswith("/chain/"):
        left = int(path[len("/chain/"):])
        target = "/five" if left <= 0 else "/chain/%d" % (left - 1)
        return ("HTTP/1.0 302 Found\r\nLocation: %s\r\n\r\n" % target).encode()
    return ANSWERS.get(path, b"HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\nnope")


# Parts of an answer that each wait for a line from the client before the next goes out.
HALVES = [b"one\r\ntwo", b"\r\n\r\nrest"]


def await_line(client, request):
    while b"\n" not in request:
        chunk = client.recv(4096)
        if not chunk:
            return None
        request += chunk
    return request[request.index(b"\n") + 1:]


def serve(client):
    with client:
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = client.recv(4096)
            if not chunk:
                return
            request += chunk
        path = request.split(b" ")[1].decode()
        rest = request[request.index(b"\r\n\r\n") + 4:]
        if path == "/sink":
            # Holds the connection and never reads again, so the client's sends fill up.
            threading.Event().wait()
        if path == "/halves":
            for part in HALVES:
                client.sendall(part)
                rest = await_line(client, rest)
                if rest is None:
                    return
            return
        try:
            client.sendall(answer(path))
        except OSError:
            pass


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((sys.argv[1], int(sys.argv[2])))
    listener.listen(16)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client,), daemon=True).start()


main()

#!/usr/bin/env python3
"""Login pages for the lab's web logins, served over HTTPS on 127.0.0.1 in the client namespace.

    lab-login-pages.py <cert> <key> <folder>

Prints the port once it listens. Every request is written to <folder>/requests.log, one JSON
object a line: {"method", "path", "cookie"}.

    /login              a web-auth page: once <folder>/go exists (asked through /go) it asks
                        /signed-in (which writes <folder>/signed-in, the marker the lab's
                        client authentication waits for), then posts CONNECT_SUCCESS to its
                        window
    /wait               a page that does nothing
    /aws-idp?size=N     an identity provider's page whose form posts "SAMLResponse" (the text
                        of <folder>/saml-response, or N characters when size is given) and
                        "RelayState" to the AWS client's listener by itself
    /?action=sslvpn_logon...  a WatchGuard firewall's logon status: <folder>/status, when
                        there, holds the status code on its first line and the body after it
    /auth/saml/login    redirects to /sslvpn_success.shtml with the user and token of
                        <folder>/watchguard ("user token session" on one line), setting the
                        session cookie wg_samld_session_id
    /auth/saml/logout   answers 200
"""
import http.server
import json
import os
import ssl
import sys
import threading
import urllib.parse

folder = None
lock = threading.Lock()

ENABLED = b"<?xml version=\"1.0\"?><resp><saml_enabled>1</saml_enabled><saml_idp_name>LabIdP</saml_idp_name></resp>"


def read(name, default=None):
    try:
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()
    except OSError:
        return default


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=(), kind="text/html; charset=utf-8"):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        # The login page's polling is left out.
        if url.path != "/go":
            with lock:
                with open(os.path.join(folder, "requests.log"), "a") as log:
                    log.write(json.dumps({"method": "GET", "path": self.path, "cookie": self.headers.get("Cookie")}) + "\n")
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/login":
            self.reply(200, b"<html><head><title>Lab login</title></head><body>Signing in"
                            b"<script>function ask() { fetch('/go').then(r => r.ok ? fetch('/signed-in').then(() =>"
                            b" window.postMessage({type: 'CONNECT_SUCCESS'}, '*')) : setTimeout(ask, 100)); }"
                            b" ask();</script></body></html>")
        elif url.path == "/go":
            if os.path.exists(os.path.join(folder, "go")):
                self.reply(200, b"go", kind="text/plain")
            else:
                self.reply(404, b"not yet", kind="text/plain")
        elif url.path == "/signed-in":
            with open(os.path.join(folder, "signed-in"), "w") as marker:
                marker.write("yes\n")
            self.reply(200, b"ok", kind="text/plain")
        elif url.path == "/wait":
            self.reply(200, b"<html><head><title>Lab wait</title></head><body>Waiting</body></html>")
        elif url.path == "/aws-idp":
            if "size" in query:
                response = ("PHNhbWw+" * (int(query["size"][0]) // 8 + 1))[: int(query["size"][0])]
            else:
                response = read("saml-response", b"PHNhbWw+bGFi/z0=").decode().strip()
            page = ("<html><head><title>Lab IdP</title></head><body>"
                    "<form method=\"POST\" action=\"http://127.0.0.1:35001/\">"
                    "<input type=\"hidden\" name=\"SAMLResponse\" value=\"%s\">"
                    "<input type=\"hidden\" name=\"RelayState\" value=\"lab\"></form>"
                    "<script>document.forms[0].submit();</script></body></html>") % response
            self.reply(200, page.encode())
        elif url.path == "/" and query.get("action") == ["sslvpn_logon"]:
            status = read("status")
            if status is None:
                self.reply(200, ENABLED, kind="text/xml")
            else:
                code, _, body = status.partition(b"\n")
                self.reply(int(code), body, kind="text/xml")
        elif url.path == "/auth/saml/login":
            user, token, session = read("watchguard", b"kim TOKEN SESSION").decode().split()
            target = "/sslvpn_success.shtml?" + urllib.parse.urlencode({"result": "success", "user": user, "token": token})
            self.reply(302, b"", headers=(("Location", target),
                                          ("Set-Cookie", "wg_samld_session_id=%s; Path=/; Secure" % session)))
        elif url.path == "/sslvpn_success.shtml":
            self.reply(200, b"<html><head><title>Signed in</title></head><body>Signed in</body></html>")
        elif url.path == "/auth/saml/logout":
            self.reply(200, b"<resp>logged out</resp>", kind="text/xml")
        else:
            self.reply(404, b"not here", kind="text/plain")


def main():
    global folder
    cert, key, folder = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

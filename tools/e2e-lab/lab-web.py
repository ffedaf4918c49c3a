#!/usr/bin/python3
# The lab's plain web server (python3's http.server): the files of a folder, the redirects its
# redirects.txt lists ("path location" a line), and /slow, which answers page.txt after a
# while, so that a request can be seen running.
#
#   lab-web.py <address> <port> <folder> <slow seconds>
import functools
import http.server
import sys
import time

address, port, folder, slow = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
redirects = {}
with open(folder + "/redirects.txt") as listing:
    for line in listing:
        words = line.split()
        if len(words) == 2:
            redirects[words[0]] = words[1]


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path in redirects:
            self.send_response(302)
            self.send_header("Location", redirects[self.path])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/slow":
            time.sleep(slow)
            self.path = "/page.txt"
        super().do_GET()


server = http.server.ThreadingHTTPServer((address, port), functools.partial(Handler, directory=folder))
server.serve_forever()

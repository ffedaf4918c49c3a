#!/usr/bin/env python3
"""The lab server's client authentication: the management client of an openvpn server started
with --management-client-auth. It answers every CONNECT, REAUTH and CR_RESPONSE from a plan and
writes what each carried to a log, one JSON object a line, for the test to assert.

    lab-client-auth.py <management socket> <plan.json> <auth.log>

The plan is a JSON list read again at every decision; its entries are used in order, one per
decision, and once they run out every client is accepted:
    {"action": "accept"}                                    client-auth-nt
    {"action": "accept", "push": ["auth-token T"]}          client-auth with those lines
    {"action": "deny", "reason": "r", "client_reason": "c"} client-deny (client_reason optional)
    {"action": "pending", "extra": "CR_TEXT:R,E:text", "timeout": 60}   client-pending-auth
    {"action": "pending", "extra": "WEB_AUTH::https://...", "until": "/path/marker"}
                                                            the same, then client-auth-nt once
                                                            that file exists (a login page's
                                                            server writes it)
Log entries: {"event": "CONNECT" | "REAUTH" | "CR_RESPONSE", "cid", "kid", "username",
"password", "response", "action"}.
"""
import json
import os
import socket
import sys
import threading
import time


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    path, plan_path, log_path = sys.argv[1:4]
    connection = None
    for _ in range(100):
        try:
            connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            connection.connect(path)
            break
        except OSError:
            connection.close()
            connection = None
            time.sleep(0.1)
    if connection is None:
        sys.exit("lab-client-auth: no management socket at " + path)
    reader = connection.makefile("r", encoding="utf-8", errors="replace", newline="\n")
    log = open(log_path, "a", encoding="utf-8")
    used = 0
    sending = threading.Lock()

    def send(text):
        with sending:
            connection.sendall((text + "\n").encode())

    def accept_when(marker, cid, kid, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(marker):
                send("client-auth-nt %s %s" % (cid, kid))
                return
            time.sleep(0.1)

    def decide(event, cid, kid, env, response=None):
        nonlocal used
        try:
            with open(plan_path, encoding="utf-8") as plan_file:
                plan = json.load(plan_file)
        except (OSError, ValueError):
            plan = []
        step = plan[used] if used < len(plan) else {"action": "accept"}
        used += 1
        action = step.get("action", "accept")
        entry = {"event": event, "cid": cid, "kid": kid, "username": env.get("username"),
                 "password": env.get("password"), "response": response, "action": action}
        log.write(json.dumps(entry) + "\n")
        log.flush()
        if action == "deny":
            line = "client-deny %s %s %s" % (cid, kid, quoted(step.get("reason", "denied")))
            if "client_reason" in step:
                line += " " + quoted(step["client_reason"])
            send(line)
        elif action == "pending":
            send("client-pending-auth %s %s %s %d" % (cid, kid, quoted(step["extra"]), step.get("timeout", 60)))
            if step.get("until"):
                threading.Thread(target=accept_when, args=(step["until"], cid, kid, step.get("timeout", 60)),
                                 daemon=True).start()
        elif step.get("push"):
            send("client-auth %s %s" % (cid, kid))
            for line in step["push"]:
                send(line)
            send("END")
        else:
            send("client-auth-nt %s %s" % (cid, kid))

    pending = None  # (event, cid, kid, response) waiting for its ENV block
    env = {}
    for raw in reader:
        line = raw.rstrip("\r\n")
        if not line.startswith(">CLIENT:"):
            continue
        body = line[len(">CLIENT:"):]
        if body.startswith("ENV,"):
            item = body[len("ENV,"):]
            if item == "END":
                if pending:
                    decide(pending[0], pending[1], pending[2], env, pending[3])
                pending, env = None, {}
            elif "=" in item:
                name, value = item.split("=", 1)
                env[name] = value
            continue
        fields = body.split(",")
        if fields[0] in ("CONNECT", "REAUTH") and len(fields) >= 3:
            pending, env = (fields[0], fields[1], fields[2], None), {}
        elif fields[0] == "CR_RESPONSE" and len(fields) >= 4:
            pending, env = ("CR_RESPONSE", fields[1], fields[2], fields[3]), {}
        else:
            pending, env = None, {}


if __name__ == "__main__":
    main()

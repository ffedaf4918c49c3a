#!/bin/sh
# Makes the DNS message fixtures of com_corvantis_TamberlynHelper/DNS/tests/fixtures: real dig
# queries and dnsmasq replies, captured on loopback by a small relay between the two, so no
# network is needed. Each message is written as hex (NAME.query.hex, NAME.response.hex; the
# .tcp.hex files hold the length-framed TCP stream of one exchange).
#
#   tools/make-dns-fixtures.sh [output folder]
#
# Needs dig (bind9-dnsutils), dnsmasq (dnsmasq-base) and python3.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../com_corvantis_TamberlynHelper/DNS/tests/fixtures}
addr=127.0.0.77
server_port=53077
relay_port=53078

work=$(mktemp -d)
# dnsmasq reads the hosts file after leaving root.
chmod 755 "$work"
dnsmasq_pid=
relay_pid=
cleanup() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
  [ -n "$dnsmasq_pid" ] && kill "$dnsmasq_pid" 2>/dev/null || true
  [ -n "$relay_pid" ] && wait "$relay_pid" 2>/dev/null || true
  [ -n "$dnsmasq_pid" ] && wait "$dnsmasq_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

cat >"$work/hosts" <<HOSTS
10.1.2.3 host1.fixture.test
2001:db8::1 host1.fixture.test
10.1.2.4 host2.fixture.test
HOSTS

dnsmasq --keep-in-foreground --conf-file=/dev/null --pid-file= --no-resolv --no-hosts \
  --addn-hosts="$work/hosts" --listen-address=$addr --bind-interfaces --port=$server_port \
  --local=/fixture.test/ --cname=alias.fixture.test,host1.fixture.test \
  --mx-host=fixture.test,mail.fixture.test,10 --txt-record=txt.fixture.test,"hello fixture" \
  --srv-host=_sip._udp.fixture.test,host1.fixture.test,5060 \
  --dns-rr=private.fixture.test,65280,0102abcd &
dnsmasq_pid=$!

# The relay keeps the bytes of the last exchange in $work/last.*.hex.
python3 - "$addr" "$relay_port" "$server_port" "$work" <<'PY' &
import socket, sys, threading
addr, relay_port, server_port, work = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]

def save(name, data):
    text = data.hex()
    with open(f"{work}/last.{name}.hex", "w") as f:
        f.write("\n".join(text[i:i + 64] for i in range(0, len(text), 64)) + "\n")

def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, relay_port))
    while True:
        query, peer = s.recvfrom(65535)
        up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        up.settimeout(2)
        try:
            up.sendto(query, (addr, server_port))
            reply, _ = up.recvfrom(65535)
        except OSError as error:
            print("relay: no UDP reply:", error, file=sys.stderr)
            continue
        finally:
            up.close()
        save("query", query)
        save("response", reply)
        s.sendto(reply, peer)

def read_frame(sock):
    head = b""
    while len(head) < 2:
        chunk = sock.recv(2 - len(head))
        if not chunk:
            return None
        head += chunk
    body = b""
    length = int.from_bytes(head, "big")
    while len(body) < length:
        chunk = sock.recv(length - len(body))
        if not chunk:
            return None
        body += chunk
    return head + body

def tcp():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, relay_port))
    s.listen(4)
    while True:
        client, _ = s.accept()
        query = read_frame(client)
        up = socket.create_connection((addr, server_port), timeout=2)
        up.sendall(query)
        reply = read_frame(up)
        up.close()
        save("query.tcp", query)
        save("response.tcp", reply)
        client.sendall(reply)
        client.close()

threading.Thread(target=udp, daemon=True).start()
threading.Thread(target=tcp, daemon=True).start()
open(f"{work}/relay.ready", "w").close()
threading.Event().wait()
PY
relay_pid=$!

tries=0
until [ -e "$work/relay.ready" ] && dig @$addr -p $server_port +short +tries=1 +time=1 host1.fixture.test >/dev/null 2>&1; do
  tries=$((tries + 1))
  [ $tries -lt 50 ] || { echo "dnsmasq or the relay did not come up" >&2; exit 1; }
  sleep 0.1
done

mkdir -p "$out"
capture() {  # capture NAME dig-arguments...
  name=$1
  shift
  rm -f "$work"/last.*.hex
  dig @$addr -p $relay_port +tries=1 +time=2 "$@" >/dev/null
  for part in query response query.tcp response.tcp; do
    [ -e "$work/last.$part.hex" ] && cp "$work/last.$part.hex" "$out/$name.$part.hex"
  done
  return 0
}

capture a-edns host1.fixture.test A
capture aaaa host1.fixture.test AAAA
capture a-noedns host2.fixture.test A +noedns
capture cname alias.fixture.test A
capture mx fixture.test MX
capture txt txt.fixture.test TXT
capture srv _sip._udp.fixture.test SRV
capture ptr -x 10.1.2.3
capture nxdomain missing.fixture.test A
capture private-any private.fixture.test ANY +notcp
capture a-tcp host1.fixture.test A +tcp
echo "fixtures written to $out"

#!/bin/bash
# Captures the PUSH_REPLY that a real OpenVPN server sends, for the configuration tests'
# fixture. Runs an openvpn server and client in two network namespaces of their own joined by a
# veth pair; no traffic leaves them. Needs root, openvpn, openssl and iproute2.
#
#   tools/capture-push-reply.sh [output file]
#
# Default output: CorvantisCore/Configuration/tests/fixtures/push-reply.txt
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
output="${1:-$here/CorvantisCore/Configuration/tests/fixtures/push-reply.txt}"

[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }

work="$(mktemp -d /tmp/tamberlyn-push-XXXXXX)"
server_ns="tmbpush-s-$$"
client_ns="tmbpush-c-$$"
pids=()

cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    ip netns del "$server_ns" 2>/dev/null || true
    ip netns del "$client_ns" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

cd "$work"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.crt -days 2 -subj "/CN=Push Test CA" 2>/dev/null
for name in server client; do
    openssl req $ec -keyout $name.key -out $name.csr -subj "/CN=$name" 2>/dev/null
    usage=$([ $name = server ] && echo serverAuth || echo clientAuth)
    printf "extendedKeyUsage=%s\nkeyUsage=digitalSignature,keyAgreement\n" "$usage" > $name.ext
    openssl x509 -req -in $name.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile $name.ext -out $name.crt 2>/dev/null
done

ip netns add "$server_ns"
ip netns add "$client_ns"
ip link add tmbps$$ netns "$server_ns" type veth peer name tmbpc$$ netns "$client_ns"
ip -n "$server_ns" addr add 10.213.0.1/30 dev tmbps$$
ip -n "$client_ns" addr add 10.213.0.2/30 dev tmbpc$$
for ns in "$server_ns" "$client_ns"; do ip -n "$ns" link set lo up; done
ip -n "$server_ns" link set tmbps$$ up
ip -n "$client_ns" link set tmbpc$$ up

cat > server.conf <<EOF
mode server
tls-server
dev tun
topology subnet
local 10.213.0.1
port 1194
proto udp
server 10.8.0.0 255.255.255.0
server-ipv6 fd00:8::/64
ca $work/ca.crt
cert $work/server.crt
key $work/server.key
dh none
keepalive 10 120
verb 3
push "route 10.20.0.0 255.255.0.0"
push "route 192.168.50.0 255.255.255.0 net_gateway"
push "route-ipv6 2001:db8:20::/48"
push "redirect-gateway def1 ipv6"
push "dhcp-option DNS 10.8.0.53"
push "dhcp-option DNS6 fd00:8::53"
push "dhcp-option DOMAIN corp.example"
push "dhcp-option WINS 10.8.0.54"
push "dhcp-option PROXY_HTTP proxy.corp.example:3128"
push "dns server 1 address 10.8.0.1"
push "dns search-domains lab.example"
push "block-outside-dns"
EOF

cat > client.conf <<EOF
client
dev tun
nobind
remote 10.213.0.1 1194 udp
ca $work/ca.crt
cert $work/client.crt
key $work/client.key
ifconfig-noexec
route-noexec
verb 4
EOF

ip netns exec "$server_ns" openvpn --config server.conf > server.log 2>&1 &
pids+=($!)
sleep 1
ip netns exec "$client_ns" openvpn --config client.conf > client.log 2>&1 &
pids+=($!)

for _ in $(seq 1 60); do
    grep -q "PUSH: Received control message: 'PUSH_REPLY" client.log && break
    sleep 0.5
done

reply="$(sed -n "s/.*PUSH: Received control message: '\(PUSH_REPLY[^']*\)'.*/\1/p" client.log | head -n 1)"
if [ -z "$reply" ]; then
    echo "no PUSH_REPLY; client log:" >&2
    cat client.log >&2
    exit 1
fi
printf "%s\n" "$reply" > "$output"
echo "wrote $output"

#!/bin/bash
# A test VPN server for Tamberlyn: a Debian openvpn server in its own network namespace, joined
# by a veth pair to a second namespace where the client side (the helper, or a whole desktop
# session started with `ip netns exec`) runs. Nothing is made in the machine's own namespace.
#
#   tamberlyn-lab.sh up <folder> [udp|tcp] [name]   makes the PKI, the namespaces and the server
#   tamberlyn-lab.sh down <folder>                   stops the server by its pid, removes both
#                                                    namespaces and the folder
#
# <folder> must not exist yet; it receives the PKI, server.conf, server.log, client.conf (with
# "ca ca.crt", "cert client.crt", "key client.key" beside it) and lab.env, which names the
# namespaces and addresses in KEY=value lines:
#   SERVER_NETNS CLIENT_NETNS SERVER_ADDRESS CLIENT_ADDRESS PROTO PORT SERVER_PID
#   SERVER_TUNNEL_ADDRESS PUSHED_ROUTE PUSHED_ROUTE_HOST PUSHED_DNS PUSHED_DOMAIN PUSHED_NAME DNS_PID
# The server pushes a route to PUSHED_ROUTE (PUSHED_ROUTE_HOST answers there), the DNS server
# PUSHED_DNS and the domain PUSHED_DOMAIN. A dnsmasq on PUSHED_DNS, reached through the tunnel,
# answers PUSHED_NAME with PUSHED_ROUTE_HOST.
set -u

SERVER_ADDRESS=10.66.0.1
CLIENT_ADDRESS=10.66.0.2
PORT=1194
SERVER_TUNNEL_ADDRESS=10.8.0.1
PUSHED_ROUTE=10.99.0.0/24
PUSHED_ROUTE_HOST=10.99.0.1
PUSHED_DNS=10.8.0.1
PUSHED_DOMAIN=lab.tamberlyn.test
PUSHED_NAME=host.lab.tamberlyn.test

fail() {
  echo "tamberlyn-lab: $*" >&2
  exit 1
}

# Removes what lab.env in $1 names. Safe to run on a half-made lab.
teardown() {
  local folder=$1
  [ -f "$folder/lab.env" ] || fail "no lab in $folder"
  local SERVER_NETNS="" CLIENT_NETNS="" SERVER_PID="" DNS_PID=""
  # shellcheck disable=SC1091
  . "$folder/lab.env"
  if [ -n "$DNS_PID" ] && [ -r "/proc/$DNS_PID/cmdline" ] &&
     tr '\0' ' ' < "/proc/$DNS_PID/cmdline" | grep -q -- "--pid-file=$folder/dns.pid"; then
    kill -TERM "$DNS_PID" 2>/dev/null
    for _ in $(seq 20); do
      [ -d "/proc/$DNS_PID" ] || break
      sleep 0.1
    done
  fi
  if [ -n "$SERVER_PID" ] && [ -r "/proc/$SERVER_PID/cmdline" ] &&
     tr '\0' ' ' < "/proc/$SERVER_PID/cmdline" | grep -q "openvpn --config $folder/server.conf"; then
    kill -TERM "$SERVER_PID" 2>/dev/null
    for _ in $(seq 50); do
      [ -d "/proc/$SERVER_PID" ] || break
      sleep 0.1
    done
    [ -d "/proc/$SERVER_PID" ] && kill -KILL "$SERVER_PID" 2>/dev/null
  fi
  for ns in $SERVER_NETNS $CLIENT_NETNS; do
    case $ns in tmb-*) ip netns del "$ns" 2>/dev/null ;; esac
  done
  rm -rf -- "$folder"
}

make_pki() {
  local d=$1
  cat > "$d/server.ext" <<'X'
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyAgreement
extendedKeyUsage=serverAuth
X
  cat > "$d/client.ext" <<'X'
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyAgreement
extendedKeyUsage=clientAuth
X
  for name in ca server client; do
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$d/$name.key" 2>/dev/null || return 1
  done
  openssl req -x509 -new -key "$d/ca.key" -subj "/CN=Tamberlyn Lab CA" -days 2 -out "$d/ca.crt" 2>/dev/null || return 1
  for name in server client; do
    openssl req -new -key "$d/$name.key" -subj "/CN=lab-$name" -out "$d/$name.csr" 2>/dev/null &&
      openssl x509 -req -in "$d/$name.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
        -extfile "$d/$name.ext" -out "$d/$name.crt" 2>/dev/null || return 1
  done
  chmod 600 "$d"/*.key
}

up() {
  local folder=$1 proto=${2:-udp} name=${3:-tmb-lab-$$}
  case $proto in udp|tcp) ;; *) fail "protocol must be udp or tcp" ;; esac
  case $name in tmb-*) ;; *) fail "lab names begin with tmb-" ;; esac
  [ "$(id -u)" = 0 ] || fail "needs root (network namespaces)"
  [ -e "$folder" ] && fail "$folder exists"
  mkdir -p -- "$folder" && chmod 700 "$folder" || fail "cannot make $folder"
  folder=$(cd "$folder" && pwd)
  local server_ns=$name-srv client_ns=$name-cli
  {
    echo "SERVER_NETNS=$server_ns"
    echo "CLIENT_NETNS=$client_ns"
    echo "SERVER_ADDRESS=$SERVER_ADDRESS"
    echo "CLIENT_ADDRESS=$CLIENT_ADDRESS"
    echo "PROTO=$proto"
    echo "PORT=$PORT"
    echo "SERVER_TUNNEL_ADDRESS=$SERVER_TUNNEL_ADDRESS"
    echo "PUSHED_ROUTE=$PUSHED_ROUTE"
    echo "PUSHED_ROUTE_HOST=$PUSHED_ROUTE_HOST"
    echo "PUSHED_DNS=$PUSHED_DNS"
    echo "PUSHED_DOMAIN=$PUSHED_DOMAIN"
    echo "PUSHED_NAME=$PUSHED_NAME"
  } > "$folder/lab.env"

  # From here on a failure takes down what was made.
  trap 'teardown "$folder"; exit 1' ERR
  set -E
  make_pki "$folder"
  ip netns add "$server_ns"
  ip netns add "$client_ns"
  ip -n "$server_ns" link set lo up
  ip -n "$client_ns" link set lo up
  ip -n "$server_ns" link add lab-srv type veth peer name lab-cli netns "$client_ns"
  ip -n "$server_ns" addr add "$SERVER_ADDRESS/24" dev lab-srv
  ip -n "$client_ns" addr add "$CLIENT_ADDRESS/24" dev lab-cli
  ip -n "$server_ns" link set lab-srv up
  ip -n "$client_ns" link set lab-cli up
  ip -n "$server_ns" addr add "$PUSHED_ROUTE_HOST/32" dev lo

  local server_proto=udp client_proto=udp
  [ "$proto" = tcp ] && server_proto=tcp-server client_proto=tcp-client
  local route_network=${PUSHED_ROUTE%/*}
  cat > "$folder/server.conf" <<X
dev tun-lab
dev-type tun
proto $server_proto
local $SERVER_ADDRESS
port $PORT
topology subnet
server 10.8.0.0 255.255.255.0
push "route $route_network 255.255.255.0"
push "dhcp-option DNS $PUSHED_DNS"
push "dhcp-option DOMAIN $PUSHED_DOMAIN"
ca $folder/ca.crt
cert $folder/server.crt
key $folder/server.key
dh none
keepalive 2 10
verb 3
X
  cat > "$folder/client.conf" <<X
client
dev tun
proto $client_proto
remote $SERVER_ADDRESS $PORT
nobind
ca ca.crt
cert client.crt
key client.key
remote-cert-tls server
connect-retry 1
verb 3
X
  ip netns exec "$server_ns" openvpn --config "$folder/server.conf" --daemon tamberlyn-lab \
    --writepid "$folder/server.pid" --log "$folder/server.log"
  for _ in $(seq 100); do
    [ -s "$folder/server.pid" ] && break
    sleep 0.1
  done
  echo "SERVER_PID=$(cat "$folder/server.pid")" >> "$folder/lab.env"
  for _ in $(seq 100); do
    grep -q "Initialization Sequence Completed" "$folder/server.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "Initialization Sequence Completed" "$folder/server.log" || false
  # The server's tunnel address exists now, so the pushed DNS server can bind to it.
  ip netns exec "$server_ns" dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
    --listen-address="$PUSHED_DNS" --address="/$PUSHED_NAME/$PUSHED_ROUTE_HOST" \
    --pid-file="$folder/dns.pid" --log-facility="$folder/dns.log"
  for _ in $(seq 50); do
    [ -s "$folder/dns.pid" ] && break
    sleep 0.1
  done
  echo "DNS_PID=$(cat "$folder/dns.pid")" >> "$folder/lab.env"
  trap - ERR
  echo "$folder/lab.env"
}

case ${1:-} in
  up) [ $# -ge 2 ] || fail "usage: $0 up <folder> [udp|tcp] [name]"; up "$2" "${3:-udp}" "${4:-tmb-lab-$$}" ;;
  down) [ $# -eq 2 ] || fail "usage: $0 down <folder>"; teardown "$2" ;;
  *) fail "usage: $0 up <folder> [udp|tcp] [name] | down <folder>" ;;
esac

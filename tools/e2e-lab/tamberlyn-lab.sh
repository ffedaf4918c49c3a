#!/bin/bash
# A test VPN server for Tamberlyn: a Debian openvpn server in its own network namespace, joined
# by a veth pair to a second namespace where the client side (the helper, or a whole desktop
# session started with `ip netns exec`) runs. Nothing is made in the machine's own namespace.
#
#   tamberlyn-lab.sh up <folder> [udp|tcp] [name] [tun|tap] [client-auth]
#                                    makes the PKI, the namespaces and the server
#   tamberlyn-lab.sh down <folder>   stops the server by its pid, removes both namespaces and
#                                    the folder
#
# <folder> must not exist yet; it receives the PKI, server.conf, server.log, client.conf (with
# "ca ca.crt", "cert client.crt", "key client.key" beside it) and lab.env, which names the
# namespaces and addresses in KEY=value lines:
#   SERVER_NETNS CLIENT_NETNS SERVER_ADDRESS CLIENT_ADDRESS PROTO PORT SERVER_PID
#   SERVER_TUNNEL_ADDRESS PUSHED_ROUTE PUSHED_ROUTE_HOST PUSHED_DNS PUSHED_DOMAIN PUSHED_NAME DNS_PID
# With LAB_PKI set to a folder holding ca.crt, server.crt and server.key, the server uses those
# instead of a PKI made here (client.crt and client.key are then the caller's to provide), and
# the lines of the file LAB_SERVER_EXTRA, when set, are appended to server.conf.
# The server pushes a route to PUSHED_ROUTE (PUSHED_ROUTE_HOST answers there), the DNS server
# PUSHED_DNS and the domain PUSHED_DOMAIN. A dnsmasq on PUSHED_DNS, reached through the tunnel,
# answers PUSHED_NAME with PUSHED_ROUTE_HOST.
#
# The tap variant bridges layer 2 instead ("server-bridge" on the server's device tap-lab, which
# has TAP_SERVER_ADDRESS): the server pushes nothing but the DHCP gateway, and the dnsmasq on
# tap-lab hands out DHCP leases from TAP_POOL_FIRST to TAP_POOL_LAST with the DNS server
# DHCP_DNS (itself), the domain DHCP_DOMAIN and the NetBIOS name server DHCP_WINS, sends router
# advertisements for TAP_IPV6_PREFIX/64 that point to DHCPv6 for the addresses (no SLAAC), and
# hands out DHCPv6 leases in that prefix with the DNS server DHCP6_DNS (itself) and the search
# domain DHCP6_DOMAIN. lab.env then also has DEVICE=tap and those keys.
#
# With LAB_OBFS set to obfs2, obfs3 or obfs4 (tcp only), obfs4proxy runs in the server namespace
# as that transport's bridge on SERVER_ADDRESS:OBFS_PORT in front of the openvpn server, from a
# fixed state file; client.conf's remote is the bridge, and lab.env also has OBFS_TRANSPORT,
# OBFS_PORT, OBFS_PID and OBFS_ARGS, the bridge arguments as obfs4proxy states them ("cert=…,
# iat-mode=0" for obfs4, empty otherwise). LAB_OBFS=scramblesuit puts the project's ScrambleSuit
# server fixture there instead, with a fixed password; OBFS_ARGS is then that password, the
# Base32 text the client is given.
#
# With LAB_WEB_DOMAIN set (a lower-case domain), the server namespace also serves that domain
# for tunnelled web requests, so that nothing they do leaves the lab: 1.1.1.1 and 1.0.0.1 (the
# name servers the web-request child asks) are addresses there, where a dnsmasq answers every
# name at or below the domain with WEB_ADDRESS; lab-web.py (python3's http.server) serves
# <folder>/web on WEB_ADDRESS:80 with the redirects of <folder>/web/redirects.txt, and openssl
# s_server -WWW serves the same folder on WEB_ADDRESS:443 with a certificate for
# www.<domain> and secure.<domain> from the test CA WEB_CA. The folder holds page.txt
# (WEB_PAGE_TEXT), empty.txt and final.txt; /hop2 redirects to /hop1, which redirects to
# https://secure.<domain>/final.txt; /away redirects to http://WEB_ADDRESS/page.txt, outside
# the domain; /slow answers page.txt after WEB_SLOW_SECONDS. lab.env then also has
# WEB_DOMAIN, WEB_ADDRESS, WEB_CA, WEB_PAGE_TEXT, WEB_SLOW_SECONDS, WEB_PID, TLS_PID and WEB_DNS_PID.
#
# With LAB_ORIGINAL_DNS=1 the client namespace gets a resolver of its own, as a machine has
# before any VPN: /etc/netns/<client>/resolv.conf (RESOLVER_FILE, which `ip netns exec` puts at
# /etc/resolv.conf; so only under a private /etc) names ORIGINAL_DNS, a dnsmasq on
# SERVER_ADDRESS reached without the tunnel that answers OTHER_NAME with ORIGINAL_OTHER_ADDRESS
# and PUSHED_NAME with ORIGINAL_PUSHED_ADDRESS (the VPN's dnsmasq knows nothing of OTHER_NAME).
# lab.env then also has those keys and ORIGINAL_DNS_PID.
#
# With LAB_RADVD=1 (tap only) radvd sends router advertisements on tap-lab besides dnsmasq's,
# with no prefix and no default route, carrying the DNS server RA_DNS and the search domain
# RA_DOMAIN; forwarding is on in the server namespace, as radvd wants. lab.env then also has
# RA_DNS, RA_DOMAIN and RADVD_PID.
#
# With client-auth the server authenticates its clients through its management interface
# (--management-client-auth): lab-client-auth.py answers them from <folder>/auth-plan.json and
# logs what they sent to <folder>/auth.log (AUTH_PID in lab.env). The web logins' pages that
# such a plan names come from lab-login-pages.py, which a test starts in the client namespace.
set -u

SERVER_ADDRESS=10.66.0.1
CLIENT_ADDRESS=10.66.0.2
PORT=1194
OBFS_PORT=1195
SCRAMBLESUIT_PASSWORD=TAMBERLYNLABSCRAMBLESUITPASSWORD
SCRAMBLESUIT_SERVER=$(dirname "$0")/../../obfuscation/transports/scramblesuit/tests/fixtures/scramblesuit_server.py
# A bridge identity of its own, so that the bridge line stays the same from run to run.
OBFS4_STATE='{"node-id":"5a3f1e0c9b8d7a6f5e4d3c2b1a09f8e7d6c5b4a3","private-key":"d8a1e3f5b7c9d1e3f5a7b9c1d3e5f7a9b1c3d5e7f9a1b3c5d7e9f1a3b5c7d960","public-key":"","drbg-seed":"0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a6978","iat-mode":0}'
SERVER_TUNNEL_ADDRESS=10.8.0.1
PUSHED_ROUTE=10.99.0.0/24
PUSHED_ROUTE_HOST=10.99.0.1
PUSHED_DNS=10.8.0.1
PUSHED_DOMAIN=lab.tamberlyn.test
PUSHED_NAME=host.lab.tamberlyn.test
TAP_SERVER_ADDRESS=10.9.0.1
TAP_POOL_FIRST=10.9.0.50
TAP_POOL_LAST=10.9.0.60
TAP_IPV6_PREFIX=fd00:9::
DHCP_DNS=10.9.0.1
DHCP_WINS=10.9.0.3
DHCP_DOMAIN=tap.tamberlyn.test
DHCP6_DNS=fd00:9::1
DHCP6_DOMAIN=v6.tamberlyn.test
OTHER_NAME=other.example
ORIGINAL_OTHER_ADDRESS=192.0.2.71
ORIGINAL_PUSHED_ADDRESS=192.0.2.72
RA_DNS=fd00:9::53
RA_DOMAIN=ra.tamberlyn.test
WEB_ADDRESS=10.77.0.1
WEB_NAME_SERVERS="1.1.1.1 1.0.0.1"
WEB_PAGE_TEXT=hello-through-the-tunnel
WEB_SLOW_SECONDS=3

fail() {
  echo "tamberlyn-lab: $*" >&2
  exit 1
}

# Whether the process runs still: an ended daemon stays a zombie until the machine's init,
# its parent, reaps it, which need not be soon.
running() {
  [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

# Removes what lab.env in $1 names. Safe to run on a half-made lab.
teardown() {
  local folder=$1
  [ -f "$folder/lab.env" ] || fail "no lab in $folder"
  local SERVER_NETNS="" CLIENT_NETNS="" SERVER_PID="" DNS_PID="" AUTH_PID="" OBFS_PID="" WEB_PID="" TLS_PID="" WEB_DNS_PID=""
  local ORIGINAL_DNS_PID="" RESOLVER_FILE="" RADVD_PID=""
  # shellcheck disable=SC1091
  . "$folder/lab.env"
  if [ -n "$OBFS_PID" ] && [ -r "/proc/$OBFS_PID/environ" ] &&
     tr '\0' '\n' < "/proc/$OBFS_PID/environ" 2>/dev/null | grep -qx -- "TOR_PT_STATE_LOCATION=$folder/obfs-state"; then
    kill -TERM "$OBFS_PID" 2>/dev/null
    for _ in $(seq 30); do
      running "$OBFS_PID" || break
      sleep 0.1
    done
    running "$OBFS_PID" && kill -KILL "$OBFS_PID" 2>/dev/null
  fi
  if [ -n "$WEB_DNS_PID" ] && [ -r "/proc/$WEB_DNS_PID/cmdline" ] &&
     tr '\0' ' ' < "/proc/$WEB_DNS_PID/cmdline" | grep -q -- "--pid-file=$folder/web-dns.pid"; then
    kill -TERM "$WEB_DNS_PID" 2>/dev/null
  fi
  if [ -n "$WEB_PID" ] && [ -r "/proc/$WEB_PID/cmdline" ] &&
     tr '\0' ' ' < "/proc/$WEB_PID/cmdline" | grep -q -- "lab-web.py $WEB_ADDRESS 80 $folder/web"; then
    kill -KILL "$WEB_PID" 2>/dev/null
  fi
  if [ -n "$TLS_PID" ] && [ -r "/proc/$TLS_PID/cmdline" ] &&
     tr '\0' ' ' < "/proc/$TLS_PID/cmdline" | grep -q -- "-cert $folder/web.crt"; then
    kill -KILL "$TLS_PID" 2>/dev/null
  fi
  if [ -n "$ORIGINAL_DNS_PID" ] && [ -r "/proc/$ORIGINAL_DNS_PID/cmdline" ] &&
     tr '\0' ' ' < "/proc/$ORIGINAL_DNS_PID/cmdline" | grep -q -- "--pid-file=$folder/original-dns.pid"; then
    kill -TERM "$ORIGINAL_DNS_PID" 2>/dev/null
  fi
  if [ -n "$RADVD_PID" ] && [ -r "/proc/$RADVD_PID/cmdline" ] &&
     tr '\0' ' ' < "/proc/$RADVD_PID/cmdline" | grep -q -- "-C $folder/radvd.conf"; then
    kill -TERM "$RADVD_PID" 2>/dev/null
    for _ in $(seq 30); do
      running "$RADVD_PID" || break
      sleep 0.1
    done
  fi
  case $RESOLVER_FILE in "/etc/netns/$CLIENT_NETNS/resolv.conf") case $CLIENT_NETNS in tmb-*) rm -rf -- "/etc/netns/$CLIENT_NETNS" ;; esac ;; esac
  if [ -n "$DNS_PID" ] && [ -r "/proc/$DNS_PID/cmdline" ] &&
     tr '\0' ' ' < "/proc/$DNS_PID/cmdline" | grep -q -- "--pid-file=$folder/dns.pid"; then
    kill -TERM "$DNS_PID" 2>/dev/null
    for _ in $(seq 20); do
      running "$DNS_PID" || break
      sleep 0.1
    done
  fi
  if [ -n "$AUTH_PID" ] && [ -r "/proc/$AUTH_PID/cmdline" ] &&
     tr '\0' ' ' < "/proc/$AUTH_PID/cmdline" | grep -q -- "lab-client-auth.py $folder/"; then
    kill -TERM "$AUTH_PID" 2>/dev/null
  fi
  if [ -n "$SERVER_PID" ] && [ -r "/proc/$SERVER_PID/cmdline" ] &&
     tr '\0' ' ' < "/proc/$SERVER_PID/cmdline" | grep -q "openvpn --config $folder/server.conf"; then
    kill -TERM "$SERVER_PID" 2>/dev/null
    for _ in $(seq 50); do
      running "$SERVER_PID" || break
      sleep 0.1
    done
    running "$SERVER_PID" && kill -KILL "$SERVER_PID" 2>/dev/null
  fi
  case $SERVER_NETNS in tmb-*) ip -n "$SERVER_NETNS" link del tap-lab 2>/dev/null ;; esac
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

# The test CA and the web servers' certificate for domain $2, in folder $1.
make_web_pki() {
  local d=$1 domain=$2
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:www.%s,DNS:secure.%s\n' \
    "$domain" "$domain" > "$d/web.ext"
  for name in web-ca web; do
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$d/$name.key" 2>/dev/null || return 1
  done
  openssl req -x509 -new -key "$d/web-ca.key" -subj "/CN=Tamberlyn Lab Web CA" -days 2 -out "$d/web-ca.crt" 2>/dev/null &&
    openssl req -new -key "$d/web.key" -subj "/CN=secure.$domain" -out "$d/web.csr" 2>/dev/null &&
    openssl x509 -req -in "$d/web.csr" -CA "$d/web-ca.crt" -CAkey "$d/web-ca.key" -CAcreateserial -days 2 \
      -extfile "$d/web.ext" -out "$d/web.crt" 2>/dev/null || return 1
  chmod 600 "$d"/web*.key
}

# The web servers of LAB_WEB_DOMAIN $3 in namespace $2, lab folder $1.
start_web() {
  local folder=$1 server_ns=$2 domain=$3
  make_web_pki "$folder" "$domain" || return 1
  mkdir -p "$folder/web"
  printf '%s' "$WEB_PAGE_TEXT" > "$folder/web/page.txt"
  : > "$folder/web/empty.txt"
  printf 'the end of the chain' > "$folder/web/final.txt"
  {
    echo "/hop2 /hop1"
    echo "/hop1 https://secure.$domain/final.txt"
    echo "/away http://$WEB_ADDRESS/page.txt"
  } > "$folder/web/redirects.txt"
  chmod 644 "$folder/web"/*
  ip -n "$server_ns" addr add "$WEB_ADDRESS/32" dev lo
  local listen=""
  for address in $WEB_NAME_SERVERS; do
    ip -n "$server_ns" addr add "$address/32" dev lo
    listen="$listen --listen-address=$address"
  done
  # shellcheck disable=SC2086
  ip netns exec "$server_ns" dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces $listen \
    --address="/$domain/$WEB_ADDRESS" --pid-file="$folder/web-dns.pid" --log-facility="$folder/web-dns.log" --log-queries
  ip netns exec "$server_ns" python3 "$(dirname "$0")/lab-web.py" "$WEB_ADDRESS" 80 "$folder/web" "$WEB_SLOW_SECONDS" \
    < /dev/null > "$folder/web.log" 2>&1 &
  echo "WEB_PID=$!" >> "$folder/lab.env"
  (cd "$folder/web" && exec ip netns exec "$server_ns" openssl s_server -quiet -accept "$WEB_ADDRESS:443" \
    -cert "$folder/web.crt" -key "$folder/web.key" -WWW < /dev/null > "$folder/tls.log" 2>&1) &
  echo "TLS_PID=$!" >> "$folder/lab.env"
  for _ in $(seq 50); do
    [ -s "$folder/web-dns.pid" ] && ip netns exec "$server_ns" ss -Htln | grep -q "$WEB_ADDRESS:80 " &&
      ip netns exec "$server_ns" ss -Htln | grep -q "$WEB_ADDRESS:443 " && break
    sleep 0.1
  done
  echo "WEB_DNS_PID=$(cat "$folder/web-dns.pid")" >> "$folder/lab.env"
  ip netns exec "$server_ns" ss -Htln | grep -q "$WEB_ADDRESS:443 " || return 1
  {
    echo "WEB_DOMAIN=$domain"
    echo "WEB_ADDRESS=$WEB_ADDRESS"
    echo "WEB_CA=$folder/web-ca.crt"
    echo "WEB_PAGE_TEXT=$WEB_PAGE_TEXT"
    echo "WEB_SLOW_SECONDS=$WEB_SLOW_SECONDS"
  } >> "$folder/lab.env"
}

# The client namespace's own resolver and the dnsmasq it names, in lab folder $1.
start_original_dns() {
  local folder=$1 server_ns=$2 client_ns=$3
  ip netns exec "$server_ns" dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
    --listen-address="$SERVER_ADDRESS" --address="/$OTHER_NAME/$ORIGINAL_OTHER_ADDRESS" \
    --address="/$PUSHED_NAME/$ORIGINAL_PUSHED_ADDRESS" --pid-file="$folder/original-dns.pid" \
    --log-facility="$folder/original-dns.log"
  for _ in $(seq 50); do
    [ -s "$folder/original-dns.pid" ] && break
    sleep 0.1
  done
  echo "ORIGINAL_DNS_PID=$(cat "$folder/original-dns.pid")" >> "$folder/lab.env"
  echo "RESOLVER_FILE=/etc/netns/$client_ns/resolv.conf" >> "$folder/lab.env"
  mkdir -p "/etc/netns/$client_ns"
  printf '# the lab client namespace resolver\nnameserver %s\n' "$SERVER_ADDRESS" > "/etc/netns/$client_ns/resolv.conf"
  chmod 644 "/etc/netns/$client_ns/resolv.conf"
  {
    echo "ORIGINAL_DNS=$SERVER_ADDRESS"
    echo "OTHER_NAME=$OTHER_NAME"
    echo "ORIGINAL_OTHER_ADDRESS=$ORIGINAL_OTHER_ADDRESS"
    echo "ORIGINAL_PUSHED_ADDRESS=$ORIGINAL_PUSHED_ADDRESS"
  } >> "$folder/lab.env"
}

# radvd on tap-lab in namespace $2, lab folder $1.
start_radvd() {
  local folder=$1 server_ns=$2
  cat > "$folder/radvd.conf" <<X
interface tap-lab {
  AdvSendAdvert on;
  MinRtrAdvInterval 3;
  MaxRtrAdvInterval 4;
  AdvManagedFlag on;
  AdvOtherConfigFlag on;
  AdvDefaultLifetime 0;
  RDNSS $RA_DNS { };
  DNSSL $RA_DOMAIN { };
};
X
  ip netns exec "$server_ns" sysctl -qw net.ipv6.conf.all.forwarding=1
  ip netns exec "$server_ns" radvd -n -C "$folder/radvd.conf" -p "$folder/radvd.pid" -m logfile \
    -l "$folder/radvd.log" < /dev/null > /dev/null 2>&1 &
  echo "RADVD_PID=$!" >> "$folder/lab.env"
  for _ in $(seq 50); do
    grep -q "started" "$folder/radvd.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "started" "$folder/radvd.log" || return 1
  {
    echo "RA_DNS=$RA_DNS"
    echo "RA_DOMAIN=$RA_DOMAIN"
  } >> "$folder/lab.env"
}

up() {
  local folder=$1 proto=${2:-udp} name=${3:-tmb-lab-$$} device=${4:-tun} mode=${5:-}
  case $proto in udp|tcp) ;; *) fail "protocol must be udp or tcp" ;; esac
  case $device in tun|tap) ;; *) fail "device must be tun or tap" ;; esac
  case $mode in ""|client-auth) ;; *) fail "the mode is client-auth or none" ;; esac
  case $name in tmb-*) ;; *) fail "lab names begin with tmb-" ;; esac
  local obfs=${LAB_OBFS:-} web_domain=${LAB_WEB_DOMAIN:-} original_dns=${LAB_ORIGINAL_DNS:-} radvd=${LAB_RADVD:-}
  [ -n "$radvd" ] && [ "$device" != tap ] && fail "router advertisements need the tap variant"
  case $web_domain in "") ;; *[!a-z0-9.-]*|.*|*.|*..*) fail "LAB_WEB_DOMAIN must be a lower-case domain" ;; esac
  case $obfs in ""|obfs2|obfs3|obfs4|scramblesuit) ;; *) fail "LAB_OBFS is obfs2, obfs3, obfs4 or scramblesuit" ;; esac
  [ -n "$obfs" ] && [ "$proto" != tcp ] && fail "obfuscation needs tcp"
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
    if [ "$device" = tap ]; then
      echo "DEVICE=tap"
      echo "TAP_SERVER_ADDRESS=$TAP_SERVER_ADDRESS"
      echo "TAP_POOL_FIRST=$TAP_POOL_FIRST"
      echo "TAP_POOL_LAST=$TAP_POOL_LAST"
      echo "TAP_IPV6_PREFIX=$TAP_IPV6_PREFIX"
      echo "DHCP_DNS=$DHCP_DNS"
      echo "DHCP_WINS=$DHCP_WINS"
      echo "DHCP_DOMAIN=$DHCP_DOMAIN"
      echo "DHCP6_DNS=$DHCP6_DNS"
      echo "DHCP6_DOMAIN=$DHCP6_DOMAIN"
    fi
    if [ -n "$obfs" ]; then
      echo "OBFS_TRANSPORT=$obfs"
      echo "OBFS_PORT=$OBFS_PORT"
    fi
  } > "$folder/lab.env"

  # From here on a failure takes down what was made.
  trap 'teardown "$folder"; exit 1' ERR
  set -E
  if [ -n "${LAB_PKI:-}" ]; then
    for name in ca.crt server.crt server.key; do
      cp -- "$LAB_PKI/$name" "$folder/$name"
    done
    chmod 600 "$folder/server.key"
  else
    make_pki "$folder"
  fi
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
  local server_device="dev tun-lab
dev-type tun
topology subnet
server 10.8.0.0 255.255.255.0
push \"route $route_network 255.255.255.0\"
push \"dhcp-option DNS $PUSHED_DNS\"
push \"dhcp-option DOMAIN $PUSHED_DOMAIN\""
  if [ "$device" = tap ]; then
    # The server's side of the bridge exists before openvpn, so that dnsmasq can serve it.
    ip -n "$server_ns" tuntap add dev tap-lab mode tap
    ip -n "$server_ns" addr add "$TAP_SERVER_ADDRESS/24" dev tap-lab
    ip -n "$server_ns" addr add "${TAP_IPV6_PREFIX}1/64" dev tap-lab nodad
    ip -n "$server_ns" link set tap-lab up
    server_device="dev tap-lab
dev-type tap
server-bridge"
  fi
  cat > "$folder/server.conf" <<X
$server_device
proto $server_proto
local $SERVER_ADDRESS
port $PORT
ca $folder/ca.crt
cert $folder/server.crt
key $folder/server.key
dh none
keepalive 2 10
verb 3
X
  if [ -n "${LAB_SERVER_EXTRA:-}" ]; then
    cat -- "$LAB_SERVER_EXTRA" >> "$folder/server.conf"
  fi
  if [ "$mode" = client-auth ]; then
    printf 'management %s unix\nmanagement-client-auth\n' "$folder/server-mgmt.sock" >> "$folder/server.conf"
    echo '[]' > "$folder/auth-plan.json"
  fi
  local remote_port=$PORT
  [ -n "$obfs" ] && remote_port=$OBFS_PORT
  cat > "$folder/client.conf" <<X
client
dev $device
proto $client_proto
remote $SERVER_ADDRESS $remote_port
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
  if [ "$mode" = client-auth ]; then
    python3 "$(dirname "$0")/lab-client-auth.py" "$folder/server-mgmt.sock" "$folder/auth-plan.json" \
      "$folder/auth.log" < /dev/null > "$folder/auth-driver.log" 2>&1 &
    echo "AUTH_PID=$!" >> "$folder/lab.env"
  fi
  if [ "$obfs" = scramblesuit ]; then
    mkdir -m 700 "$folder/obfs-state"
    # The state location in its environment is the mark teardown knows the bridge by.
    ip netns exec "$server_ns" env -i PATH=/usr/bin:/bin TOR_PT_STATE_LOCATION="$folder/obfs-state" \
      bash -c 'echo $$ > "$0/obfs.pid"; exec python3 "$1" --password "$2" --listen "$3" --backend-host "$4" --backend "$5" --until-signal' \
      "$folder" "$SCRAMBLESUIT_SERVER" "$SCRAMBLESUIT_PASSWORD" "$SERVER_ADDRESS:$OBFS_PORT" "$SERVER_ADDRESS" "$PORT" \
      < /dev/null > "$folder/obfs.out" 2>&1 &
    for _ in $(seq 100); do
      [ -s "$folder/obfs.pid" ] && grep -q "^PORT " "$folder/obfs.out" 2>/dev/null && break
      sleep 0.1
    done
    echo "OBFS_PID=$(cat "$folder/obfs.pid")" >> "$folder/lab.env"
    grep -qx "PORT $OBFS_PORT" "$folder/obfs.out" || false
    echo "OBFS_ARGS=$SCRAMBLESUIT_PASSWORD" >> "$folder/lab.env"
  elif [ -n "$obfs" ]; then
    mkdir -m 700 "$folder/obfs-state"
    [ "$obfs" = obfs4 ] && printf '%s' "$OBFS4_STATE" > "$folder/obfs-state/obfs4_state.json"
    # obfs4proxy ends with its parent, so a shell that waits for it is that parent.
    ip netns exec "$server_ns" env -i PATH=/usr/bin:/bin TOR_PT_MANAGED_TRANSPORT_VER=1 \
      TOR_PT_STATE_LOCATION="$folder/obfs-state" TOR_PT_SERVER_TRANSPORTS="$obfs" \
      TOR_PT_SERVER_BINDADDR="$obfs-$SERVER_ADDRESS:$OBFS_PORT" TOR_PT_ORPORT="$SERVER_ADDRESS:$PORT" \
      bash -c '/usr/bin/obfs4proxy < /dev/null > "$0/obfs.out" 2>&1 & echo $! > "$0/obfs.pid"; wait' "$folder" \
      < /dev/null > /dev/null 2>&1 &
    for _ in $(seq 100); do
      [ -s "$folder/obfs.pid" ] && break
      sleep 0.1
    done
    echo "OBFS_PID=$(cat "$folder/obfs.pid")" >> "$folder/lab.env"
    for _ in $(seq 100); do
      grep -q "^SMETHODS DONE" "$folder/obfs.out" 2>/dev/null && break
      sleep 0.1
    done
    grep -q "^SMETHOD $obfs $SERVER_ADDRESS:$OBFS_PORT" "$folder/obfs.out" || false
    local args
    args=$(sed -n "s/^SMETHOD $obfs [^ ]* ARGS:\(.*\)$/\1/p" "$folder/obfs.out")
    echo "OBFS_ARGS=$args" >> "$folder/lab.env"
  fi
  # The server's tunnel address exists now, so the pushed DNS server can bind to it.
  if [ "$device" = tap ]; then
    ip netns exec "$server_ns" dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-dynamic \
      --interface=tap-lab --address="/$PUSHED_NAME/$PUSHED_ROUTE_HOST" --leasefile-ro --dhcp-authoritative --no-ping \
      --dhcp-range="$TAP_POOL_FIRST,$TAP_POOL_LAST,255.255.255.0,1h" --dhcp-option=6,"$DHCP_DNS" \
      --dhcp-option=15,"$DHCP_DOMAIN" --dhcp-option=44,"$DHCP_WINS" \
      --enable-ra --dhcp-range="${TAP_IPV6_PREFIX}100,${TAP_IPV6_PREFIX}1ff,64,1h" \
      --dhcp-option=option6:dns-server,"[$DHCP6_DNS]" --dhcp-option=option6:domain-search,"$DHCP6_DOMAIN" \
      --pid-file="$folder/dns.pid" --log-facility="$folder/dns.log" --log-dhcp
  else
    ip netns exec "$server_ns" dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
      --listen-address="$PUSHED_DNS" --address="/$PUSHED_NAME/$PUSHED_ROUTE_HOST" \
      --pid-file="$folder/dns.pid" --log-facility="$folder/dns.log"
  fi
  for _ in $(seq 50); do
    [ -s "$folder/dns.pid" ] && break
    sleep 0.1
  done
  echo "DNS_PID=$(cat "$folder/dns.pid")" >> "$folder/lab.env"
  if [ -n "$web_domain" ]; then
    start_web "$folder" "$server_ns" "$web_domain" || false
  fi
  if [ -n "$original_dns" ]; then
    start_original_dns "$folder" "$server_ns" "$client_ns" || false
  fi
  if [ -n "$radvd" ]; then
    start_radvd "$folder" "$server_ns" || false
  fi
  trap - ERR
  echo "$folder/lab.env"
}

case ${1:-} in
  up) [ $# -ge 2 ] || fail "usage: $0 up <folder> [udp|tcp] [name] [tun|tap] [client-auth]"
      up "$2" "${3:-udp}" "${4:-tmb-lab-$$}" "${5:-tun}" "${6:-}" ;;
  down) [ $# -eq 2 ] || fail "usage: $0 down <folder>"; teardown "$2" ;;
  *) fail "usage: $0 up <folder> [udp|tcp] [name] [tun|tap] [client-auth] | down <folder>" ;;
esac

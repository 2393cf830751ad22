#!/usr/bin/env bash
# Builds the relay operators' Debian package with scripts/package-relay.sh
# and checks it as an operator receives it, without installing it or
# starting any service:
#   - its control data: name, version, architecture, dependencies, the
#     conffile, maintainer scripts that parse;
#   - its file list and modes;
#   - the systemd unit: `systemd-analyze verify` says nothing about it, and
#     it carries the hardening it promises;
#   - /etc/default/corvessa-relay: every option there, commented, loopback
#     by default, and the one setting made, monitoring on a loopback port;
#   - the packaged relay, unpacked with dpkg-deb -x: --help, then serving
#     /healthz on loopback and /metrics on the monitoring port only, started
#     the way the unit starts it;
#   - /etc/logrotate.d/corvessa-relay: logrotate takes it (-d), and a copy
#     pointed at a scratch folder rotates a running relay's --log file,
#     which the relay then reopens (when logrotate is installed);
#   - (as root) the unit's helper with wss: staging a root-only pair for the
#     relay's group, a reload that serves the renewed certificate, half a
#     pair refused, the staged pair removed at the end.
#
# Usage: tests/relay_server/check_package.sh   (from anywhere)
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/relay-package-check
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
fail() { echo "check_relay_package: FAIL: $*"; exit 1; }
say() { echo "check_relay_package: $*"; }

bash scripts/package-relay.sh "$out" >"$out/package.log" 2>&1 ||
  { cat "$out/package.log"; fail "scripts/package-relay.sh failed"; }

version=$(sed -nE 's/^project\(corvessa VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
deb=$out/corvessa-relay_${version}_amd64.deb
[[ -f $deb ]] || fail "no $(basename "$deb")"

# ---- control data
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == corvessa-relay ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == amd64 ]] || fail "Architecture: $(field Architecture)"
# libnats3.4: the cluster's NATS client, found by dpkg-shlibdeps like the others.
for needed in libc6 libssl3 libstdc++6 libnats3.4 systemd; do
  [[ ", $(field Depends)," == *", $needed"[\ ,]* ]] || fail "Depends lacks $needed: $(field Depends)"
done
dpkg-deb -e "$deb" "$out/control"
[[ $(cat "$out/control/conffiles") == $'/etc/default/corvessa-relay\n/etc/logrotate.d/corvessa-relay' ]] ||
  fail "conffiles: $(cat "$out/control/conffiles")"
for script in postinst prerm postrm; do
  [[ -x $out/control/$script ]] || fail "$script is missing or not executable"
  sh -n "$out/control/$script" || fail "$script does not parse"
done

# ---- files
listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k3)
expected=$(sort -k3 <<'EOF'
-rw-r--r-- root/root ./etc/default/corvessa-relay
-rw-r--r-- root/root ./etc/logrotate.d/corvessa-relay
-rw-r--r-- root/root ./lib/systemd/system/corvessa-relay.service
-rwxr-xr-x root/root ./usr/bin/corvessa-relay
-rwxr-xr-x root/root ./usr/libexec/corvessa-relay/relay-service
-rw-r--r-- root/root ./usr/share/corvessa-relay/monitoring/corvessa-relay.alerts.yml
-rw-r--r-- root/root ./usr/share/corvessa-relay/monitoring/corvessa-relay.dashboard.json
-rw-r--r-- root/root ./usr/share/doc/corvessa-relay/README.md
EOF
)
[[ $listing == "$expected" ]] || fail "the package holds:"$'\n'"$listing"
root=$out/root
dpkg-deb -x "$deb" "$root"

# ---- the unit
unit=$root/lib/systemd/system/corvessa-relay.service
# verify wants every command the unit runs to exist; they are in the
# unpacked tree, so a copy of the unit points there. Anything it says at
# all (an unknown key, a value it cannot parse) is a failure.
mkdir -p "$out/unit"
sed "s#/usr/libexec/corvessa-relay/#$root/usr/libexec/corvessa-relay/#g" "$unit" >"$out/unit/corvessa-relay.service"
verify=$(systemd-analyze verify "$out/unit/corvessa-relay.service" 2>&1) || fail "systemd-analyze verify:"$'\n'"$verify"
[[ -z $verify ]] || fail "systemd-analyze verify says:"$'\n'"$verify"
for setting in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
  'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' CapabilityBoundingSet=CAP_NET_BIND_SERVICE \
  AmbientCapabilities=CAP_NET_BIND_SERVICE Restart=on-failure 'ExecReload=/bin/kill -HUP $MAINPID' \
  EnvironmentFile=-/etc/default/corvessa-relay; do
  grep -qxF "$setting" "$unit" || fail "the unit lacks $setting"
done
exposure=$(systemd-analyze security --offline=true "$out/unit/corvessa-relay.service" 2>&1 | tail -n 1)
say "${exposure#→ }"

# ---- the settings
settings=$root/etc/default/corvessa-relay
set_lines=$(grep -vE '^(#|$)' "$settings" || true)
[[ $set_lines == CORVESSA_RELAY_METRICS_LISTEN=127.0.0.1:7711 ]] ||
  fail "the settings file must set monitoring on a loopback port and nothing else; it sets:"$'\n'"$set_lines"
for option in --listen --threads --max-rooms --max-connections --max-connections-per-address --max-seats-per-address \
  --connection-rate-per-address --member-datagrams-per-second --member-bytes-per-second \
  --member-deliveries-per-second --max-queued-bytes --idle-seconds --log --trusted-proxies; do
  grep -qE "^#   $option " "$settings" || fail "the settings file does not describe $option"
done
grep -qxF '#CORVESSA_RELAY_OPTIONS="--listen 127.0.0.1:7710"' "$settings" || fail "the settings file's listen default is not loopback"
for name in CORVESSA_RELAY_TLS_CERT CORVESSA_RELAY_TLS_KEY; do
  grep -qE "^#$name=/" "$settings" || fail "the settings file does not show $name"
done

# ---- the monitoring files: rules Prometheus takes and whose alerts fire when
# they should, and a dashboard and rules that name only metrics the packaged
# relay exports (check_monitoring.py scrapes it)
monitoring=$root/usr/share/corvessa-relay/monitoring
command -v promtool >/dev/null || fail "no promtool (Debian's prometheus package; scripts/install-deps.sh)"
rules=$(promtool check rules "$monitoring/corvessa-relay.alerts.yml" 2>&1) || fail "promtool check rules:"$'\n'"$rules"
mkdir -p "$out/alerts/tests/relay_server" "$out/alerts/packaging/relay/monitoring"
cp "$monitoring/corvessa-relay.alerts.yml" "$out/alerts/packaging/relay/monitoring/"
cp tests/relay_server/relay_alerts_test.yml "$out/alerts/tests/relay_server/"
rules=$(cd "$out/alerts/tests/relay_server" && promtool test rules relay_alerts_test.yml 2>&1) ||
  fail "promtool test rules:"$'\n'"$rules"
checked=$(python3 tests/relay_server/check_monitoring.py "$root/usr/bin/corvessa-relay" \
  "$monitoring/corvessa-relay.dashboard.json" "$monitoring/corvessa-relay.alerts.yml" 2>&1) || fail "$checked"
say "${checked#check_monitoring: }"

# ---- the relay, as the unit starts it
relay=$root/usr/bin/corvessa-relay
service=$root/usr/libexec/corvessa-relay/relay-service
help_status=0
"$relay" --help >"$out/help.out" 2>&1 || help_status=$?
[[ $help_status -eq 0 ]] || fail "corvessa-relay --help ended with $help_status"
grep -q '^usage: corvessa-relay ' "$out/help.out" || fail "--help shows no usage"

running=""
cleanup() { [[ -z $running ]] || kill "$running" 2>/dev/null || true; }
trap cleanup EXIT

# Starts the helper's "start" step in the background with the environment
# given, and waits for the relay's start line; sets $running and $address,
# and $metrics_address when it serves monitoring apart.
start_relay() {
  env "$@" "$service" start >"$out/relay.out" 2>&1 &
  running=$!
  for _ in $(seq 200); do
    address=$(sed -nE 's#^listening on wss?://##p' "$out/relay.out")
    metrics_address=$(sed -nE 's#^serving /metrics on http://##p' "$out/relay.out")
    [[ -z $address ]] || return 0
    kill -0 "$running" 2>/dev/null || { cat "$out/relay.out"; fail "the relay ended at start"; }
    sleep 0.1
  done
  fail "the relay did not start listening"
}

stop_relay() {
  kill -TERM "$running"
  local status=0
  wait "$running" || status=$?
  running=""
  [[ $status -eq 0 ]] || { cat "$out/relay.out"; fail "the relay ended with $status on SIGTERM"; }
}

runtime=$out/run/corvessa-relay
mkdir -p "$runtime"
# As the settings file has it, on a port of the system's choosing.
start_relay RUNTIME_DIRECTORY="$runtime" CORVESSA_RELAY_BINARY="$relay" CORVESSA_RELAY_OPTIONS="--listen 127.0.0.1:0" \
  CORVESSA_RELAY_METRICS_LISTEN=127.0.0.1:0
[[ $address == 127.0.0.1:* ]] || fail "listening on $address, not loopback"
for _ in $(seq 50); do [[ -n $metrics_address ]] && break; sleep 0.1
  metrics_address=$(sed -nE 's#^serving /metrics on http://##p' "$out/relay.out"); done
[[ $metrics_address == 127.0.0.1:* ]] || { cat "$out/relay.out"; fail "no monitoring port on loopback: '$metrics_address'"; }
[[ $(curl -sS --max-time 10 "http://$address/healthz") == ok ]] || fail "/healthz did not answer ok"
[[ $(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "http://$address/metrics") == 404 ]] ||
  fail "the players' port still serves /metrics"
curl -sS --max-time 10 "http://$metrics_address/metrics" | grep -q '^corvessa_relay_connections 0$' ||
  fail "/metrics on the monitoring port"
stop_relay
say "the packaged relay serves ws on $address, /metrics on $metrics_address"

# ---- the rotation of --log: logrotate takes the packaged file, and a copy
# of it pointed at a scratch folder, with the reload's SIGHUP sent straight
# to a relay started there, rotates that relay's log
rotation=$root/etc/logrotate.d/corvessa-relay
if command -v logrotate >/dev/null; then
  checked=$(logrotate -d -s "$out/logrotate.state" "$rotation" 2>&1) || fail "logrotate -d:"$'\n'"$checked"
  mkdir -p "$out/logs"
  log_file=$out/logs/relay.log
  echo "a line of an earlier run" >"$log_file"
  start_relay RUNTIME_DIRECTORY="$runtime" CORVESSA_RELAY_BINARY="$relay" \
    CORVESSA_RELAY_OPTIONS="--listen 127.0.0.1:0 --log $log_file"
  grep -q "^a line of an earlier run$" "$log_file" || fail "--log emptied the file it was given"
  grep -qxF $'\t\tif systemctl --quiet is-active corvessa-relay.service; then systemctl reload corvessa-relay.service; fi' \
    "$rotation" || fail "the rotation no longer reloads the service as this check expects"
  sed -e "s#^/var/log/corvessa-relay/\*\.log {#$out/logs/*.log {#" \
    -e "s#^\t\tif systemctl .*#\t\tkill -HUP $running#" "$rotation" >"$out/logrotate.conf"
  rotated=$(logrotate -v -f -s "$out/logrotate.state" "$out/logrotate.conf" 2>&1) || fail "logrotate:"$'\n'"$rotated"
  grep -q '^listening on ws://' "$log_file.1" || fail "the rotated file lacks the relay's start line"
  for _ in $(seq 100); do grep -q '^received SIGHUP$' "$log_file" 2>/dev/null && break; sleep 0.1; done
  grep -q '^received SIGHUP$' "$log_file" || { cat "$out/relay.out"; fail "the relay did not go on in a new $log_file"; }
  stop_relay
  say "logrotate rotates the relay's --log file, and the relay reopens it"
else
  say "no logrotate here: /etc/logrotate.d/corvessa-relay is not checked"
fi

if [[ $(id -u) -ne 0 ]]; then
  say "not root: the unit's helper with wss is not checked"
  exit 0
fi

# ---- wss through the unit's helper, as root stages it for a dynamic user
certificate() {  # certificate <name>: a self-signed pair, readable by root alone
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$1" \
    -keyout "$out/tls/$1.key" -out "$out/tls/$1.crt" 2>/dev/null
  chmod 0600 "$out/tls/$1.key" "$out/tls/$1.crt"
}
served() { openssl s_client -connect "$address" </dev/null 2>/dev/null | openssl x509 -noout -subject; }
mkdir -p "$out/tls"
certificate relay-a
certificate relay-b
dynamic=61234  # the relay's user and group, as systemd would pick them
chown "$dynamic:$dynamic" "$runtime"
staged=$runtime-tls
tls=(RUNTIME_DIRECTORY="$runtime" CORVESSA_RELAY_BINARY="$relay" CORVESSA_RELAY_OPTIONS="--listen 127.0.0.1:0"
  CORVESSA_RELAY_TLS_CERT="$out/tls/live.crt" CORVESSA_RELAY_TLS_KEY="$out/tls/live.key")
cp -p "$out/tls/relay-a.crt" "$out/tls/live.crt"
cp -p "$out/tls/relay-a.key" "$out/tls/live.key"

env "${tls[@]}" "$service" stage-tls || fail "stage-tls failed"
[[ $(stat -c '%U:%g %a' "$staged") == "root:$dynamic 750" ]] || fail "staged folder: $(stat -c '%U:%g %a' "$staged")"
for file in cert.pem key.pem; do
  [[ $(stat -c '%U:%g %a' "$staged/$file") == "root:$dynamic 440" ]] || fail "staged $file: $(stat -c '%U:%g %a' "$staged/$file")"
done
start_relay "${tls[@]}"
[[ $(served) == *relay-a* ]] || fail "the relay serves $(served), not relay-a"

# A renewal: the reload stages the new pair, then SIGHUP.
cp -p "$out/tls/relay-b.crt" "$out/tls/live.crt"
cp -p "$out/tls/relay-b.key" "$out/tls/live.key"
env "${tls[@]}" "$service" stage-tls || fail "stage-tls of the renewal failed"
kill -HUP "$running"
for _ in $(seq 200); do grep -q '^reloaded certificate ' "$out/relay.out" && break; sleep 0.1; done
[[ $(served) == *relay-b* ]] || { cat "$out/relay.out"; fail "after the reload the relay serves $(served), not relay-b"; }

# Half a pair, or one that cannot be read, changes nothing staged.
before=$(cat "$staged/cert.pem" "$staged/key.pem" | sha256sum)
problem=$(env "${tls[@]}" CORVESSA_RELAY_TLS_KEY= "$service" stage-tls 2>&1) && fail "half a pair was staged"
[[ $problem == "corvessa-relay: CORVESSA_RELAY_TLS_KEY is required with CORVESSA_RELAY_TLS_CERT"* ]] || fail "half a pair: $problem"
problem=$(env "${tls[@]}" CORVESSA_RELAY_TLS_KEY="$out/tls/missing.key" "$service" stage-tls 2>&1) && fail "a missing key was staged"
[[ $problem == "corvessa-relay: cannot read key $out/tls/missing.key: No such file or directory" ]] || fail "missing key: $problem"
[[ $(cat "$staged/cert.pem" "$staged/key.pem" | sha256sum) == "$before" ]] || fail "a refused pair changed the staged one"
[[ -z $(find "$staged" -name '.incoming.*') ]] || fail "a refused pair left files behind"
stop_relay

env "${tls[@]}" "$service" clean
[[ ! -e $staged ]] || fail "clean left $staged"
say "the unit's helper stages, renews and cleans the wss pair"
say "$(basename "$deb") is complete"

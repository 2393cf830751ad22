# Shared by the end-to-end scripts (sourced, not run): network namespaces of
# the test's own, a helper per namespace that echoes each command before it
# runs, background processes that are always reaped, log-line checks, and the
# cleanup with its final check that nothing the test made is left behind.
#
# The scripts need LAUNCHER, RELAY and WINTUN (paths of corvessa-launcher,
# corvessa-relay and the libwintun.so stand-in); CTest passes them.

set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
	echo "SKIPPED: needs root to create network namespaces and TUN devices"
	exit 77
fi
for tool in ip python3; do
	command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
: "${LAUNCHER:?path of corvessa-launcher}" "${WINTUN:?path of the libwintun.so stand-in}"

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LAN_PEER="$HERE/lan_peer.py"
# Unique per run, so parallel runs never share a namespace.
TAG="cv$$"
SCRATCH=$(mktemp -d "/tmp/corvessa-e2e-$TAG.XXXXXX")
NAMESPACES=()
PIDS=()

pretty() { printf '\033[36m[%s]\033[0m %s\n' "$1" "$2" >&2; }
say() { printf '\033[1m== %s\033[0m\n' "$*" >&2; }
# Shows the end of every output and log the test collected, then fails.
die() {
	local file
	for file in "$SCRATCH"/*.out "$SCRATCH"/*.log; do
		[[ -e $file ]] || continue
		printf -- '--- %s\n' "$(basename "$file")" >&2
		tail -n 25 "$file" >&2
	done
	printf '\033[31mFAIL: %s\033[0m\n' "$*" >&2
	exit 1
}

# make_namespace NAME: a namespace with its loopback up and without IPv6,
# so the kernel's own IPv6 chatter never reaches an adapter under test.
make_namespace() {
	ip netns add "$1"
	NAMESPACES+=("$1")
	ip -n "$1" link set lo up
	ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
}

# in_ns NS COMMAND...: runs COMMAND inside NS after echoing it.
in_ns() {
	local ns=$1
	shift
	pretty "${ns#"$TAG"-}" "$*"
	ip netns exec "$ns" "$@"
}

# start_in NS LOGFILE COMMAND...: runs COMMAND in the background inside NS,
# output to LOGFILE; the pid is in $STARTED. `ip netns exec` execs the
# command, so the pid is the command's own.
start_in() {
	local ns=$1 log=$2
	shift 2
	pretty "${ns#"$TAG"-}" "$* &"
	ip netns exec "$ns" "$@" >"$log" 2>&1 &
	STARTED=$!
	PIDS+=("$STARTED")
}

# start_player NS FILES LAUNCHER RELAY_URL ROOM NAME: a play session in NS,
# its output in FILES.out and its log in FILES.log, waited for until it is
# bridging; the pid is in $STARTED. FILES must be new to this run, or the
# wait could be met by an earlier session's line.
start_player() {
	local ns=$1 files=$2 launcher=$3 relay=$4 room=$5 name=$6
	start_in "$ns" "$files.out" "$launcher" play --wintun "$WINTUN" --relay "$relay" \
		--room "$room" --name "$name" --log "$files.log"
	wait_for_line "$files.log" "^bridging" 30
}

# link_namespaces NS_A IF_A ADDR_A NS_B IF_B ADDR_B: a veth pair made with
# both ends already inside the namespaces, so it never exists on the host.
link_namespaces() {
	ip -n "$1" link add "$2" type veth peer name "$5" netns "$4"
	ip -n "$1" address add "$3" dev "$2"
	ip -n "$4" address add "$6" dev "$5"
	ip -n "$1" link set "$2" up
	ip -n "$4" link set "$5" up
}

# wait_for_line FILE REGEX [SECONDS]: until a line of FILE matches.
wait_for_line() {
	local file=$1 pattern=$2 limit=${3:-15} waited=0
	until grep -Eq -- "$pattern" "$file" 2>/dev/null; do
		sleep 0.1
		waited=$((waited + 1))
		if ((waited > limit * 10)); then
			echo "--- $file" >&2
			cat "$file" >&2 || true
			die "no line matching '$pattern' in $(basename "$file") after ${limit}s"
		fi
	done
}

# wait_exit PID [SECONDS]: waits for a background process; its status is in
# $EXIT_STATUS. Fails the test if it is still running after SECONDS.
wait_exit() {
	local pid=$1 limit=${2:-15} waited=0
	while kill -0 "$pid" 2>/dev/null; do
		sleep 0.1
		waited=$((waited + 1))
		((waited <= limit * 10)) || die "process $pid still running after ${limit}s"
	done
	EXIT_STATUS=0
	wait "$pid" || EXIT_STATUS=$?
}

# expect_line FILE LINE: FILE holds LINE exactly.
expect_line() {
	grep -Fxq -- "$2" "$1" || { cat "$1" >&2; die "$(basename "$1") lacks the line: $2"; }
}

# expect_match FILE REGEX: some line of FILE matches.
expect_match() {
	grep -Eq -- "$2" "$1" || { cat "$1" >&2; die "$(basename "$1") has no line matching: $2"; }
}

# expect_no_match FILE REGEX: no line of FILE matches.
expect_no_match() {
	if grep -Eq -- "$2" "$1"; then
		cat "$1" >&2
		die "$(basename "$1") has a line matching: $2"
	fi
}

# expect_before FILE FIRST SECOND: both lines are there, FIRST earlier.
expect_before() {
	local first second
	# A missing line must reach the check below, not end the script silently.
	first=$(grep -Fxn -- "$2" "$1" | head -n1 | cut -d: -f1 || true)
	second=$(grep -Fxn -- "$3" "$1" | tail -n1 | cut -d: -f1 || true)
	[[ -n $first && -n $second && $first -lt $second ]] || { cat "$1" >&2; die "$(basename "$1"): '$2' is not before '$3'"; }
}

# expect_last_line FILE LINE
expect_last_line() {
	[[ $(tail -n1 "$1") == "$2" ]] || { cat "$1" >&2; die "$(basename "$1") does not end with: $2"; }
}

# expect_no_adapter NS: the Corvessa interface is gone from NS.
expect_no_adapter() {
	if ip -n "$1" link show Corvessa >/dev/null 2>&1; then
		die "the Corvessa interface is still there in ${1#"$TAG"-}"
	fi
}

cleanup() {
	local status=$?
	set +e
	# A process a test stopped (SIGSTOP) is let go on before it is killed.
	for pid in "${PIDS[@]}"; do
		kill -CONT "$pid" 2>/dev/null
		kill -KILL "$pid" 2>/dev/null
		wait "$pid" 2>/dev/null
	done
	for ns in "${NAMESPACES[@]}"; do
		# Whatever still runs inside our own namespaces was started by us.
		for pid in $(ip netns pids "$ns" 2>/dev/null); do
			kill -CONT "$pid" 2>/dev/null
			kill -KILL "$pid" 2>/dev/null
		done
		ip netns del "$ns" 2>/dev/null
	done
	rm -rf "$SCRATCH"

	# Final check: every namespace, interface, process and file is gone.
	local left=()
	for ns in "${NAMESPACES[@]}"; do
		ip netns list | grep -qw -- "$ns" && left+=("namespace $ns")
	done
	for pid in "${PIDS[@]}"; do
		kill -0 "$pid" 2>/dev/null && left+=("process $pid")
	done
	ip -o link show | grep -q -- "$TAG" && left+=("host interface named $TAG")
	ip -o link show Corvessa >/dev/null 2>&1 && left+=("a Corvessa interface on the host")
	[[ -e $SCRATCH ]] && left+=("folder $SCRATCH")
	if ((${#left[@]})); then
		printf 'FAIL: left behind: %s\n' "${left[@]}" >&2
		exit 1
	fi
	exit "$status"
}
trap cleanup EXIT

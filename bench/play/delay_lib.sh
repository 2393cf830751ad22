# Sourced by the benchmarks that give their links an internet's delay. Needs
# tests/e2e/netns_lib.sh sourced first, and TAG, SCRATCH and DELAY_LINK set.

# delay_link NS_A IF_A ADDR_A NS_B IF_B ADDR_B MS: a point-to-point link
# whose every packet takes MS milliseconds each way. The forwarder makes its
# TUN devices in a namespace of its own, and each end then moves to its side.
WIRES=0
delay_link() {
	local wire="$TAG-wire$((++WIRES))"
	make_namespace "$wire"
	start_in "$wire" "$SCRATCH/$wire.out" "$DELAY_LINK" --a "$2" --b "$5" --delay-ms "$7"
	wait_for_line "$SCRATCH/$wire.out" '^ready$'
	ip -n "$wire" link set "$2" netns "$1"
	ip -n "$wire" link set "$5" netns "$4"
	ip -n "$1" address add "$3/32" peer "$6" dev "$2"
	ip -n "$4" address add "$6/32" peer "$3" dev "$5"
	ip -n "$1" link set "$2" up
	ip -n "$4" link set "$5" up
}

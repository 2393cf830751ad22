#!/usr/bin/env python3
"""Writes the seed inputs of the netcheck fuzzers, one file per edge case.

The packets are addressed to the default check address; pass another one
(python3 make_seeds.py 198.51.100.7) when the build uses a different
CORVESSA_CHECK_ADDRESS, so the seeds still reach the responder's deeper paths.
"""
import os
import struct
import sys

CHECK = bytes(int(p) for p in (sys.argv[1] if len(sys.argv) > 1 else "203.0.113.80").split("."))
CLIENT = bytes([10, 77, 0, 5])
ISN = 0x4B1D0000  # default CORVESSA_CHECK_ISN
FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10


def packet(flags, payload=b"", seq=1000, ack=0, dst=CHECK, dport=80, ip_words=0, tcp_words=0):
    ihl = 5 + ip_words
    doff = 5 + tcp_words
    total = ihl * 4 + doff * 4 + len(payload)
    ip = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, total, 0, 0x4000, 64, 6, 0, CLIENT, dst)
    ip += b"\x01" * (4 * ip_words)
    tcp = struct.pack("!HHIIBBHHH", 50123, dport, seq, ack, doff << 4, flags, 64240, 0, 0)
    tcp += b"\x01" * (4 * tcp_words)
    return ip + tcp + payload


GET = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
POST_HEAD = b"POST /r HTTP/1.1\r\nContent-Length: 10\r\n\r\n"

answer = {
    "syn_to_check_address": packet(SYN),
    "syn_to_port_443": packet(SYN, dport=443),
    "syn_to_other_address": packet(SYN, dst=bytes([203, 0, 113, 81])),
    "syn_sequence_wrap": packet(SYN, seq=0xFFFFFFFF),
    "rst_ack": packet(RST | ACK, ack=ISN + 1),
    "fin_ack_before_response": packet(FIN | ACK, ack=ISN + 1),
    "fin_ack_after_response": packet(FIN | ACK, ack=ISN + 59),
    "bare_ack": packet(ACK, ack=ISN + 1),
    "get_complete": packet(ACK | PSH, GET, ack=ISN + 1),
    "get_header_incomplete": packet(ACK, b"GET / HTTP/1.1\r\n", ack=ISN + 1),
    "get_across_sequence_wrap": packet(ACK | PSH, GET, seq=0xFFFFFFF0, ack=ISN + 1),
    "post_partial_body": packet(ACK, POST_HEAD + b"0123", ack=ISN + 1),
    "post_full_body": packet(ACK, POST_HEAD + b"0123456789", ack=ISN + 1),
    "ip_options_syn": packet(SYN, ip_words=3),
    "tcp_options_get": packet(ACK, GET, ack=ISN + 1, tcp_words=3),
    "data_offset_too_big": packet(SYN)[:32] + b"\x60" + packet(SYN)[33:],
    "total_length_beyond_buffer": packet(SYN)[:2] + struct.pack("!H", 41) + packet(SYN)[4:],
    "ihl_below_five": b"\x44" + packet(SYN)[1:],
    "trailing_bytes_after_total_length": packet(ACK, ack=ISN + 1) + b"GET ",
}

request = {
    "short_three_bytes": b"GET",
    "get_and_blank_only": b"GET ",
    "get_complete": GET,
    "get_request_line_only": b"GET / HTTP/1.1\r\n",
    "post_partial_body": POST_HEAD + b"0123",
    "post_full_body": POST_HEAD + b"0123456789",
    "content_length_upper_case": POST_HEAD.replace(b"Content-Length", b"CONTENT-LENGTH") + b"0123",
    "content_length_plus_and_nbsp": b"POST /\r\nContent-Length: +\xc2\xa04\xc2\xa0\r\n\r\n012",
    "content_length_invalid_utf8": b"POST /\r\nContent-Length: \xa04\r\n\r\n",
    "content_length_largest_u64": b"POST /\r\nContent-Length: 18446744073709551615\r\n\r\n",
    "content_length_beyond_u64": b"POST /\r\nContent-Length: 18446744073709551616\r\n\r\n",
    "two_content_lengths": b"POST /\r\nContent-Length: 5\r\nContent-Length: 0\r\n\r\n",
    "lines_ended_by_lf": b"POST /\nContent-Length: 3\nHost: x\r\n\r\nab",
    "other_method": b"PUT / HTTP/1.1\r\n",
}

here = os.path.dirname(os.path.abspath(__file__))
for target, seeds in (("fuzz_answer_connectivity_check", answer), ("fuzz_request_complete", request)):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

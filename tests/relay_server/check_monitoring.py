#!/usr/bin/env python3
"""The relay's Grafana dashboard and Prometheus alert rules against a live relay.

Starts the relay given (wss, with a certificate made on the spot, so the
certificate's expiry is exported too) with monitoring on a port of its own,
as the package sets it up, scrapes /metrics there (and makes sure the
players' port keeps it to itself), and
checks that every query of the dashboard and every alert expression names
only metrics the relay really exports (Prometheus's own `up` aside, in the
alerts), that each names at least one, and that Prometheus's checker takes
the scrape as it is.

usage: check_monitoring.py <corvessa-relay> <dashboard.json> <alerts.yml>
"""
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

# Words of PromQL that are not metric names.
KEYWORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "and", "or", "unless", "bool",
            "offset", "inf", "nan"}
# Names Prometheus itself gives every target.
PROMETHEUS_OWN = {"up"}


def metric_names(expr):
    """The metric names an expression selects: identifiers that are neither
    functions, keywords, label names nor parts of strings, ranges or label
    matchers."""
    text = re.sub(r'"(?:[^"\\]|\\.)*"', " ", expr)        # strings
    text = re.sub(r"\{[^}]*\}", " ", text)                 # label matchers
    text = re.sub(r"\[[^\]]*\]", " ", text)                # ranges
    text = re.sub(r"\b(?:by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", text)
    text = re.sub(r"\$\w+", " ", text)                     # dashboard variables
    names = set()
    for match in re.finditer(r"[A-Za-z_:][A-Za-z0-9_:]*", text):
        word = match.group(0)
        rest = text[match.end():].lstrip()
        if rest.startswith("("):
            continue  # a function
        if word.lower() in KEYWORDS:
            continue
        if match.start() > 0 and (text[match.start() - 1].isdigit() or text[match.start() - 1] == "."):
            continue  # a unit or exponent of a number, as in 14d or 1e3
        names.add(word)
    return names


def dashboard_queries(dashboard):
    """(where, expression) for every panel target and every query variable."""
    queries = []

    def walk(panels, path):
        for panel in panels:
            where = f"{path}panel {panel.get('title', panel.get('id'))!r}"
            if panel.get("type") != "row" and not panel.get("targets"):
                fail(f"{where} has no query")
            for target in panel.get("targets", []):
                queries.append((where, target["expr"]))
            walk(panel.get("panels", []), where + " > ")

    walk(dashboard.get("panels", []), "")
    for variable in dashboard.get("templating", {}).get("list", []):
        if variable.get("type") != "query":
            continue
        query = variable["query"]["query"] if isinstance(variable["query"], dict) else variable["query"]
        found = re.fullmatch(r"\s*label_values\(\s*(.+?)\s*,\s*\w+\s*\)\s*", query)
        if not found:
            fail(f"variable {variable['name']!r}: cannot read {query!r}")
        queries.append((f"variable {variable['name']!r}", found.group(1)))
    return queries


def alert_expressions(path):
    expressions = []
    with open(path, encoding="utf-8") as rules:
        for number, line in enumerate(rules, 1):
            found = re.match(r"\s*expr:\s*(.+?)\s*$", line)
            if found:
                expressions.append((f"{os.path.basename(path)}:{number}", found.group(1)))
    return expressions


def fail(message):
    print(f"check_monitoring: FAIL: {message}")
    sys.exit(1)


def scrape_live_relay(relay, folder):
    certificate = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", certificate],
                   check=True, capture_output=True)
    process = subprocess.Popen([relay, "--listen", "127.0.0.1:0", "--tls-cert", certificate, "--tls-key", key,
                                "--metrics-listen", "127.0.0.1:0"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        found = re.match(r"listening on wss://(127\.0\.0\.1:\d+)$", line.strip())
        if not found:
            fail(f"the relay did not start: {line!r} {process.stderr.read()!r}")
        line = process.stdout.readline()
        monitoring = re.match(r"serving /metrics on http://(127\.0\.0\.1:\d+)$", line.strip())
        if not monitoring:
            fail(f"the relay did not announce its monitoring port: {line!r}")
        # Loopback, and a certificate made a moment ago: nothing to verify.
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        try:
            urllib.request.urlopen(f"https://{found.group(1)}/metrics", context=context, timeout=10)
            fail("the players' port serves /metrics beside the monitoring port")
        except urllib.error.HTTPError as refused:
            if refused.code != 404:
                fail(f"the players' port answers /metrics with {refused.code}, not 404")
        with urllib.request.urlopen(f"http://{monitoring.group(1)}/metrics", timeout=10) as reply:
            body = reply.read().decode("utf-8")
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            status = process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            fail("the relay did not stop on SIGTERM")
    if status != 0:
        fail(f"the relay ended with {status}")
    return body


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        sys.exit(2)
    relay, dashboard_path, alerts_path = sys.argv[1:]
    with tempfile.TemporaryDirectory() as folder:
        body = scrape_live_relay(relay, folder)
        promtool = shutil.which("promtool")
        if promtool:
            checked = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, text=True)
            if checked.returncode != 0 or checked.stdout or checked.stderr:
                fail(f"promtool check metrics: {checked.stdout}{checked.stderr}")
        else:
            print("check_monitoring: no promtool here; the scrape is not checked by it")

    exported = set()
    for line in body.splitlines():
        if line and not line.startswith("#"):
            exported.add(re.match(r"[A-Za-z_:][A-Za-z0-9_:]*", line).group(0))

    with open(dashboard_path, encoding="utf-8") as file:
        dashboard = json.load(file)
    checked = 0
    for where, expr, allowed in ([(w, e, exported) for w, e in dashboard_queries(dashboard)] +
                                 [(w, e, exported | PROMETHEUS_OWN) for w, e in alert_expressions(alerts_path)]):
        names = metric_names(expr)
        if not names:
            fail(f"{where}: {expr!r} names no metric")
        unknown = sorted(names - allowed)
        if unknown:
            fail(f"{where}: {expr!r} names {', '.join(unknown)}, which the relay does not export")
        checked += 1
    print(f"check_monitoring: {checked} queries name only the {len(exported)} metrics the relay exports")


if __name__ == "__main__":
    main()

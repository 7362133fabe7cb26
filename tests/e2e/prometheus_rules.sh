#!/usr/bin/env bash
# The Prometheus rules file shipped with the collector (packaging/prometheus/): promtool accepts
# it, and its unit tests (prometheus_rules_test.yml) make every rule fire and resolve; each rule
# has the built-in rule's threshold, `for` and severity as `node-collector -h` prints them; and
# every metric it reads is one the built collector's /metrics serves.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/failed_step.bash"
root=${NODE_AGENT_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${NODE_AGENT_BUILD_DIR:?NODE_AGENT_BUILD_DIR must name the build directory}
collector=$build/node-collector
rules=$root/packaging/prometheus/node-collector-rules.yml
command -v promtool >/dev/null 2>&1 ||
  { echo "promtool is not installed (package prometheus, scripts/setup.sh --tests): skipped"; exit 77; }
python3 -c 'import yaml' 2>/dev/null || { echo "python3-yaml is not installed: skipped"; exit 77; }
[[ -x $collector ]] || { echo "no collector binary at $collector: skipped"; exit 77; }

work=$(mktemp -d /tmp/e2e-prometheus-rules-XXXXXX)
collector_pid=""
cleanup() {
  set +e
  [[ -n $collector_pid ]] && kill "$collector_pid" 2>/dev/null && wait "$collector_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "${BASH_SOURCE[0]}")/ports.bash"

promtool check rules "$rules"
promtool test rules "$root/tests/e2e/prometheus_rules_test.yml"

# The metric families the collector serves, from a real one (each family is listed even with no
# node in the fleet).
port=$(free_port)
"$collector" -listen "127.0.0.1:$port" -db "$work/collector.db" 2>"$work/collector.log" &
collector_pid=$!
wait_port "$port" 150 || { cat "$work/collector.log" >&2; exit 1; }
curl -sf -m 10 "http://127.0.0.1:$port/metrics" >"$work/metrics"
"$collector" -h 2>"$work/help" || true

python3 - "$rules" "$work/help" "$work/metrics" <<'PY'
import re, sys, yaml
rules_path, help_path, metrics_path = sys.argv[1:]
problems = []

def seconds(text):
    units = {"ms": 0.001, "s": 1, "m": 60, "h": 3600}
    total, rest = 0.0, text
    for number, unit in re.findall(r"([0-9.]+)(ms|s|m|h)", text):
        total += float(number) * units[unit]
        rest = rest.replace(number + unit, "", 1)
    if rest:
        raise ValueError(f"not a duration: {text!r}")
    return total

# The built-in defaults as the collector prints them: "RULE KEY = VALUE  # ...".
defaults, severities = {}, {}
for line in open(help_path):
    m = re.match(r"^\s+([a-z_]+|RULE) ([a-z_]+) += +(\S+)(?:\s+#\s*(.*))?$", line)
    if m:
        defaults[(m[1], m[2])] = (m[3], m[4] or "")
default_severity, note = defaults[("RULE", "severity")]
critical = re.search(r"critical for (.+)", note)[1].replace(" and ", " ").split()
built_in = sorted({rule for rule, _ in defaults} - {"RULE", "evaluation", "alertmanager", "delivery"})

# The rules /metrics can't express, and why (the rules file says so too).
not_expressible = {"fetch_errors": "no sample tells a fetch error from N/A, none counts reports"}
names = {"stale": "NodeStale", "height_stalled": "NodeHeightStalled", "lag": "NodeHeightLag",
         "disk": "NodeDiskFull", "memory": "NodeMemoryHigh", "duplicate": "NodeIdDuplicated",
         "disk_filling": "NodeDiskFilling", "height_regressed": "NodeHeightRegressed",
         "clock_skew": "NodeClockSkew"}
# Rules whose built-in "for" is how long their condition stands, not a pending time: they fire
# at once, and the collector's gauge applies the hold (and their blocks).
hold_rules = {"height_regressed"}
# Where each rule's threshold stands in its expression, and the setting it must equal.
thresholds = {"height_stalled": (r">=\s*([0-9.]+)", "after", seconds),
              "lag": (r">\s*([0-9.]+)", "blocks", float),
              "disk": (r">\s*([0-9.]+)", "percent", float),
              "memory": (r">\s*([0-9.]+)", "percent", float),
              "disk_filling": (r"<=\s*([0-9.]+)", "within", seconds),
              "clock_skew": (r">\s*([0-9.]+)", "seconds", float)}

shipped = {}
for group in yaml.safe_load(open(rules_path))["groups"]:
    for r in group["rules"]:
        shipped[r["labels"]["rule"]] = r
for rule in built_in:
    if rule in not_expressible:
        if rule in shipped:
            problems.append(f"{rule}: listed as not expressible, yet in the rules file")
        continue
    if rule not in shipped:
        problems.append(f"built-in rule {rule} has no Prometheus rule (add one, or say why not)")
        continue
    r = shipped.pop(rule)
    if r["alert"] != names.get(rule):
        problems.append(f"{rule}: alert {r['alert']}, the built-in one is {names.get(rule)}")
    want_for = 0 if rule in hold_rules else seconds(defaults[(rule, "for")][0])
    if seconds(r.get("for", "0s")) != want_for:
        problems.append(f"{rule}: for {r.get('for')}, built in {defaults[(rule, 'for')][0]}")
    want_severity = "critical" if rule in critical else default_severity
    if r["labels"].get("severity") != want_severity:
        problems.append(f"{rule}: severity {r['labels'].get('severity')}, built in {want_severity}")
    if rule in thresholds:
        pattern, key, read = thresholds[rule]
        found = re.search(pattern, r["expr"])
        want = read(defaults[(rule, key)][0])
        if not found or float(found[1]) != want:
            problems.append(f"{rule}: threshold {found and found[1]}, built in {rule} {key} = "
                            f"{defaults[(rule, key)][0]}")
for rule in shipped:
    problems.append(f"the rules file has {rule}, which is no built-in rule")

served = set(re.findall(r"^# TYPE (\S+) ", open(metrics_path).read(), re.M))
for group in yaml.safe_load(open(rules_path))["groups"]:
    for r in group["rules"]:
        for metric in set(re.findall(r"\bnodeagent_[a-z_]+", r["expr"])) - served:
            problems.append(f"{r['alert']} reads {metric}, which /metrics does not serve")

if problems:
    sys.exit("\n".join("FAIL: " + p for p in problems))
print(f"{len(built_in) - len(not_expressible)} rules match the built-in ones "
      f"({', '.join(not_expressible)} can't be expressed); every metric they read is served")
PY

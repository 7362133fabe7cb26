#!/usr/bin/env bash
# Every shell script of the repository that stops at the first failing command (set -e) says
# which step failed (it sources scripts/failed_step.bash), and none that counts a pipeline's
# every status (pipefail) ends a pipeline with a reader that may stop before the writer is done
# (head, grep -q or -m, sed ...q, awk ... exit): the writer then dies of SIGPIPE now and then,
# and the script fails with status 141, or takes a match for a miss, depending on the load.
set -euo pipefail
root=${NODE_AGENT_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$root/scripts/failed_step.bash"
command -v python3 >/dev/null 2>&1 || { echo "python3 is not installed: skipped"; exit 77; }
command -v git >/dev/null 2>&1 && git -C "$root" rev-parse --git-dir >/dev/null 2>&1 ||
  { echo "not a git checkout: skipped"; exit 77; }

# The helper itself: a failing pipeline's step is named with its line, status and signal, also
# from within a function; a handled failure is not reported.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
reader="head -n 1"  # kept out of this file's own text, which the check below reads
cat >"$work/sample.sh" <<EOF
set -euo pipefail
source "$root/scripts/failed_step.bash"
handled=\$(grep -c nothing /dev/null || true)
if ! false; then :; fi
first_line() { summary=\$(yes | $reader); }
first_line
EOF
status=0
bash "$work/sample.sh" 2>"$work/sample.err" || status=$?
expected="sample.sh: failed at $work/sample.sh:5 with status 141 (SIGPIPE): summary=\$(yes | $reader)"
if [[ $status != 141 || $(sed -n 1p "$work/sample.err") != "$expected" ]] ||
   ! grep -qx "  in first_line, called at $work/sample.sh:6" "$work/sample.err" ||
   [[ $(wc -l <"$work/sample.err") != 2 ]]; then
  echo "FAIL: failed_step.bash reported (status $status):" >&2
  cat "$work/sample.err" >&2
  echo "expected: $expected" >&2
  exit 1
fi

git -C "$root" ls-files -z -- '*.sh' '*.bash' .ci/run >"$work/files"
python3 - "$root" "$work/files" <<'PY'
import re, sys
root, listing = sys.argv[1], sys.argv[2]
files = [f for f in open(listing, "rb").read().decode().split("\0") if f]
# A reader that may exit before its input ends, as the last stage of a pipeline.
early = re.compile(r"""\|\s*(
    head\b
  | grep\b[^|]*\s(-[a-zA-Z]*[qm][a-zA-Z0-9]*|--quiet|--silent|--max-count)\b
  | sed\b[^|]*[0-9/]q\b
  | awk\b[^|]*\bexit\b
)""", re.X)
problems = []
for name in files:
    text = open(f"{root}/{name}", encoding="utf-8", errors="replace").read()
    lines = text.split("\n")
    code = [re.sub(r"(^|\s)#.*$", "", l) for l in lines]  # comments out (roughly)
    uses_e = any(re.search(r"^\s*set\s+-[a-z]*e", l) for l in code)
    if uses_e and not name.endswith("failed_step.bash") and \
            not any("failed_step.bash" in l for l in code):
        problems.append(f"{name}: runs with set -e but does not source scripts/failed_step.bash")
    if not any(re.search(r"pipefail", l) for l in code):
        continue
    # A pipeline continued on the next line is read as one.
    i = 0
    while i < len(code):
        start, joined = i, code[i]
        while re.search(r"(\||\\)\s*$", joined) and i + 1 < len(code):
            i += 1
            joined = re.sub(r"\\\s*$", " ", joined) + " " + code[i]
        if early.search(joined):
            problems.append(f"{name}:{start + 1}: a pipeline ends in a reader that may stop early "
                            f"(under pipefail the writer's SIGPIPE fails it): {lines[start].strip()}")
        i += 1
if problems:
    print("\n".join(problems), file=sys.stderr)
    sys.exit(1)
print(f"{len(files)} shell scripts: each names its failing step; no pipeline ends early")
PY

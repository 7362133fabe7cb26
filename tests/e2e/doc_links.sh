#!/usr/bin/env bash
# The README, ARCHITECTURE.md and the reference pages under docs/ link to each other's sections:
# every relative link must name a file of the repository and, with a #fragment into a Markdown
# file, one of its headings (as GitHub makes anchors: lower case, punctuation dropped, blanks as
# "-"). A section renamed or moved to another page otherwise leaves links that lead nowhere.
set -euo pipefail
root=${NODE_AGENT_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$root/scripts/failed_step.bash"
command -v python3 >/dev/null 2>&1 || { echo "python3 is not installed: skipped"; exit 77; }

python3 - "$root" <<'PY'
import glob, os, re, sys
root = sys.argv[1]

def anchors(path):
    found, seen = set(), {}
    fenced = False
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"):
            fenced = not fenced
        m = None if fenced else re.match(r"^#{1,6} +(.*?) *#*$", line.rstrip("\n"))
        if m:
            slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
            n = seen.get(slug, 0)
            seen[slug] = n + 1
            found.add(slug if n == 0 else f"{slug}-{n}")
    return found

pages = ["README.md", "ARCHITECTURE.md"] + sorted(
    os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "docs", "*.md")))
problems, links = [], 0
for page in pages:
    text = open(os.path.join(root, page), encoding="utf-8").read()
    text = re.sub(r"(?ms)^```.*?^```", "", text)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z][a-z0-9+.-]*:", target):
            continue  # http:, mailto:, ...
        links += 1
        path, _, fragment = target.partition("#")
        full = os.path.normpath(os.path.join(root, os.path.dirname(page), path)) if path \
            else os.path.join(root, page)
        if not os.path.exists(full):
            problems.append(f"{page}: link to {target}: no such file")
        elif fragment and full.endswith(".md") and fragment not in anchors(full):
            problems.append(f"{page}: link to {target}: {os.path.relpath(full, root)} has no "
                            f"heading with the anchor #{fragment}")
for p in problems:
    print("FAIL:", p, file=sys.stderr)
if problems:
    sys.exit(1)
if links < 20:
    sys.exit(f"FAIL: only {links} relative links found in {', '.join(pages)}: is the scan broken?")
print(f"{links} relative links in {len(pages)} pages, every one leading to its file and heading")
PY

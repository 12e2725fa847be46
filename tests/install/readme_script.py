"""Turns the command blocks of README.md into one bash script, in the order the README shows them, as a
user would type them into one terminal from the checkout.

  ```sh blocks      every line runs as written, with two exceptions: `make test`, `make check` and
                    `make bench` are left out (the first is the suite that runs this script, the others
                    are whole suites of their own), and the Redis URL the README names
                    (redis://127.0.0.1:6379) is replaced by "$README_REDIS_URL", a private server
  ```python blocks  each is written to a file beside the script and run with "$README_PYTHON"

Other blocks (```cmake, ```c, the layout) are not commands. Usage: readme_script.py README.md OUTDIR;
the script is OUTDIR/readme.sh.
"""

import re
import shlex
import sys
from pathlib import Path

SKIPPED = re.compile(r"^make (test|check|bench)\b")
README_REDIS = "redis://127.0.0.1:6379"


def blocks(text):
    """(language, lines) for each fenced block of the text."""
    lang, body = None, []
    for line in text.splitlines():
        fence = re.match(r"^```(\w*)\s*$", line)
        if fence and lang is None:
            lang, body = fence.group(1), []
        elif fence:
            yield lang, body
            lang = None
        elif lang is not None:
            body.append(line)
    if lang is not None:
        raise SystemExit("README.md: a code block is not closed")


def main():
    readme, out = Path(sys.argv[1]), Path(sys.argv[2])
    script = ["set -euo pipefail", "set -x"]
    sh_lines = python_blocks = 0
    for lang, body in blocks(readme.read_text(encoding="utf-8")):
        if lang == "sh":
            for line in body:
                if SKIPPED.match(line):
                    script.append(f": left out: {shlex.quote(line)}")
                    continue
                script.append(line.replace(README_REDIS, '"$README_REDIS_URL"'))
                sh_lines += 1
        elif lang == "python":
            python_blocks += 1
            path = out / f"readme_{python_blocks}.py"
            path.write_text("\n".join(body) + "\n", encoding="utf-8")
            script.append(f'"$README_PYTHON" {shlex.quote(str(path))}')
    if sh_lines == 0:
        raise SystemExit("README.md shows no ```sh command block")
    (out / "readme.sh").write_text("\n".join(script) + "\n", encoding="utf-8")
    print(f"{sh_lines} command lines and {python_blocks} Python blocks")


if __name__ == "__main__":
    main()

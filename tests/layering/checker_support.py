"""What the checkers' own tests share: running a checker on a tree, and the first case of each, that the
repository's own tree passes."""
import subprocess
import sys


def run_checker(checker, root):
    """Runs `checker` with `--root root`; returns (exit status, standard output)."""
    p = subprocess.run([sys.executable, str(checker), "--root", str(root)], capture_output=True, text=True)
    return p.returncode, p.stdout


def tree_failures(checker, root):
    """The failure of the repository's own tree, as a one-item list (empty when it passes)."""
    code, out = run_checker(checker, root)
    return [] if code == 0 else [f"the tree itself fails:\n{out}"]

"""Whether a sleep of a C++ test is the step of a bounded poll written out by hand: its innermost
enclosing loop reads a clock or a deadline and can end early (a condition beside the clock in its head,
or a `break` or `return` of its own in its body). A loop that drives a manual clock (`advance...(`) is a
drive, not a poll. The wait kit (tests/support/wait.hpp) is that poll; a program that cannot use the kit
says "no kit" on the line (or the comment line above), and a loop paced in time whose rounds are the
test's own subject says "not a poll"."""
import re

LOOP_HEAD = re.compile(r"^\s*(?:}\s*)?(?:while|for|do)\b")
CLOCK = re.compile(r"\b\w*[Cc]lock::now\b|\bdeadline\b|\bgive_up\b|\buntil\b|\bend\b\s*[;)]")
FOREVER = re.compile(r"for\s*\(\s*;\s*;\s*\)|while\s*\(\s*true\s*\)")
ADVANCE = re.compile(r"\badvance\w*\s*\(")
EXCUSES = ("no kit", "not a poll")


def _plain(code):
    """The code with its string and character literals emptied (their braces count for nothing)."""
    return re.sub(r"'(?:\\.|[^'\\])'", "''", re.sub(r'"(?:\\.|[^"\\])*"', '""', code))


def _loop_of(codes, index):
    """The line index of the loop head that encloses codes[index] most closely, or None."""
    head = codes[index - 1] if index > 0 else ""
    # A loop whose body is the sleep's statement alone, without braces.
    if LOOP_HEAD.match(head) and not head.rstrip().endswith(("{", ";", "}")):
        return index - 1
    depth = 0
    for j in range(index, -1, -1):
        for ch in reversed(_plain(codes[j])):
            if ch == "}":
                depth += 1
            elif ch == "{":
                if depth:
                    depth -= 1
                    continue
                if LOOP_HEAD.match(codes[j]):
                    return j
                if j > 0 and LOOP_HEAD.match(codes[j - 1]) and not codes[j - 1].rstrip().endswith((";", "}")):
                    return j - 1
    return None


def _end_of(codes, start):
    depth, opened = 0, False
    for k in range(start, len(codes)):
        for ch in _plain(codes[k]):
            if ch == "{":
                depth, opened = depth + 1, True
            elif ch == "}":
                depth -= 1
                if opened and depth == 0:
                    return k
    return min(start + 1, len(codes) - 1)


def _leaves_early(codes, start, end):
    """A `return` anywhere in the body, or a `break` not inside a loop or switch of its own."""
    stack = []
    for k in range(start, end + 1):
        code = _plain(codes[k])
        opens_loop = k != start and (LOOP_HEAD.match(code) or re.match(r"^\s*switch\b", code))
        for m in re.finditer(r"[{}]|\bbreak\b|\b(?:co_)?return\b", code):
            t = m.group(0)
            if t == "{":
                stack.append("loop" if opens_loop else "block")
                opens_loop = False
            elif t == "}":
                if stack:
                    stack.pop()
            elif t == "break":
                if "loop" not in stack[1:]:
                    return True
            else:
                return True
    return False


def in_bounded_poll(lines, codes, index):
    """Whether the sleep at codes[index] is a hand-written bounded poll's step (see the module's text)."""
    around = lines[index] + (lines[index - 1] if index > 0 else "")
    if any(e in around for e in EXCUSES):
        return False
    j = _loop_of(codes, index)
    if j is None:
        return False
    head = codes[j]
    end = _end_of(codes, j)
    body = codes[j + 1:end + 1] if end > j else [codes[index]]
    if any(ADVANCE.search(b) for b in body):
        return False
    clock = CLOCK.search(head) or any(CLOCK.search(b) for b in body)
    early = ("&&" in head and CLOCK.search(head)) or _leaves_early(codes, j, end)
    return bool(clock and early)

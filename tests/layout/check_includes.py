#!/usr/bin/env python3
"""Checks the include graph of src/ against the layout's rules.

The mail package (src/api/v1/mail/) has a front (the files directly in it:
the route, submission, channel) and rooms (its sub-folders). A room never
includes a file of the front, and between rooms only the arrows in ROOM_USES
exist. Across the whole of src/ the graph has no cycle. Prints one line per
breach and exits 1 when there is any.
"""
import pathlib
import re
import sys

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
MAIL = "api/v1/mail"
# Which rooms each room may include; a room not named here may include none.
ROOM_USES = {
    "delivery": {"compose", "limits"},
    "queue": {"delivery", "compose", "limits"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def graph():
    edges = {}
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        name = path.relative_to(SRC).as_posix()
        edges[name] = [inc for inc in INCLUDE.findall(path.read_text()) if (SRC / inc).exists()]
    return edges


def room_of(name):
    """The room of a file of the mail package, "" for its front, None outside it."""
    if not name.startswith(MAIL + "/"):
        return None
    parts = name[len(MAIL) + 1:].split("/")
    return parts[0] if len(parts) > 1 else ""


def breaches(edges):
    for name, includes in edges.items():
        room = room_of(name)
        if not room:
            continue
        for inc in includes:
            target = room_of(inc)
            if target is None or target == room:
                continue
            if target == "":
                yield f"{name}: a room includes the front: {inc}"
            elif target not in ROOM_USES.get(room, set()):
                yield f"{name}: room {room} may not include room {target}: {inc}"
    # Cycles, by depth-first search.
    state = {}

    def visit(node, stack):
        state[node] = 1
        stack.append(node)
        for nxt in edges.get(node, []):
            if state.get(nxt) == 1:
                yield "include cycle: " + " -> ".join(stack[stack.index(nxt):] + [nxt])
            elif nxt not in state:
                yield from visit(nxt, stack)
        stack.pop()
        state[node] = 2

    for node in edges:
        if node not in state:
            yield from visit(node, [])


def main():
    found = list(breaches(graph()))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

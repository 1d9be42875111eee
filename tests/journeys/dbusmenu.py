#!/usr/bin/env python3
"""Finds an entry of a DBusMenu layout as `gdbus call ... GetLayout` prints it.

Usage: dbusmenu.py <layout file> <label> [<label>...]
The labels name the path from the top of the menu (a submenu's label, then an
entry's). Prints the entry's id and its place among the entries a person can
move to with the arrow keys (separators and hidden entries are passed over),
counted from 0. Fails when a label is not found.
"""

import re
import sys

TOKEN = re.compile(
    r"\s*(?:(?P<string>'(?:[^'\\]|\\.)*'|\"(?:[^\"\\]|\\.)*\")|(?P<type>@\S+)|(?P<number>-?\d+(?:\.\d+)?)"
    r"|(?P<word>[A-Za-z_][A-Za-z0-9_]*)|(?P<punct>[()\[\]{}<>,:]))"
)
TYPE_WORDS = {"byte", "int16", "uint16", "int32", "uint32", "int64", "uint64", "handle", "double", "objectpath",
              "signature"}


def tokens(text):
    at = 0
    while True:
        match = TOKEN.match(text, at)
        if not match:
            if text[at:].strip():
                raise ValueError(f"cannot read the layout at: {text[at:at + 40]!r}")
            return
        at = match.end()
        kind = match.lastgroup
        yield kind, match.group(kind)


class Reader:
    def __init__(self, text):
        self.items = list(tokens(text))
        self.at = 0

    def peek(self):
        return self.items[self.at] if self.at < len(self.items) else (None, None)

    def take(self, value=None):
        kind, text = self.peek()
        if value is not None and text != value:
            raise ValueError(f"expected {value!r}, found {text!r}")
        self.at += 1
        return kind, text

    def sequence(self, close):
        out = []
        while self.peek()[1] != close:
            out.append(self.value())
            if self.peek()[1] == ",":
                self.take(",")
        self.take(close)
        return out

    def value(self):
        kind, text = self.take()
        if kind == "type" or (kind == "word" and text in TYPE_WORDS):
            return self.value()
        if kind == "string":
            return bytes(text[1:-1], "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8")
        if kind == "number":
            return float(text) if "." in text else int(text)
        if kind == "word":
            return {"true": True, "false": False}.get(text, text)
        if text == "(":
            return tuple(self.sequence(")"))
        if text == "[":
            return self.sequence("]")
        if text == "<":
            inner = self.value()
            self.take(">")
            return inner
        if text == "{":
            out = {}
            while self.peek()[1] != "}":
                key = self.value()
                self.take(":")
                out[key] = self.value()
                if self.peek()[1] == ",":
                    self.take(",")
            self.take("}")
            return out
        raise ValueError(f"unexpected {text!r} in the layout")


def reachable(children):
    return [c for c in children if c[1].get("type") != "separator" and c[1].get("visible", True)]


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        _revision, node = Reader(f.read()).value()
    place = None
    for label in sys.argv[2:]:
        entries = reachable(node[2])
        found = [i for i, c in enumerate(entries) if c[1].get("label") == label]
        if not found:
            print(f"no entry '{label}' among {[c[1].get('label') for c in entries]}", file=sys.stderr)
            return 1
        place = found[0]
        node = entries[place]
    print(node[0], place)
    return 0


if __name__ == "__main__":
    sys.exit(main())

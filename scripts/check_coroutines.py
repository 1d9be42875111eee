#!/usr/bin/env python3
"""Finds the coroutine expressions that g++ 12 miscompiles (docs/stack.md, "Coroutines and g++ 12").

g++ 12 destroys twice a temporary with a destructor that lives in a full expression holding
`co_await`. This check reads the C++ sources as tokens, splits them into full expressions (a
lambda's body and a block hold expressions of their own) and fails on:

  lambda    a lambda that captures anything but references and `this` in an expression holding
            `co_await` (its closure has a destructor as soon as it copies a string)
  return    `co_return co_await ...;`
  argument  a call or braced initialiser with `co_await` in one argument and something else in
            another

A shared_ptr converted to its base for a call cannot be seen in the text; review catches that one.
Usage: check_coroutines.py [files or folders ...]   (default: every folder of the tree holding C++ sources)
"""

import os
import re
import sys

SOURCE = re.compile(r".*\.(cpp|hpp)$")
# Folders that never hold sources of ours: installed packages and build trees.
SKIPPED = ("node_modules", "build")

TOKEN = re.compile(
    r"""
    (?P<ws>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)")
  | (?P<string>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<char>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
  | (?P<pp>^[ \t]*\#(?:\\\n|[^\n])*)
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<number>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<punct>->\*?|::|\.\.\.|<<=|>>=|&&|\|\||[-+*/%&|^!=<>]=|\+\+|--|[][(){};,.<>?:~!+\-*/%&|^=\#])
    """,
    re.S | re.M | re.X,
)


def tokens(text):
    """(kind, value, line) of every token that is not space, a comment or a preprocessor line."""
    line, pos, out = 1, 0, []
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            out.append(("punct", text[pos], line))
            pos += 1
            continue
        kind = "raw" if m.lastgroup == "delim" else m.lastgroup
        value = m.group(0)
        if kind not in ("ws", "comment", "pp"):
            out.append(("literal" if kind in ("raw", "string", "char") else kind, value, line))
        line += value.count("\n")
        pos = m.end()
    return out


# Tokens after which `[` opens a lambda rather than a subscript.
LAMBDA_AFTER = {None, "(", ",", "=", "{", ";", "}", "return", "co_return", "co_await", "co_yield", "&&",
                "||", "?", ":", "!", "+", "-", "*", "/", "%", "<", "|", "^", "==", "!="}
# Words after which `{` opens a body (functions, classes), not a braced initialiser.
BODY_AFTER_WORD = {"const", "noexcept", "override", "final", "mutable", "try", "else", "do", "volatile"}
DECLARATIONS = {"struct", "class", "union", "enum", "namespace", "extern", "template"}
# Words before `(` that make it no call.
NOT_CALLS = {"if", "for", "while", "switch", "catch", "return", "co_return", "co_await", "co_yield",
             "sizeof", "alignof", "decltype", "noexcept", "requires", "throw", "case", "and", "or", "not"}


class Statement:
    def __init__(self, lambda_body=False):
        self.lambda_body = lambda_body
        self.first = None
        self.awaits = False
        self.captures = []  # (line, capture list)
        self.return_await = None


class Group:
    """An open `(` or braced initialiser; a call's arguments are counted."""

    def __init__(self, kind, line, call):
        self.kind, self.line, self.call = kind, line, call
        self.args = 0
        self.await_arg = False
        self.current_await = False
        self.current_used = False

    def end_argument(self):
        if self.current_used:
            self.args += 1
            self.await_arg |= self.current_await
        self.current_await = self.current_used = False


def check(text):
    toks = tokens(text)
    problems = set()
    frames = [Statement()]  # Statement and Group frames, innermost last
    lambda_wanted = []  # frame depths at which a lambda introducer waits for its body

    def statement():
        for f in reversed(frames):
            if isinstance(f, Statement):
                return f

    def groups():
        out = []
        for f in reversed(frames):
            if isinstance(f, Statement):
                break
            out.append(f)
        return out

    def flush(s):
        if s.awaits:
            for line, capture in s.captures:
                problems.add((line, "lambda", f"a lambda capturing [{capture}] in an expression holding co_await"))
        if s.return_await:
            problems.add((s.return_await, "return", "co_return co_await: name the value first"))
        s.first, s.awaits, s.captures, s.return_await = None, False, [], None

    def used():
        g = groups()
        if g:
            g[0].current_used = True

    def arrow_before(i):
        """A trailing return type: `-> T<U> {` opens a function's or lambda's body."""
        depth = 0
        for j in range(i - 1, -1, -1):
            v = toks[j][1]
            if v == ">":
                depth += 1
            elif v == "<":
                depth -= 1
            elif v == "->":
                return True
            elif v in (";", "{", "}", "(", ",", "="):
                return False
        return False

    i, n, prev = 0, len(toks), None
    while i < n:
        kind, value, line = toks[i]
        s = statement()
        if s.first is None:
            s.first = value
        if value == "co_await":
            s.awaits = True
            if prev == "co_return":
                s.return_await = line
            for g in groups():
                g.current_await = True
            used()
        elif value == "[" and prev in LAMBDA_AFTER and not (i + 1 < n and toks[i + 1][1] == "[") \
                and not (prev in ("&", "&&") and i >= 2 and toks[i - 2][1] == "auto"):
            depth, j, parts = 1, i + 1, []
            while j < n:
                v = toks[j][1]
                depth += v == "["
                depth -= v == "]"
                if not depth:
                    break
                parts.append(v)
                j += 1
            items = [c.strip() for c in " ".join(parts).split(",") if c.strip()]
            if any(not (c == "&" or c.startswith("& ") or c == "this") for c in items):
                s.captures.append((line, ", ".join(items)))
            used()
            lambda_wanted.append(len(frames))
            prev, i = "]", j + 1
            continue
        elif value == "{":
            in_group = bool(groups())
            if lambda_wanted and lambda_wanted[-1] == len(frames):
                lambda_wanted.pop()
                used()
                frames.append(Statement(lambda_body=True))
            elif not in_group and (prev in (None, ";", "{", "}", ")", "else", "do", "try", ":")
                                   or prev in BODY_AFTER_WORD or s.first in DECLARATIONS
                                   or (prev == ">" and arrow_before(i))):
                flush(s)
                frames.append(Statement())
            else:
                used()
                frames.append(Group("init", line, True))
        elif value == "}":
            top = frames[-1]
            if isinstance(top, Group):
                while isinstance(frames[-1], Group) and frames[-1].kind != "init":
                    frames.pop()  # unbalanced text: recover
                close(frames.pop(), problems)
            elif len(frames) > 1:
                flush(top)
                frames.pop()
                if not top.lambda_body:
                    statement().first = None
            prev, i = "}", i + 1
            continue
        elif value in ("(", "["):
            used()
            call = value == "(" and (kind == "ident" or prev not in NOT_CALLS) and prev is not None and (
                toks[i - 1][0] == "ident" and prev not in NOT_CALLS or prev in (">", ")"))
            frames.append(Group(value, line, call))
        elif value in (")", "]"):
            if isinstance(frames[-1], Group) and frames[-1].kind != "init":
                close(frames.pop(), problems)
            used()
        elif value == ",":
            g = groups()
            if g:
                g[0].end_argument()
        elif value == ";":
            if lambda_wanted and lambda_wanted[-1] >= len(frames):
                lambda_wanted.pop()
            if not groups():
                flush(s)
                prev, i = ";", i + 1
                continue
        else:
            used()
        prev = value
        i += 1
    return sorted(problems)


def close(group, problems):
    group.end_argument()
    if group.call and group.await_arg and group.args > 1:
        problems.add((group.line, "argument", "co_await in one argument of a call with others: name the value first"))


def sources(args):
    # With no arguments the whole tree is read: a list of folders went stale
    # once already, when new libraries were added beside it.
    for root in args or ["."]:
        if os.path.isfile(root):
            yield root
            continue
        for folder, dirs, files in os.walk(root):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED and not d.startswith("."))
            for f in sorted(files):
                if SOURCE.match(f):
                    yield os.path.normpath(os.path.join(folder, f))


def main(argv):
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    found = 0
    for path in sources(argv[1:]):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if "co_await" not in text:
            continue
        for line, rule, message in check(text):
            print(f"{path}:{line}: {rule}: {message}")
            found += 1
    if found:
        print(f"check_coroutines: {found} expression(s) that g++ 12 miscompiles (docs/stack.md)", file=sys.stderr)
        return 1
    print("check_coroutines: no expression that g++ 12 miscompiles")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

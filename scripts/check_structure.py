#!/usr/bin/env python3
"""Finds the shapes that break the house's one way of doing a thing (docs/structure.md).

  error type   a struct or class named ...Error, ...Failure or Refusal that derives from
               nothing: a failure is a common::Error (or derives from one)
  exception    std::variant<..., std::exception_ptr> as a value or its error: that is a
               common::Result
  cause        a caught common::Error (or one a function is handed) made into another error
               from its text, what(): the new error keeps it as its cause
  include      a core/ source or test that includes a header of an area its own does not use
               (core/CMakeLists.txt): it builds today only because the header needs no
               object of that area
  detached     a test that lets a task go with asio::detached: a task group owns it
  import       a circle of static imports between modules of the window's front end
  record       a struct, class or enumeration of the service, its client library or hm-tui
               named as a wire record of the records library (records/hm_records): the
               record is defined once there, written and read with it

Usage: check_structure.py [repository root]   (default: this script's repository)
"""

import os
import re
import sys

SOURCE_ROOTS = ["core", "server", "api-bridge", "client", "tui", "desktop", "launcher"]
SKIPPED_DIRS = {"node_modules", "build", ".git"}
CPP = re.compile(r".*\.(cpp|hpp)$")

COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
STRING = re.compile(r'R"(?P<d>[^()\\\s]{0,16})\(.*?\)(?P=d)"|"(?:\\.|[^"\\\n])*"', re.S)


def blank(match):
    """The match as spaces, its new lines kept, so that offsets and lines stay."""
    return re.sub(r"[^\n]", " ", match.group(0))


def code_of(text):
    """The text with comments and string literals blanked out."""
    return re.compile(COMMENT.pattern + "|" + STRING.pattern, re.S).sub(blank, text)


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def matching(text, open_at, opening, closing):
    """The offset just past the bracket that closes the one at `open_at`."""
    depth = 0
    for i in range(open_at, len(text)):
        if text[i] == opening:
            depth += 1
        elif text[i] == closing:
            depth -= 1
            if depth == 0:
                return i + 1
    return len(text)


ERROR_TYPE = re.compile(r"\b(?:struct|class)\s+(?P<name>\w+Error|Refusal)\s*(?P<after>[:{;])")
EXCEPTION_VARIANT = re.compile(r"\bvariant\s*<")
# A caught error, or a function's one error parameter, and the block where it is seen.
CATCH = re.compile(r"(?:\bcatch\s*|\b\w+\s*)\(\s*const\s+(?P<type>[\w:]+)\s*&\s*(?P<name>\w+)\s*\)\s*(?:const\s*)?\{")
TRY = re.compile(r"\btry\s*\{")
ERROR_MADE = re.compile(r"\b(?:\w*Error|Refusal)\s*(?:\{|\()")
OURS = re.compile(r"^(?:common::)?(?:\w+::)?\w*Error$|^(?:server::)?(?:http::)?Refusal$")


def error_types(text):
    for m in ERROR_TYPE.finditer(text):
        if m.group("after") != "{":
            continue
        body = text[m.end() - 1 : matching(text, m.end() - 1, "{", "}")]
        # A tag without a text (a state named after an error) carries no failure.
        if re.search(r"\b(?:string|string_view)\b", body):
            yield line_of(text, m.start()), f"{m.group('name')} is an error type of its own; derive it from common::Error"


def exception_variants(text):
    for m in EXCEPTION_VARIANT.finditer(text):
        end = matching(text, m.end() - 1, "<", ">")
        if re.search(r"\bexception_ptr\s*>$", text[m.start() : end]):
            yield line_of(text, m.start()), "a variant with an exception_ptr as its error; use common::Result"


def flattened_causes(text):
    for m in CATCH.finditer(text):
        caught, name = m.group("type"), m.group("name")
        if not OURS.match(caught):
            continue  # anything else is caught at an edge, where its text is what there is to tell
        body_end = matching(text, m.end() - 1, "{", "}")
        body = text[m.end() : body_end]
        for made in ERROR_MADE.finditer(body):
            opening = body[made.end() - 1]
            args = body[made.end() - 1 : matching(body, made.end() - 1, opening, ")" if opening == "(" else "}")]
            keeps = re.search(r"\bcurrent_exception\b|\bcause\b", args)
            if not keeps and re.search(rf"\b{name}\s*\.\s*what\s*\(\s*\)", args):
                yield line_of(text, m.end() + made.start()), (
                    f"the caught {caught} flattened into a new error's text; keep it as the cause"
                )


def detached_tasks(text):
    for m in re.finditer(r"\basio::detached\b", text):
        yield line_of(text, m.start()), "a task let go with asio::detached; spawn it in a common::TaskGroup"


# Known places still in a shape, to be mended; nothing new joins this list.
# The variants carry any exception, not only a common::Error, and rethrow it
# as it was thrown (a Result holds a common::Error).
OWED = {
    ("core/common/blocking.hpp", "a variant with an exception_ptr as its error"),
    ("core/common/process/kill.cpp", "a variant with an exception_ptr as its error"),
    ("core/common/process/supervisor/messages.hpp", "a variant with an exception_ptr as its error"),
    ("core/common/agent/bridge.cpp", "a variant with an exception_ptr as its error"),
}


# ---- the areas of core/ ----


def cmake_calls(cmake_text, command):
    """The words of each call of `command`, comments dropped."""
    text = re.sub(r"#[^\n]*", "", cmake_text)
    for m in re.finditer(rf"^\s*{command}\(", text, re.M):
        end = matching(text, m.end() - 1, "(", ")")
        yield text[m.end() : end - 1].split()


def area_declarations(cmake_text):
    """name -> (sources, tests, uses) of every hm_area(...) call, with the lists it names expanded."""
    variables = {}
    for words in cmake_calls(cmake_text, "set"):
        if words:
            variables[words[0]] = words[1:]
    for words in cmake_calls(cmake_text, "list"):
        if len(words) == 6 and words[0] == "TRANSFORM" and words[2] == "PREPEND" and words[4] == "OUTPUT_VARIABLE":
            variables[words[5]] = [words[3].strip('"') + w for w in variables.get(words[1], [])]
    areas = {}
    for words in cmake_calls(cmake_text, "hm_area"):
        parts = {"SOURCES": [], "TESTS": [], "USES": []}
        current = None
        for w in words[1:]:
            if w in ("SOURCES", "TESTS", "USES", "PUBLIC", "PRIVATE", "TEST_LIBS"):
                current = w
            elif current in parts:
                var = re.fullmatch(r"\$\{(\w+)\}", w)
                parts[current].extend(variables.get(var.group(1), []) if var else [w])
        areas[words[0]] = (parts["SOURCES"], parts["TESTS"], parts["USES"])
    return areas


def glob_area(root, patterns):
    import fnmatch

    files = set()
    dropped = set()
    every = []
    for dirpath, _, names in os.walk(root):
        for n in names:
            every.append(os.path.relpath(os.path.join(dirpath, n), root))
    for p in patterns:
        target = dropped if p.startswith("!") else files
        p = p.lstrip("!")
        if p.endswith("/"):
            target.update(f for f in every if f.startswith(p) and f.endswith(".cpp"))
        else:
            target.update(f for f in every if fnmatch.fnmatchcase(f, p) and "/" not in f[len(os.path.dirname(p)) + 1 :])
    return files - dropped


def area_map(repo):
    core = os.path.join(repo, "core")
    cmake = open(os.path.join(core, "CMakeLists.txt"), encoding="utf-8").read()
    areas = area_declarations(cmake)
    owner = {}  # path below core/ without extension -> area
    for name, (sources, tests, _) in areas.items():
        for f in glob_area(os.path.join(core, "common"), sources):
            owner["common/" + f[: -len(".cpp")]] = name
        for f in glob_area(os.path.join(core, "tests", "common"), tests):
            owner["tests/common/" + f[: -len(".cpp")]] = name
    reach = {}

    def reachable(name, seen=()):
        if name in reach:
            return reach[name]
        out = {name}
        for used in areas.get(name, ((), (), ()))[2]:
            if used not in seen:
                out |= reachable(used, seen + (name,))
        reach[name] = out
        return out

    return owner, {name: reachable(name) for name in areas}


def header_area(owner, header):
    """The area of a header below core/: its source's, else the nearest folder's whose sources one area holds."""
    stem = header[: -len(".hpp")]
    if stem in owner:
        return owner[stem]
    folder = os.path.dirname(stem)
    while folder:
        held = {a for path, a in owner.items() if path.startswith(folder + "/") and not path.startswith("tests/")}
        if len(held) == 1:
            return held.pop()
        if held:
            return None
        folder = os.path.dirname(folder)
    return None


def unlinked_includes(repo, path, text, owner, reach):
    rel = os.path.relpath(path, os.path.join(repo, "core"))
    if rel.startswith(".."):
        return
    mine = owner.get(rel[: -len(".cpp")]) if rel.endswith(".cpp") else header_area(owner, rel)
    if mine is None:
        return
    for m in re.finditer(r'^\s*#\s*include\s+"(common/[^"]+\.hpp)"', text, re.M):
        theirs = header_area(owner, m.group(1))
        if theirs and theirs not in reach[mine]:
            yield line_of(text, m.start()), f"includes {m.group(1)} of the {theirs} area, which {mine} does not use"


# ---- the service's wire records ----

RECORD_SIDES = ("server", "client", "tui")
DEFINED = re.compile(r"^\s*(?:struct|class|enum\s+class|enum)\s+(?P<name>\w+)\s*(?::[^{;]*)?\{", re.M)


def wire_records(repo):
    """name -> the records library's header that defines it."""
    names = {}
    folder = os.path.join(repo, "records", "hm_records")
    if not os.path.isdir(folder):
        return names
    for n in sorted(os.listdir(folder)):
        if n.endswith(".hpp"):
            text = code_of(open(os.path.join(folder, n), encoding="utf-8").read())
            for m in DEFINED.finditer(text):
                names.setdefault(m.group("name"), f"records/hm_records/{n}")
    return names


def second_records(rel, code, records):
    if not rel.split("/", 1)[0] in RECORD_SIDES or "/tests/" in "/" + rel:
        return
    for m in DEFINED.finditer(code):
        if m.group("name") in records:
            yield line_of(code, m.start()), (
                f"{m.group('name')} is defined again; it is the wire record of {records[m.group('name')]}"
            )


# ---- the front end's imports ----

IMPORT = re.compile(r'^\s*(?:import|export)\s+(?!type\b)(?:[^"\';]*?\sfrom\s+)?["\'](\.[^"\']+)["\']', re.M)


def import_circles(repo):
    src = os.path.join(repo, "desktop", "frontend", "src")
    if not os.path.isdir(src):
        return
    graph = {}
    for dirpath, dirs, names in os.walk(src):
        dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS]
        for n in names:
            if re.search(r"\.(ts|tsx)$", n):
                path = os.path.join(dirpath, n)
                text = COMMENT.sub(blank, open(path, encoding="utf-8").read())
                edges = []
                for m in IMPORT.finditer(text):
                    base = os.path.normpath(os.path.join(dirpath, m.group(1)))
                    for candidate in (base + ".ts", base + ".tsx", os.path.join(base, "index.ts"),
                                      os.path.join(base, "index.tsx"), base):
                        if os.path.isfile(candidate):
                            edges.append(candidate)
                            break
                graph[path] = edges
    state, stack, found = {}, [], []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                circle = stack[stack.index(nxt) :] + [nxt]
                found.append(" -> ".join(os.path.relpath(p, repo) for p in circle))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node)
    for circle in found:
        yield circle


def check_text(text, path, is_test):
    code = code_of(text)
    found = list(exception_variants(code)) + list(flattened_causes(code))
    if not is_test:
        found += list(error_types(code))  # a test's own records may be named after what they check
    if is_test:
        found += list(detached_tasks(code))
    return found


def main(argv):
    repo = os.path.abspath(argv[1]) if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    owner, reach = area_map(repo)
    records = wire_records(repo)
    problems = []
    for root in SOURCE_ROOTS:
        for dirpath, dirs, names in os.walk(os.path.join(repo, root)):
            dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS]
            for n in names:
                if not CPP.match(n):
                    continue
                path = os.path.join(dirpath, n)
                rel = os.path.relpath(path, repo)
                text = open(path, encoding="utf-8", errors="replace").read()
                is_test = "/tests/" in "/" + rel
                for line, what in check_text(text, rel, is_test):
                    if (rel, what.split(";")[0]) in OWED:
                        continue
                    problems.append(f"{rel}:{line}: {what}")
                for line, what in unlinked_includes(repo, path, text, owner, reach):
                    problems.append(f"{rel}:{line}: {what}")
                for line, what in second_records(rel, code_of(text), records):
                    problems.append(f"{rel}:{line}: {what}")
    for circle in import_circles(repo):
        problems.append(f"import circle: {circle}")
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check_structure: {len(problems)} problem(s) (docs/structure.md)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Groups a target's sources into unity sources whose files cannot clash.

Two sources of one target may define the same name for themselves: a helper in
an anonymous namespace, a `static` function, a namespace-scope constant, an
alias or a type of their own. Compiled apart they never meet; included into one
translation unit they are a redefinition. This reads each source's own names
at namespace scope (a light tokenizer, not a compiler: it errs towards seeing a
clash) and puts the sources in order into groups of at most --batch files, each
file into a group that holds none of its names. A file that opens a
namespace for the rest of the file (`using namespace x;` at namespace scope)
is followed in its group only by files that open the same namespaces at the
same places, so that no later file sees names it would not see alone past its
own directives; a directive inside a named namespace reaches only what is
declared or named in that namespace, so only files that enter it or name it
may not follow. A file whose macros would reach the files after it ends its
group.

Helpers of one name in many files (each file's `logger()`) force as many
groups as there are such files whatever the batch. Filling the first groups
to the batch left the last ones with a file or two: a few translation units
five times the size of the rest, which set a build's longest compile and its
peak memory. With as many groups as filling them in turn needs, each file
goes to the one with the least code so far (counted in identifiers, which
follow the compile's time more closely than bytes: tables of numbers and
embedded text are large and cheap); a target whose files will not spread
over that many groups, or spread no better, keeps the filled ones. Only the
targets named in --spread are spread: a new grouping recompiles all of a
target, and a file that leans on an include of the file before it in its
group shows only then.

Input (--targets): lines of `<target> TAB <source>;<source>;...`.
Output (--out): CMake code setting each grouped source's UNITY_GROUP.
"""

import argparse
import os
import collections
import re
import sys

# Using-directives that bring in only literal suffixes or operators on
# awaitables, which no file's own names can clash with.
HARMLESS_DIRECTIVES = {
    "std::chrono_literals",
    "std::literals",
    "std::string_literals",
    "std::string_view_literals",
    "std::literals::chrono_literals",
    "asio::experimental::awaitable_operators",
    "boost::asio::experimental::awaitable_operators",
}

TOKEN = re.compile(
    r"""
    (?P<space>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<pp>^[ \t]*\#(?:\\\n|[^\n])*)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\((?:.|\n)*?\)(?P=delim)")
  | (?P<string>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<char>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
  | (?P<number>\.?\d(?:'?[\w.]|[eEpP][+-])*)
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<scope>::)
  | (?P<punct>.)
    """,
    re.VERBOSE | re.MULTILINE | re.DOTALL,
)

DECL_SKIP = {
    "template", "typename", "class", "struct", "union", "enum", "static", "inline", "constexpr", "constinit",
    "const", "volatile", "extern", "thread_local", "unsigned", "signed", "mutable", "explicit", "virtual",
    "friend", "using", "namespace", "operator", "noexcept", "return", "auto", "decltype", "typedef",
    "concept", "requires", "final", "override",
}


def tokens(text):
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ("space", "comment", "delim"):
            continue
        if kind == "raw":
            kind = "string"
        yield kind, m.group(0)


def declared_name(statement):
    """The name a namespace-scope statement introduces, or None when it
    declares nothing new (an out-of-line definition, a macro's use)."""
    words = [v for k, v in statement if k in ("ident", "scope", "punct")]
    if not words:
        return None
    # A function-like macro at namespace scope (TEST_F(...) { ... }) defines
    # names of its own making, which its arguments keep apart.
    if re.match(r"[A-Z][A-Z0-9_]*$", words[0]) and len(words) > 1 and words[1] == "(":
        return None
    # Templates: skip the parameter list.
    while words and words[0] == "template":
        depth = 0
        i = 1
        while i < len(words):
            if words[i] == "<":
                depth += 1
            elif words[i] == ">":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        words = words[i + 1:]
    if not words:
        return None
    if words[0] == "using":
        if len(words) > 2 and words[2] == "=":
            return words[1]
        # A using-declaration (using a::b::Name;) brings Name in: a file that
        # defines a Name of its own may not share its unit.
        named = words[:-1] if words[-1] == ";" else words
        if len(named) > 3 and named[1] != "namespace" and named[-2] == "::" and re.match(r"[A-Za-z_]\w*$", named[-1]):
            return named[-1]
        return None
    if words[0] == "namespace" and len(words) > 2 and words[2] == "=":
        return words[1]
    if words[0] == "typedef":
        idents = [w for w in words if re.match(r"[A-Za-z_]\w*$", w)]
        return idents[-1] if idents else None
    if words[0] in ("struct", "class", "union", "enum"):
        rest = words[1:]
        if rest and rest[0] in ("class", "struct"):
            rest = rest[1:]
        while rest and rest[0] == "[":
            rest = rest[rest.index("]") + 2:] if "]" in rest else []
        if rest and re.match(r"[A-Za-z_]\w*$", rest[0]) and (len(rest) == 1 or rest[1] != "::"):
            return rest[0]
        return None
    # A function or a variable: the identifier before the first "(" or "=" or
    # "{" or "[" that is not qualified (an out-of-line definition is not new).
    depth = 0
    for i, w in enumerate(words):
        if w == "<":
            depth += 1
        elif w == ">":
            depth = max(depth - 1, 0)
        elif depth == 0 and w in ("(", "=", "{", "[", ";"):
            j = i - 1
            if j >= 0 and re.match(r"[A-Za-z_]\w*$", words[j]) and words[j] not in DECL_SKIP:
                if j >= 1 and words[j - 1] == "::":
                    return None
                return words[j]
            return None
    return None


# What a file brings to a translation unit and what it takes from it: the
# names it keeps to itself, each mapped to what it stands for when it is an
# alias (two files may alias one name to the same thing) or to None; whether
# its macros reach the rest of the translation unit; the namespaces it opens
# for the rest of it, each with the namespace its directive stands in; the
# names it looks up before a "::" (a namespace alias of another file's would
# hide the namespace they mean); and its own namespace aliases, each with what
# it stands for and the named namespace it is declared in; its
# directives inside named namespaces (each a pair of the namespace's path,
# a::b::c, and what it opens), the named namespaces it enters and every name
# it puts before a "::".
Scan = collections.namedtuple("Scan", "names leaky opens qualifiers namespace_aliases scoped_opens entered scopes")

EMPTY = Scan({}, False, frozenset(), frozenset(), frozenset(), frozenset(), frozenset(), frozenset())


def named_path(stack):
    """The named namespace a stack of namespaces stands for, or None where an
    anonymous one is among them (its directives reach the whole unit)."""
    if not stack or any(not entry.startswith("named:") for entry in stack):
        return None
    return "::".join(entry[len("named:"):] for entry in stack)


def alias_scope(stack):
    """The named namespace whose code finds an alias declared inside the
    stack by its bare name: an anonymous namespace's names are found from
    the namespace around it. Empty for the global namespace."""
    return "::".join(entry[len("named:"):] for entry in stack if entry.startswith("named:"))


def scan(path):
    """The file's Scan and the count of its identifiers."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return EMPTY, 0
    names = {}
    namespace_aliases = set()
    leaky = False
    opens = set()
    scoped_opens = set()
    entered = set()
    # Each entry: "anon", "named:<name>" or "block".
    stack = []
    statement = []
    pending_namespace = None
    toks = list(tokens(text))
    qualifiers = {
        value for n, (kind, value) in enumerate(toks)
        if kind == "ident" and n + 1 < len(toks) and toks[n + 1][1] == "::" and (n == 0 or toks[n - 1][1] != "::")
    }
    i = 0
    while i < len(toks):
        kind, value = toks[i]
        i += 1
        if kind == "pp":
            # A macro of the file's own, or a header that defines macros of
            # everyday names (Xlib's Bool and None, curses' move), would
            # reach the files after it.
            if re.match(r"\s*#\s*define\s", value) or re.match(r"\s*#\s*include\s*<(X11/|n?curses\.h|term\.h)", value):
                leaky = True
            continue
        at_namespace_scope = all(s != "block" for s in stack)
        if not at_namespace_scope:
            if value == "{":
                stack.append("block")
            elif value == "}":
                stack.pop()
            continue
        in_anon = "anon" in stack
        if kind == "ident" and value == "namespace" and not statement:
            # namespace [a::b] { ... } | namespace x = y; | using namespace
            j = i
            parts = []
            while j < len(toks) and (toks[j][0] in ("ident", "scope") or toks[j][1] == "inline"):
                parts.append(toks[j][1])
                j += 1
            if j < len(toks) and toks[j][1] == "{":
                stack.append("anon" if not parts else "named:" + "".join(parts))
                if named_path(stack):
                    entered.add(named_path(stack))
                i = j + 1
                continue
            statement.append((kind, value))
            continue
        if value == "{":
            words = [v for k, v in statement]
            # A class body, an enum's list or a function body: the statement's
            # name is decided by what came before the brace.
            name = declared_name(statement + [("punct", "{")])
            is_static = "static" in words
            is_type = bool(words) and words[0] in ("struct", "class", "union", "enum", "template")
            if name and (in_anon or is_static or is_type):
                names[name] = None
            stack.append("block")
            # What follows the closing brace up to ";" belongs to no new name.
            statement = [] if not is_type else [("skip", "")]
            continue
        if value == "}":
            if stack:
                stack.pop()
            statement = []
            continue
        if value == ";":
            words = [v for k, v in statement if k != "skip"]
            if statement and statement[0][0] == "skip":
                statement = []
                continue
            if len(words) >= 2 and words[0] == "using" and words[1] == "namespace":
                target = "".join(words[2:])
                if target in HARMLESS_DIRECTIVES:
                    pass
                elif named_path(stack):
                    scoped_opens.add((named_path(stack), target))
                else:
                    opens.add("/".join(stack) + " " + target)
            else:
                name = declared_name(statement + [("punct", ";")])
                internal = in_anon or "static" in words or (
                    ("constexpr" in words or words[:1] == ["const"]) and "extern" not in words and "inline" not in words)
                alias = bool(words) and (words[0] in ("using", "typedef") or (words[0] == "namespace" and "=" in words))
                if name and words[0] == "using" and "=" not in words:
                    # Two files' using-declarations of one name are taken for
                    # the same (a different spelling, through an alias or a
                    # header's re-export, often is), as before they were
                    # read at all; against a file's own name they clash.
                    names[name] = "using"
                elif name and alias and "=" in words:
                    names[name] = "".join(words[words.index("=") + 1:])
                    if words[0] == "namespace":
                        namespace_aliases.add((name, names[name], alias_scope(stack)))
                elif name and (internal or alias):
                    names[name] = None
            statement = []
            continue
        statement.append((kind, value))
    size = sum(1 for kind, _ in toks if kind == "ident")
    scopes = {value for n, (kind, value) in enumerate(toks)
              if kind == "ident" and n + 1 < len(toks) and toks[n + 1][1] == "::"}
    return Scan(names, leaky, frozenset(opens), frozenset(qualifiers), frozenset(namespace_aliases),
                frozenset(scoped_opens), frozenset(entered), frozenset(scopes)), size


def clash(group, file):
    """Whether the file may not join the group: a name of its own the group
    defines otherwise, a namespace alias of one side hiding a namespace the
    other names, or a namespace the group holds a directive in that the file
    enters or names."""
    held = group.names
    # A file that opens the same there sees what it would see alone, as with
    # directives outside named namespaces.
    for scope, target in group.scoped_opens - file.scoped_opens:
        if any(path == scope or path.startswith(scope + "::") for path in file.entered):
            return True
        if scope.split("::")[-1] in file.scopes:
            return True
    if any(name in held and not same_meaning(name, meaning, held[name]) for name, meaning in file.names.items()):
        return True
    return any(hides(alias, group) for alias in file.namespace_aliases) or any(
        hides(alias, file) for alias in group.namespace_aliases)


def same_meaning(name, one, other):
    """Whether two files' declarations of a name may share a unit: aliases
    of one thing, or using-declarations, or a using-declaration and an alias
    of something of that name (using a::tcp; beside using tcp = b::tcp;)."""
    if one is None or other is None:
        return False
    if one == other:
        return True
    if "using" in (one, other):
        alias = other if one == "using" else one
        return alias.split("::")[-1] == name
    return False


def hides(alias, other):
    """Whether a namespace alias, (name, what it stands for, the named
    namespace it is declared in), may change what the other side means by
    that name before a "::". At the global namespace it may: the other
    side's name comes from a header of its own or is a namespace itself.
    Declared inside a named namespace it is seen only by code inside that
    namespace (or code that opens it, which would then find two names and
    fail to compile unless they are one namespace), so only a side that
    enters it is at risk.
    """
    name, meaning, scope = alias
    if name not in other.qualifiers or other.names.get(name) == meaning:
        return False
    return not scope or any(path == scope or path.startswith(scope + "::") for path in other.entered)


def place(files, batch, spread):
    """Each file's group index, files taken in order: into the first group
    that may take it, or with `spread` groups made at the start, into the
    one of them with the least code so far."""
    groups = [[EMPTY, 0, True, 0] for _ in range(spread)]  # Scan of its files, count, open, size
    placed = []
    for file, size in files:
        fits = [index for index, (g, count, is_open, _) in enumerate(groups)
                if is_open and count < batch and not clash(g, file) and (not g.opens or g.opens == file.opens)]
        if not fits:
            groups.append([EMPTY, 0, True, 0])
            fits = [len(groups) - 1]
        if not spread:
            index = fits[0]
        elif file.leaky or file.opens:
            # It ends its group for the files after it but its own kind: the
            # fullest group loses least.
            index = max(fits, key=lambda i: (groups[i][3], groups[i][1]))
        else:
            index = min(fits, key=lambda i: (groups[i][3], groups[i][1]))
        g, count, _, held = groups[index]
        joined = Scan({**g.names, **file.names}, False, g.opens or file.opens, g.qualifiers | file.qualifiers,
                      g.namespace_aliases | file.namespace_aliases, g.scoped_opens | file.scoped_opens,
                      g.entered | file.entered, g.scopes | file.scopes)
        groups[index] = [joined, count + 1, not file.leaky and count + 1 < batch, held + size]
        placed.append(index)
    return placed


def group(sources, batch, spread=True, generated_under=None):
    """The sources in order, each with the index of its group.

    A source below `generated_under` (the build tree) is not read: it does
    not exist yet on a first configure and does on every later one, so
    reading it would regroup its target at the next configure (every start of
    scripts/run.sh makes one) and rebuild it there, inside whatever ran it.
    So generated sources must not define one name twice: a first configure
    has always grouped them unread.
    """
    def generated(source):
        return generated_under is not None and os.path.abspath(source).startswith(generated_under.rstrip("/") + "/")

    files = [(EMPTY, 0) if generated(source) else scan(source) for source in sources]
    if not spread:
        return list(zip(sources, place(files, batch, 0)))

    def largest(placed):
        sizes = collections.Counter()
        for (_, size), index in zip(files, placed):
            sizes[index] += size
        return max(sizes.values(), default=0)

    filled = place(files, batch, 0)
    spread_out = place(files, batch, max(filled, default=-1) + 1)
    better = max(spread_out, default=-1) == max(filled, default=-1) and largest(spread_out) < largest(filled)
    return list(zip(sources, spread_out if better else filled))


def cmake_quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$") + '"'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--targets", required=True)
    parser.add_argument("--batch", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--spread", default="", help="the targets whose groups are spread, by commas")
    parser.add_argument("--generated-under", default=None, help="the build tree, whose sources are not read")
    args = parser.parse_args()
    spread = set(filter(None, args.spread.split(",")))
    lines = []
    with open(args.targets, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            target, _, sources = line.partition("\t")
            for source, index in group([s for s in sources.split(";") if s], args.batch, target in spread,
                                        os.path.abspath(args.generated_under) if args.generated_under else None):
                lines.append("set_property(SOURCE %s TARGET_DIRECTORY %s PROPERTY UNITY_GROUP %s)\n"
                             % (cmake_quote(source), target, cmake_quote("%s_%d" % (target, index))))
    content = "".join(lines)
    try:
        with open(args.out, encoding="utf-8") as f:
            if f.read() == content:
                return 0
    except OSError:
        pass
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main())

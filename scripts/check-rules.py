#!/usr/bin/env python3
"""Checks the rules of docs/ARCHITECTURE.md that the compiler cannot see.

  awaitable-default  A function returning an (asio::)awaitable<...> has a
                     parameter with a default argument of a type that is not
                     trivial. g++ 12 destroys such a default twice inside the
                     coroutine frame; write an overload instead. Trivial here
                     means: arithmetic types and bool, std::(u)intN_t,
                     std::size_t, pointers, std::nullptr_t, enums declared in
                     the scanned tree, and std::chrono durations (their
                     defaults are literals such as `kLimit` or `5s`). Everything
                     else (structs, strings, std::function, `= {}` of a class)
                     is flagged.
  lock-across-await  A named std::lock_guard, std::unique_lock,
                     std::scoped_lock or std::shared_lock is declared in a block
                     that contains a co_await after it, before the block ends.
                     A plain brace-depth scan: a unique_lock whose `.unlock()`
                     comes before the co_await (and no `.lock()` again) is
                     accepted; anything smarter (a lock moved away) is not seen.
  layer              An #include of src/ reaches a layer it must not. The order
                     (lower first) is base, platform, records, runtime, net,
                     sources and hub side by side, engine and reports side
                     by side, then server and agent side by side, shell
                     (which starts both modes); a layer includes only layers
                     below it and itself. Besides: platform and records
                     include base only; the agent includes none of the
                     central's layers (hub, reports, engine, server); the
                     simulators include only sources, net, runtime, records
                     and base, and only the shell (and the tests) include
                     them.
  word-compare       A file of src/ compares a domain member with a string
                     literal: `x.kind == "obs"`, `"demo" != cfg.mode`. Domain
                     members are the members of the records (src/records/*.h)
                     whose type is an enumeration of records/domain.h or a
                     KeptWord of one, plus the names of DOMAIN_WORD_MEMBERS.
                     Names only, no types: a member of that name anywhere in
                     src/ is watched (the agent's link `state` and its
                     `software` setting among them). Compare the
                     enumerators, or parse_word<E>(text) == E::X for a
                     member kept as text.
  toolkit            A file of src/ outside src/platform/gui includes a header
                     of the desktop toolkit (GTK, GDK, GLib, GIO, WebKit,
                     AppIndicator), or any file of src/ outside that folder
                     includes platform/gui: that folder is the desktop
                     module (libtvm_desktop.so), which the executable loads
                     and reaches only through platform/desktop.h.

Comments and string literals are blanked before the scan, so a rule named in
a comment is never a finding. Usage: scripts/check-rules.py [ROOT]; prints
path:line: rule: text for each finding and exits 1 when there is any.
"""

import pathlib
import re
import sys

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}

# Layer ranks: a layer includes only lower ranks and itself.
LAYER_RANK = {
    "base": 0,
    "platform": 1,
    "records": 2,
    "runtime": 3,
    "net": 4,
    "sources": 5,
    "hub": 5,
    "engine": 6,
    "reports": 6,
    "server": 7,
    "agent": 7,
    "shell": 8,
}
# Lower layers a layer must not include all the same: the agent runs on a
# room's machine beside nothing of the central.
LAYER_NOT = {
    "agent": {"hub", "engine", "reports"},
}
# Layers whose allowed includes are a fixed list instead of "everything below".
LAYER_ONLY = {
    "platform": {"platform", "base"},
    "records": {"records", "base"},
    "simulators": {"simulators", "sources", "net", "runtime", "records", "base"},
}
# Who may include the simulators (the tests, outside src/, may too).
SIMULATOR_USERS = {"simulators", "shell"}
# The toolkit headers the desktop module hides.
TOOLKIT_INCLUDE_RE = re.compile(
    r'^\s*#\s*include\s*<(gtk/|gdk/|gdk-pixbuf/|glib|gio/|webkit2/|webkit/|jsc/|libayatana-appindicator/)', re.M)

# Members of the records that hold the words of the domain as text (a
# reading's state words, a destination's and a preview's kind); the members
# typed with a domain enumeration are found in the headers themselves.
DOMAIN_WORD_MEMBERS = {"kind", "mode", "via", "rec", "multi", "stream", "srt", "level"}
DOMAIN_ENUMS_HEADER = "src/records/domain.h"
RECORDS_DIR = "src/records"
MEMBER_OF_TYPE_RE = r"^\s*(?:(?:records|json)::)?(?:KeptWord\s*<\s*)?(?:records::)?({types})\b[^;()]*?\b([A-Za-z_]\w*)\s*(?:=[^;]*)?;"
WORD_AFTER_MEMBER_RE = r"(?:\.|->)\s*({names})\s*(==|!=)\s*(?:u8)?\""
WORD_BEFORE_MEMBER_RE = r"\"\s*(==|!=)\s*[\w.\[\]()*>-]*?(?:\.|->)\s*({names})\b(?!\s*\()"

TRIVIAL_TYPES = {
    "bool", "char", "signed", "unsigned", "short", "int", "long", "float", "double",
    "std::size_t", "size_t", "std::ptrdiff_t", "std::nullptr_t", "std::byte",
    "std::uint8_t", "std::uint16_t", "std::uint32_t", "std::uint64_t",
    "std::int8_t", "std::int16_t", "std::int32_t", "std::int64_t",
    "uint8_t", "uint16_t", "uint32_t", "uint64_t", "int8_t", "int16_t", "int32_t", "int64_t",
}
DURATION_RE = re.compile(
    r"^(std::)?chrono::(nanoseconds|microseconds|milliseconds|seconds|minutes|hours|"
    r"(steady_clock|system_clock)::duration)$")

LOCK_DECL_RE = re.compile(
    r"\bstd::(lock_guard|unique_lock|scoped_lock|shared_lock)\b\s*(<[^;{}()]*>)?\s+([A-Za-z_]\w*)\s*[({]")
AWAIT_RE = re.compile(r"\bco_await\b")
ENUM_RE = re.compile(r"\benum\s+(?:class\s+|struct\s+)?([A-Za-z_]\w*)")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
AWAITABLE_RE = re.compile(r"\bawaitable\s*<")
IDENT_RE = re.compile(r"[A-Za-z_][\w:]*")


def blank_comments_and_strings(text):
    """Replaces comments and the insides of string and character literals with
    spaces, keeping every newline, so offsets and line numbers stay true."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i + 2)
            delim = text[i + 2:k]
            end = text.find(")" + delim + '"', k)
            j = n if end < 0 else end + len(delim) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is not a character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def matching(text, start, open_ch, close_ch):
    """Index just past the bracket that closes the one at `start`, or -1."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == open_ch:
            depth += 1
        elif text[i] == close_ch:
            depth -= 1
            if depth == 0:
                return i + 1
    return -1


def split_top_level(params):
    parts, depth, cur = [], 0, []
    for c in params:
        if c in "(<{[":
            depth += 1
        elif c in ")>}]":
            depth -= 1
        if c == "," and depth == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(c)
    if "".join(cur).strip():
        parts.append("".join(cur))
    return parts


def top_level_equals(param):
    depth = 0
    for i, c in enumerate(param):
        if c in "(<{[":
            depth += 1
        elif c in ")>}]":
            depth -= 1
        elif c == "=" and depth == 0 and param[i + 1:i + 2] != "=" and param[i - 1:i] not in "<>!=":
            return i
    return -1


def is_trivial(decl, enums):
    """`decl` is a parameter declaration without its default: type and name."""
    decl = " ".join(decl.split())
    if "*" in decl:
        return True
    words = decl.replace("&", " & ").split()
    if len(words) > 1 and re.fullmatch(r"[A-Za-z_]\w*", words[-1]):
        words = words[:-1]  # the parameter's name
    if "&" in words:
        return False  # a reference default binds a temporary
    words = [w for w in words if w not in ("const", "volatile")]
    type_text = " ".join(words)
    if all(w in TRIVIAL_TYPES for w in words):
        return True
    if DURATION_RE.match(type_text):
        return True
    return type_text.split("::")[-1] in enums


def check_awaitable_defaults(path, text, enums, findings):
    for m in AWAITABLE_RE.finditer(text):
        close = matching(text, m.end() - 1, "<", ">")
        if close < 0:
            continue
        rest = text[close:]
        name = re.match(r"\s*([A-Za-z_][\w:]*(?:\s*operator\s*\S+)?)\s*\(", rest)
        if not name or name.group(1) in ("co_await", "co_return", "return"):
            continue
        open_paren = close + name.end() - 1
        end = matching(text, open_paren, "(", ")")
        if end < 0:
            continue
        for param in split_top_level(text[open_paren + 1:end - 1]):
            eq = top_level_equals(param)
            if eq < 0:
                continue
            if not is_trivial(param[:eq], enums):
                findings.append(
                    f"{path}:{line_of(text, open_paren)}: awaitable-default: coroutine "
                    f"{name.group(1).strip()} has the defaulted parameter '{' '.join(param.split())}'; "
                    f"write an overload instead")


def check_locks_across_await(path, text, findings):
    for m in LOCK_DECL_RE.finditer(text):
        name = m.group(3)
        depth = 0
        held = True
        i = m.end()
        unlock_re = re.compile(r"\b" + re.escape(name) + r"\s*\.\s*(unlock|lock)\s*\(")
        while i < len(text):
            c = text[i]
            if c == "{":
                depth += 1
            elif c == "}":
                depth -= 1
                if depth < 0:
                    break
            elif c == name[0] and depth >= 0:
                u = unlock_re.match(text, i)
                if u and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] in "_.>")):
                    held = u.group(1) == "lock"
                    i = u.end()
                    continue
            elif c == "c" and held:
                a = AWAIT_RE.match(text, i)
                if a and not (text[i - 1].isalnum() or text[i - 1] == "_"):
                    findings.append(
                        f"{path}:{line_of(text, i)}: lock-across-await: co_await while '{name}' "
                        f"(line {line_of(text, m.start())}) is held")
                    break
            i += 1


def domain_members(root, texts):
    """The member names the word-compare rule watches."""
    names = set(DOMAIN_WORD_MEMBERS)
    header = root / DOMAIN_ENUMS_HEADER
    if header not in texts:
        return names
    enums = ENUM_RE.findall(texts[header][1])
    if not enums:
        return names
    member_re = re.compile(MEMBER_OF_TYPE_RE.format(types="|".join(enums)), re.M)
    for p, (_, code) in texts.items():
        if p.parent == root / RECORDS_DIR and p.suffix == ".h":
            names.update(m.group(2) for m in member_re.finditer(code))
    return names


def check_word_compares(path, code, names, findings):
    alternatives = "|".join(sorted(names))
    for pattern in (WORD_AFTER_MEMBER_RE, WORD_BEFORE_MEMBER_RE):
        for m in re.finditer(pattern.format(names=alternatives), code):
            findings.append(f"{path}:{line_of(code, m.start())}: word-compare: a domain member compared "
                            f"with a string literal; compare the enumeration instead")


def check_layers(root, path, text, code, findings):
    rel = path.relative_to(root / "src")
    if len(rel.parts) < 2:
        return
    layer = rel.parts[0]
    if layer not in LAYER_RANK and layer not in LAYER_ONLY:
        findings.append(f"{path.relative_to(root)}:1: layer: folder src/{layer} is missing from the layer table "
                        f"of scripts/check-rules.py")
        return
    for m in INCLUDE_RE.finditer(text):
        if "#" not in code[m.start():m.end()]:
            continue  # inside a comment
        target = m.group(1).split("/")[0]
        if "/" not in m.group(1) or (target not in LAYER_RANK and target not in LAYER_ONLY):
            continue
        if m.group(1).startswith("platform/gui/") and rel.parts[:2] != ("platform", "gui"):
            findings.append(f"{path.relative_to(root)}:{line_of(text, m.start())}: toolkit: "
                            f"{layer} includes {m.group(1)}")
            continue
        if target == layer:
            continue
        if target == "simulators":
            ok = layer in SIMULATOR_USERS
        elif layer in LAYER_ONLY:
            ok = target in LAYER_ONLY[layer]
        else:
            ok = LAYER_RANK[target] < LAYER_RANK[layer] and target not in LAYER_NOT.get(layer, ())
        if not ok:
            findings.append(f"{path.relative_to(root)}:{line_of(text, m.start())}: layer: "
                            f"{layer} includes {m.group(1)}")
    if rel.parts[:2] != ("platform", "gui"):
        for m in TOOLKIT_INCLUDE_RE.finditer(text):
            if "#" not in code[m.start():m.end()]:
                continue
            findings.append(f"{path.relative_to(root)}:{line_of(text, m.start())}: toolkit: "
                            f"a toolkit header outside src/platform/gui")


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    files = sorted(p for d in ("src", "tests") for p in (root / d).rglob("*")
                   if p.suffix in SOURCE_SUFFIXES and p.is_file() and "node_modules" not in p.parts)
    texts = {}
    enums = set()
    for p in files:
        raw = p.read_text(encoding="utf-8", errors="replace")
        texts[p] = (raw, blank_comments_and_strings(raw))
        enums.update(ENUM_RE.findall(texts[p][1]))
    findings = []
    members = domain_members(root, texts)
    for p in files:
        raw, code = texts[p]
        shown = p.relative_to(root)
        check_awaitable_defaults(shown, code, enums, findings)
        check_locks_across_await(shown, code, findings)
        if p.parts[len(root.parts)] == "src":
            # Include paths are string literals, which the blanked text lost.
            check_layers(root, p, raw, code, findings)
            check_word_compares(shown, code, members, findings)
    for f in findings:
        print(f)
    if findings:
        print(f"check-rules: {len(findings)} finding(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when a page file could turn text into markup or code: innerHTML,
outerHTML, insertAdjacentHTML, document.write, eval, new Function, timers
given a string, inline handlers and inline scripts, and src or href set from
anything but a literal. `--self-test` checks the rules themselves."""
import pathlib
import re
import sys

SCRIPT_RULES = [
    (re.compile(r"\binnerHTML\b"), "innerHTML"),
    (re.compile(r"\bouterHTML\b"), "outerHTML"),
    (re.compile(r"\binsertAdjacentHTML\b"), "insertAdjacentHTML"),
    (re.compile(r"\bdocument\s*\.\s*write(ln)?\s*\("), "document.write"),
    (re.compile(r"(?<![\w.])eval\s*\("), "eval"),
    (re.compile(r"\bnew\s+Function\s*\("), "new Function"),
    (re.compile(r"\bFunction\s*\(\s*['\"`]"), "Function from text"),
    (re.compile(r"\bset(Timeout|Interval)\s*\(\s*['\"`]"), "string timer"),
    (re.compile(r"\bsetAttribute\s*\(\s*['\"`]on", re.I), "inline handler attribute"),
    # A literal, or the player's source after its check of the data URL.
    (re.compile(r"\.\s*(src|href)\s*=(?!=)(?!\s*['\"][^'\"]*['\"]\s*;)(?!\s*checkedMediaSource\()"),
     "src or href from data"),
    (re.compile(r"\bsetAttribute\s*\(\s*['\"`](src|href)['\"`]\s*,(?!\s*['\"][^'\"]*['\"]\s*\))"),
     "src or href from data"),
    (re.compile(r"\bcreateContextualFragment\b|\bDOMParser\b"), "markup parser"),
]

HTML_RULES = [
    (re.compile(r"<[^>]*\son\w+\s*=", re.I), "inline handler"),
    (re.compile(r"<script(?![^>]*\bsrc=)[^>]*>", re.I), "inline script"),
    (re.compile(r"javascript:", re.I), "javascript: URL"),
]


def problems(name, text):
    rules = HTML_RULES if name.endswith(".html") else SCRIPT_RULES if name.endswith(".js") else []
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        code = line.split("//", 1)[0] if name.endswith(".js") else line
        for pattern, what in rules:
            if pattern.search(code):
                found.append(f"{name}:{number}: {what}: {line.strip()}")
    return found


def self_test():
    bad = [
        ("a.js", "node.innerHTML = text;"), ("a.js", "el.outerHTML"), ("a.js", "x.insertAdjacentHTML('x', t)"),
        ("a.js", "document.write(t)"), ("a.js", "eval(code)"), ("a.js", "new Function('a', b)"),
        ("a.js", "setTimeout('go()', 5)"), ("a.js", "setInterval(`x`, 1)"), ("a.js", "b.setAttribute('onclick', f)"),
        ("a.js", "img.src = view.url;"), ("a.js", "a.href = link"), ("a.js", "a.setAttribute('href', url)"),
        ("a.html", "<button onclick=\"go()\">"), ("a.html", "<script>alert(1)</script>"),
        ("a.html", "<a href=\"javascript:x\">"),
    ]
    good = [
        ("a.js", "node.textContent = text;"), ("a.js", "img.src = 'icon.png';"), ("a.js", "setTimeout(run, 5)"),
        ("a.js", "if (a.src === b) x();"), ("a.js", "audio.src = checkedMediaSource(url);"), ("a.js", "// innerHTML is never used"), ("a.js", "retrieval(x)"),
        ("a.html", "<script type=\"module\" src=\"notes.js\"></script>"), ("a.html", "<p>one = two</p>"),
    ]
    failures = [f"missed: {t}" for n, t in bad if not problems(n, t)]
    failures += [f"flagged: {t}" for n, t in good if problems(n, t)]
    for failure in failures:
        print(failure)
    return 1 if failures else 0


def main(args):
    if args == ["--self-test"]:
        return self_test()
    found = []
    for root in args:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.suffix in (".js", ".html") and "tests" not in path.parts:
                found += problems(str(path), path.read_text(encoding="utf-8"))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

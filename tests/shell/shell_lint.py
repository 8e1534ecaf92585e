#!/usr/bin/env python3
"""Lints every shell script of the tree and every bash run: block of the
GitHub Actions workflows.

Three checks, all of which must be clean:
- shellcheck (Debian's package), with the tree's .shellcheckrc;
- every inline `# shellcheck disable=` says why, after it on its line or in
  the comment line right above it;
- no reader that stops early at the end of a pipe (head, grep -q/-m/-l, an
  awk program that exits, a sed script that quits, read). Under pipefail the
  writer then dies of SIGPIPE now and then, and the pipeline fails at random;
  `! cmd | grep -q` even turns a leak into a pass. Read to the end, or read a
  file or a here-string instead of a pipe.

    shell_lint.py SOURCE_DIR
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SKIPPED_DIRS = {".git", "node_modules"}
SHEBANG = re.compile(rb"^#!\s*(/usr/bin/env\s+)?(/bin/|/usr/bin/)?(ba)?sh\b")


def shell_files(source: Path) -> list[Path]:
    """The tree's shell scripts: by their #! line, or named *.sh (the sourced
    helpers). Build folders are left out."""
    found = []
    for folder, dirs, files in os.walk(source):
        here = Path(folder)
        dirs[:] = sorted(
            d
            for d in dirs
            if d not in SKIPPED_DIRS and not (here == source and d.startswith("build"))
        )
        for name in sorted(files):
            path = here / name
            if name.endswith(".sh"):
                found.append(path)
                continue
            try:
                with open(path, "rb") as f:
                    first = f.readline(200)
            except OSError:
                continue
            if SHEBANG.match(first):
                found.append(path)
    return found


def workflow_scripts(source: Path) -> list[tuple[str, str]]:
    """(name, script) for each bash or sh run: block of the workflows, its
    ${{ }} expressions replaced by a plain word, as the runner would replace
    them with a value."""
    import yaml  # python3-yaml, which scripts/setup installs

    scripts = []
    for workflow in sorted((source / ".github" / "workflows").glob("*.y*ml")):
        document = yaml.safe_load(workflow.read_text()) or {}
        default = ((document.get("defaults") or {}).get("run") or {}).get("shell")
        for job_id, job in (document.get("jobs") or {}).items():
            job_default = ((job.get("defaults") or {}).get("run") or {}).get("shell", default)
            runner = str(job.get("runs-on", ""))
            for index, step in enumerate(job.get("steps") or [], 1):
                if "run" not in step:
                    continue
                shell = step.get("shell", job_default)
                if shell is None:
                    shell = "pwsh" if "windows" in runner else "bash"
                if shell.split()[0] not in ("bash", "sh"):
                    continue
                text = re.sub(r"\$\{\{.*?\}\}", "GITHUB_EXPRESSION", step["run"])
                name = f"{workflow.relative_to(source)}:{job_id}:step-{index}"
                scripts.append((name, text))
    return scripts


# ---- early-exit readers ----------------------------------------------------
# A small reader of shell text: it finds the pipes of the code (not those in
# quotes, comments, here-documents or ${...}) and the command that reads
# from each.


def pipe_readers(text: str) -> list[tuple[int, str]]:
    """(line, command text) of the command after each pipe of the code."""
    readers = []
    i, n = 0, len(text)
    stack = ["code"]  # "code", "dq" (in double quotes), "sub" (in $( ))
    depth = [0]  # parentheses open in each code level
    heredocs: list[tuple[str, bool]] = []
    at_word_start = True
    while i < n:
        c = text[i]
        context = stack[-1]
        if context == "dq":
            if c == "\\":
                i += 2
                continue
            if c == '"':
                stack.pop()
                depth.pop()
            elif text.startswith("$(", i) and not text.startswith("$((", i):
                stack.append("sub")
                depth.append(0)
                i += 2
                continue
            elif text.startswith("${", i):
                i = skip_braces(text, i + 2)
                continue
            i += 1
            continue
        # Code, at the top or in a command substitution.
        if c == "\\":
            i += 2
            at_word_start = False
            continue
        if c == "'":
            end = text.find("'", i + 1)
            i = n if end < 0 else end + 1
            at_word_start = False
            continue
        if c == '"':
            stack.append("dq")
            depth.append(0)
            i += 1
            at_word_start = False
            continue
        if c == "#" and at_word_start:
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if text.startswith("${", i):
            i = skip_braces(text, i + 2)
            at_word_start = False
            continue
        if text.startswith("$((", i):
            i = skip_arithmetic(text, i + 3)
            continue
        if text.startswith("$(", i):
            stack.append("sub")
            depth.append(0)
            i += 2
            at_word_start = True
            continue
        if c == "(":
            depth[-1] += 1
        elif c == ")":
            if context == "sub" and depth[-1] == 0:
                stack.pop()
                depth.pop()
                i += 1
                at_word_start = False
                continue
            depth[-1] = max(0, depth[-1] - 1)
        if text.startswith("<<", i) and not text.startswith("<<<", i):
            match = re.match(r"<<-?\s*(['\"]?)([A-Za-z_][A-Za-z0-9_]*)\1", text[i:])
            if match:
                heredocs.append((match.group(2), text[i + 2] == "-"))
                i += match.end()
                continue
        if c == "\n" and heredocs:
            i = skip_heredocs(text, i + 1, heredocs)
            heredocs = []
            at_word_start = True
            continue
        if c == "|":
            if text.startswith("||", i):
                i += 2
                at_word_start = True
                continue
            start = i + 2 if text.startswith("|&", i) else i + 1
            readers.append((text.count("\n", 0, i) + 1, command_after(text, start)))
            i = start
            at_word_start = True
            continue
        at_word_start = c in " \t\n;&()!{}"
        i += 1
    return readers


def skip_braces(text: str, i: int) -> int:
    level = 1
    while i < len(text) and level:
        if text[i] == "\\":
            i += 1
        elif text[i] == "{":
            level += 1
        elif text[i] == "}":
            level -= 1
        i += 1
    return i


def skip_arithmetic(text: str, i: int) -> int:
    level = 2
    while i < len(text) and level:
        if text[i] == "(":
            level += 1
        elif text[i] == ")":
            level -= 1
        i += 1
    return i


def skip_heredocs(text: str, i: int, heredocs: list[tuple[str, bool]]) -> int:
    for delimiter, strip_tabs in heredocs:
        while i < len(text):
            end = text.find("\n", i)
            end = len(text) if end < 0 else end
            line = text[i:end]
            i = end + 1
            if (line.lstrip("\t") if strip_tabs else line) == delimiter:
                break
    return i


def command_after(text: str, i: int) -> str:
    """The text of the simple command that starts at `i` (after a pipe): up
    to the next operator outside quotes, over line continuations and the
    line breaks inside quoted words (an awk program over several lines)."""
    out = []
    n = len(text)
    while i < n and text[i] in " \t\n\\":
        i += 2 if text[i] == "\\" else 1
    while i < n:
        c = text[i]
        if c == "\\" and i + 1 < n:
            out.append(text[i : i + 2])
            i += 2
            continue
        if c in "'\"":
            end = i + 1
            while end < n and text[end] != c:
                end += 2 if (c == '"' and text[end] == "\\") else 1
            out.append(text[i : end + 1])
            i = end + 1
            continue
        if c in "|;&\n)":
            break
        out.append(c)
        i += 1
    return "".join(out).strip()


def early_exit_reason(command: str) -> str | None:
    """Why the command stops reading its input before the end, or None."""
    words = command.split()
    while words and (re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]) or words[0] in ("!", "command", "exec")):
        words = words[1:]
    if not words:
        return None
    name, arguments = os.path.basename(words[0]), words[1:]
    rest = command[command.find(words[0]) + len(words[0]) :]
    if name == "head":
        return "head stops reading after its lines or bytes"
    if name in ("grep", "egrep", "fgrep"):
        for word in arguments:
            if word == "--":
                break
            if word in ("--quiet", "--silent", "--files-with-matches", "--files-without-match") or word.startswith(
                "--max-count"
            ):
                return f"grep {word} stops at the first match"
            if re.match(r"^-[A-Za-z]*[qmlL]", word):
                return f"grep {word} stops at the first match"
    if name in ("awk", "gawk", "mawk", "nawk") and re.search(r"\bexit\b", rest):
        return "the awk program exits before the end of its input"
    if name == "sed" and re.search(r"(?:^|[\s';{])(?:\d+|\$)?\s*[qQ]\s*\d*\s*(?:[;}']|$)", rest):
        return "the sed script quits before the end of its input"
    if name == "read":
        return "read takes one line and leaves the rest"
    return None


def early_exit_findings(name: str, text: str) -> list[str]:
    findings = []
    for line, command in pipe_readers(text):
        reason = early_exit_reason(command)
        if reason:
            findings.append(f"{name}:{line}: a reader that stops early, `| {command[:60]}`: {reason}")
    return findings


DISABLE = re.compile(r"#\s*shellcheck\s+disable=[A-Z0-9,]+(.*)$")


def unexplained_disables(name: str, text: str) -> list[str]:
    findings = []
    lines = text.split("\n")
    for number, line in enumerate(lines, 1):
        match = DISABLE.search(line)
        if not match:
            continue
        beside = re.match(r"^\s*#\s*\S", match.group(1))
        above = number > 1 and re.match(r"^\s*#(?!!|\s*shellcheck\b)\s*\S", lines[number - 2])
        if not beside and not above:
            findings.append(f"{name}:{number}: a shellcheck disable without its reason beside it")
    return findings


# ---- the run ------------------------------------------------------------------


def main() -> int:
    source = Path(sys.argv[1]).resolve()
    shellcheck = shutil.which("shellcheck")
    if not shellcheck:
        print("shellcheck is not installed (scripts/setup installs it)")
        return 1
    files = shell_files(source)
    blocks = workflow_scripts(source)
    failed = False

    with tempfile.TemporaryDirectory(prefix="astrovane-shell-lint.") as scratch:
        # The run: blocks as bash runs them, with the tree's settings.
        shutil.copy(source / ".shellcheckrc", Path(scratch) / ".shellcheckrc")
        names = {}
        for index, (name, text) in enumerate(blocks):
            path = Path(scratch) / f"run-{index:03}.sh"
            path.write_text(text)
            names[str(path)] = name
        runs = [[str(p.relative_to(source)) for p in files]]
        if names:
            runs.append(["-s", "bash", *names])
        for arguments in runs:
            result = subprocess.run(
                [shellcheck, "-x", "-f", "gcc", *arguments], cwd=source, capture_output=True, text=True
            )
            if result.returncode != 0:
                failed = True
                report = result.stdout + result.stderr
                for scratch_path, name in names.items():
                    report = report.replace(scratch_path, name)
                print(report.rstrip())

    findings = []
    texts = [(str(p.relative_to(source)), p.read_text(errors="replace")) for p in files] + blocks
    for name, text in texts:
        findings += unexplained_disables(name, text) + early_exit_findings(name, text)
    if findings:
        failed = True
        print("\n".join(findings))

    print(
        f"{len(files)} shell scripts and {len(blocks)} workflow run: blocks: "
        + ("not clean" if failed else "shellcheck clean, every disable explained, no reader that stops early")
    )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

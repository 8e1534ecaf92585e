#!/usr/bin/env python3
"""Runs every command example of one document against astrovane-local, in the
order the document gives them, as a reader would type them one after the
other in one shell.

    examples.py DOCUMENT BUILD_DIR
    examples.py --cmd WINE ASTROVANE_EXE DOCUMENT BUILD_DIR

DOCUMENT is a Markdown file (its sh and yaml code blocks) or a generated
manual page (the no-fill blocks of its EXAMPLES section, as man renders
them). A block is an example when it runs astrovane or astrovane-local;
build and install commands are not examples of the programs. A yaml block is
a GitHub Actions job: each step whose script runs astrovane is run with the
step's environment.

Each example must succeed, or fail exactly as the comment lines right after
it say: a failure document with "code":"KVD_CLI_..." means status 1 and that
code, a line "# error: ..." means a rejected command line (status 2).

What names the hosted service or a placeholder is replaced by this run's:
the endpoint, the workspace id, the token, regions other than local-N (by
local-1), and ids given to a command as a UUID or a <PLACEHOLDER> (by the id
of that kind that the examples before it printed last).

A service an example starts is started by that example, in the examples'
shell, as a reader who pastes the block would start it: the next command
runs as soon as it returns, without waiting for the service. Only its port
is changed: each fixed port the document names (and 8780, the default) is
given a free one, wherever the document names it; a service started on port
0 is found at the endpoint its line names, once that line is there. Services
get short provisioning and verification times unless the example sets them,
and are stopped at the end. Which options take a
value, the command words and what each command's arguments are come from
the client's own declaration, as its generated bash completion holds it. A
missing .sql file is made from a small dump. An example that cannot run here
is marked in the source, on the line before its block:

    <!-- example-skip: NAME -->

and reported as skipped by that name.

cmd blocks are examples for Windows: with --cmd, which the Windows tests
give, they run under wine's cmd with astrovane.exe, and nothing else of the
document runs (the Linux suite runs it); without it they are reported as
skipped, as run there.

Only Python's standard library is used.
"""

import base64
import json
import os
import re
import secrets
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
UUID = r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"
PLACEHOLDER = r"<[A-Za-z_]+>"
TOKEN_TEXT = re.compile(r"avm_[0-9a-f]{32}_[A-Za-z0-9_-]{43}")
# A command runs one of the programs when either name stands where a command word does.
PROGRAM_CALL = re.compile(
    r"(^|[;&|(!]|\$\(|then|do|else|env [^;&|\n]*)[ \t]*(build/)?astrovane(-local)?([ \t\n]|\)|$)", re.M
)
ROLES = ("database", "operation", "credential", "import")


def runs_program(text: str) -> bool:
    return PROGRAM_CALL.search(text) is not None


def new_token() -> str:
    secret = base64.urlsafe_b64encode(secrets.token_bytes(48)).decode().rstrip("=")
    return f"avm_{secrets.token_hex(16)}_{secret[:43]}"


def masked(text: str) -> str:
    """What the test prints shows no management token, throwaway ones included."""
    return TOKEN_TEXT.sub("avm_…", text)


# ---- the client's command line, from its own declaration ---------------------


class CommandLine:
    """The command words, the options that take a value and the arguments of
    each command, read from the bash completion the build generates from the
    client's declaration."""

    def __init__(self, build: Path):
        completion = build / "docs" / "completions" / "bash" / "astrovane"
        script = (
            'source "$1"; for table in commands valued positionals; do declare -n t=_astrovane_$table;'
            ' for k in "${!t[@]}"; do printf "%s\\t%s\\t%s\\n" "$table" "$k" "${t[$k]}"; done; done'
        )
        out = subprocess.run(
            ["bash", "-c", script, "bash", str(completion)], capture_output=True, text=True, check=True
        ).stdout
        self.commands: dict[str, list[str]] = {}
        self.valued: dict[str, set[str]] = {}
        self.positionals: dict[str, list[str]] = {}
        for line in out.splitlines():
            table, key, value = line.split("\t")
            words = value.split()
            if table == "commands":
                self.commands[key] = words
            elif table == "valued":
                self.valued[key] = set(words)
            else:
                self.positionals[key] = words
        if not self.commands or not self.valued:
            raise SystemExit(f"no command tables in {completion}")

    def role(self, path: list[str], index: int) -> str | None:
        """The kind of id the command's argument at `index` takes, if any."""
        names = self.positionals.get(" ".join(["astrovane", *path]), [])
        if index >= len(names):
            return None
        name = names[index].strip("<>")
        by_group = {"db": "database", "imports": "import", "tokens": "credential"}
        return {
            "DATABASE": "database",
            "OPERATION": "operation",
            "TOKEN": "credential",
            "ID": by_group.get(path[0] if path else "", None),
        }.get(name)


# ---- the shell the examples run in -------------------------------------------


class Shell:
    """One bash process that runs the examples one after the other, so that
    what one sets (a variable, an export, the folder) holds for the next."""

    def __init__(self, cwd: Path, env: dict, work: Path):
        self.work = work
        read_end, write_end = os.pipe()
        self.status = os.fdopen(read_end)
        self.process = subprocess.Popen(
            ["bash", "--noprofile", "--norc"],
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            cwd=cwd,
            env=env,
            pass_fds=(write_end,),
            text=True,
            start_new_session=False,
        )
        os.close(write_end)
        self.send(f"exec 9>&{write_end} {write_end}>&-")

    def send(self, line: str) -> None:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def run(self, text: str) -> int:
        """Runs `text` with its output in work/stdout and work/stderr and its
        input from /dev/null, and returns its status."""
        command = self.work / "command"
        command.write_text(text + "\n")
        self.send(
            f'eval "$(<{shlex.quote(str(command))})" >{shlex.quote(str(self.work / "stdout"))}'
            f' 2>{shlex.quote(str(self.work / "stderr"))} </dev/null; printf "%s\\n" "$?" >&9'
        )
        line = self.status.readline()
        if not line:
            raise SystemExit("the examples' shell ended (an example ran exit?)")
        return int(line)

    def environment(self) -> dict:
        """The shell's exported variables as they are now."""
        dump = self.work / "environment"
        self.send(f'env -0 >{shlex.quote(str(dump))}; printf "0\\n" >&9')
        self.status.readline()
        env = {}
        for entry in dump.read_bytes().split(b"\0"):
            if b"=" in entry:
                key, value = entry.split(b"=", 1)
                env[key.decode()] = value.decode(errors="surrogateescape")
        return env

    def words(self, text: str) -> list[str]:
        """The words of `text` as this shell reads them (its variables expanded)."""
        dump = self.work / "words"
        (self.work / "command").write_text(text)
        self.send(
            f'eval "words=($(<{shlex.quote(str(self.work / "command"))})'
            + "\n"
            + f')"; printf "%s\\0" "${{words[@]}}" >{shlex.quote(str(dump))}; printf "0\\n" >&9'
        )
        self.status.readline()
        return [w.decode(errors="surrogateescape") for w in dump.read_bytes().split(b"\0")[:-1]]

    def export(self, name: str, value: str) -> None:
        self.send(f"export {name}={shlex.quote(value)}")

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# ---- the test ------------------------------------------------------------------


class Examples:
    def __init__(self, document: Path, build: Path, cmd_wine: str, cmd_client: str):
        self.document = document
        self.build = build
        self.cmd_wine = cmd_wine
        self.cmd_client = cmd_client
        try:
            self.name = str(document.relative_to(SOURCE_DIR))
        except ValueError:
            self.name = document.name
        self.work = Path(tempfile.mkdtemp(prefix="astrovane-examples."))
        self.services: list[subprocess.Popen] = []
        # Services the examples started themselves, by process id.
        self.example_services: list[int] = []
        # The document's fixed ports, each with the free port that stands for it.
        self.ports: dict[str, str] = {}
        self.passed = self.failed = self.skipped = 0
        self.endpoint = self.workspace = self.token = ""
        self.command_line = CommandLine(build)
        self.run_id, self.run_attempt = 4242424242, 1

    # ---- set-up ----------------------------------------------------------

    def prepare(self) -> None:
        for folder in ("run/build", "bin", "ids", "blocks"):
            (self.work / folder).mkdir(parents=True)
        # The client is a small program on PATH, so that it works in pipelines,
        # command substitutions, under env and in a job's steps alike: it
        # allows plain HTTP (the service is local) and records the ids each
        # document holds.
        client = self.work / "bin" / "astrovane"
        client.write_text(f"#!{sys.executable}\n" + CLIENT_WRAPPER)
        client.chmod(0o755)
        (self.work / "bin" / "astrovane-local").symlink_to(self.build / "astrovane-local")
        (self.work / "run" / "build" / "astrovane").symlink_to(client)
        (self.work / "run" / "build" / "astrovane-local").symlink_to(self.build / "astrovane-local")
        # The demo's dump, for examples that name it.
        (self.work / "run" / "examples").symlink_to(SOURCE_DIR / "examples")
        env = dict(os.environ)
        env.update(
            EX_WORK=str(self.work),
            EX_CLIENT=str(self.build / "astrovane"),
            EX_IDS=str(self.work / "ids"),
            PATH=f"{self.work / 'bin'}:{env.get('PATH', '')}",
            ASTROVANE_MANAGEMENT_TOKEN=new_token(),
        )
        env.pop("ASTROVANE_WORKSPACE_ID", None)
        env.pop("ASTROVANE_MANAGEMENT_ORIGIN", None)
        self.shell = Shell(self.work / "run", env, self.work)
        if not self.start_service([], env):
            print("astrovane-local did not start")
            print((self.work / "stderr").read_text(errors="replace"), end="")
            raise SystemExit(1)
        self.shell.export("ASTROVANE_WORKSPACE_ID", self.workspace)

    def close(self) -> None:
        self.shell.close()
        for service in self.services:
            stop(service)
        for pid in self.example_services:
            stop_pid(pid)
        shutil.rmtree(self.work, ignore_errors=True)

    # ---- the service ---------------------------------------------------------

    def start_service(self, arguments: list[str], env: dict) -> bool:
        """Starts astrovane-local with `arguments` in the background, on a free
        port and with short provisioning and verification unless the
        arguments set them, and makes it the service the examples talk to.
        False (its standard error in work/stderr) when it does not come up."""
        kept, skip = [], False
        for argument in arguments:
            if skip:
                skip = False
            elif argument == "--port":
                skip = True
            elif not argument.startswith("--port="):
                kept.append(argument)
        if not any(a.startswith("--provision-seconds") for a in kept):
            kept += ["--provision-seconds", "1"]
        if not any(a.startswith("--phase-seconds") for a in kept):
            kept += ["--phase-seconds", "0"]
        out = Path(tempfile.mkstemp(prefix="service.", dir=self.work)[1])
        errors = Path(f"{out}.err")
        with open(out, "wb") as stdout, open(errors, "wb") as stderr:
            service = subprocess.Popen(
                [str(self.build / "astrovane-local"), "--port", "0", *kept],
                stdout=stdout,
                stderr=stderr,
                stdin=subprocess.DEVNULL,
                env=env,
                cwd=env.get("PWD", self.work / "run"),
            )
        self.services.append(service)
        line = ""
        for _ in range(200):
            line = next((l for l in out.read_text().splitlines() if l.startswith("astrovane-local listening ")), "")
            if line or service.poll() is not None:
                break
            time.sleep(0.05)
        if not line:
            shutil.copy(errors, self.work / "stderr")
            return False
        old = self.endpoint
        self.endpoint = re.search(r" endpoint=(\S+)", line).group(1)
        self.workspace = re.search(r" workspace=(\S+)", line).group(1)
        self.token = env.get("ASTROVANE_MANAGEMENT_TOKEN", "")
        # A client already pointed at the previous service follows to this one.
        origin = self.shell.environment().get("ASTROVANE_MANAGEMENT_ORIGIN", "")
        if not origin or origin == old:
            self.shell.export("ASTROVANE_MANAGEMENT_ORIGIN", self.endpoint)
        return True

    # ---- reading the document ------------------------------------------------

    def blocks(self) -> list[tuple[str, int, str, str]]:
        """(language, first line, skip mark or "", text) of each code block."""
        if self.document.suffix == ".md":
            return markdown_blocks(self.document.read_text())
        return manual_page_blocks(self.document, self.work)

    # ---- substitution ----------------------------------------------------------

    def substitute(self, text: str) -> str:
        """The example's text with the hosted service and placeholders replaced."""
        ids = {}
        for role in ROLES:
            path = self.work / "ids" / role
            ids[role] = path.read_text() if path.exists() else ""
        text = re.sub(
            r"https://dashboard\.astrovane\.dev|http://(?:127\.0\.0\.1|localhost|\[::1\]):(\d+)",
            lambda m: f"http://127.0.0.1:{self.ports[m.group(1)]}" if m.group(1) in self.ports else self.endpoint,
            text,
        )
        text = re.sub(r"(--region[ =])(?!local-\d\b)[a-z0-9-]+", lambda m: m.group(1) + "local-1", text)
        text = re.sub(
            rf"(--workspace[ =]|ASTROVANE_WORKSPACE_ID[=:] ?)(?:{UUID}|{PLACEHOLDER})",
            lambda m: m.group(1) + self.workspace,
            text,
        )
        text = re.sub(
            r'(ASTROVANE_MANAGEMENT_TOKEN=)(?:"[^"$]*"|[^\s"$;]+)', lambda m: m.group(1) + self.token, text
        )
        text = re.sub(r"avm_(?:…|\.\.\.)", lambda m: self.token, text)
        return self.substitute_ids(text, ids)

    def substitute_ids(self, text: str, ids: dict) -> str:
        """Ids by what the command takes there: its path and the argument index."""
        edits = []
        inside, argument, skip, path = False, 0, False, []
        for match in re.finditer(r"(\\\n|[^\s\\]+(?:\\.[^\s\\]*)*)", text):
            word, at = match.group(1), match.start(1)
            if word == "\\\n":
                continue
            if re.search(r"(?:^|\$\(|[=|;&(!])(?:\./)?(?:build/)?astrovane$", word):
                inside, argument, skip, path = True, 0, False, []
                continue
            if not inside:
                continue
            if re.match(r"^(?:\||;|&&|\|\||>|<<<|2>)", word) or re.match(r"^<(?![A-Za-z_]+>)", word):
                inside = False
                continue
            last = word.endswith(")")
            if last:
                word = word[:-1]
            here = " ".join(["astrovane", *path])
            if skip:
                skip = False
            elif word.startswith("-"):
                skip = word in self.command_line.valued.get(here, set())
            elif word in self.command_line.commands.get(here, []):
                path.append(word)
            else:
                role = self.command_line.role(path, argument)
                argument += 1
                value = ids.get(role, "") if role else ""
                if value and re.match(rf"^[\"']?(?:{UUID}|{PLACEHOLDER})[\"']?$", word):
                    edits.append((at, len(word), value))
            if last:
                inside = False
        for at, length, value in reversed(edits):
            text = text[:at] + value + text[at + length :]
        return text

    # ---- outcomes ----------------------------------------------------------------

    def report_failure(self, where: str, text: str, status, expected) -> None:
        self.failed += 1
        print(f"FAIL {where}: exit status {status}, expected {expected}")
        for line in masked(text).splitlines():
            print(f"    | {line}")
        for stream in ("stdout", "stderr"):
            path = self.work / stream
            if path.exists() and path.stat().st_size:
                print(f"    standard {'output' if stream == 'stdout' else 'error'}:")
                for line in masked(path.read_text(errors="replace")).splitlines()[-15:]:
                    print(f"      {line}")

    def judge(self, where: str, text: str, status: int, expected: str, shown: str) -> None:
        """Counts the outcome of one command against what its comment lines expect."""
        met = False
        if expected == "ok":
            met = status == 0
        elif expected == "status:2":
            met = status == 2
        elif expected.startswith("code:"):
            code = expected[len("code:") :]
            said = "".join((self.work / s).read_text(errors="replace") for s in ("stdout", "stderr"))
            met = status == 1 and re.search(rf'"code": ?"{code}"', said) is not None
        if met:
            self.passed += 1
            print(f"ok   {where}: {shown}")
        else:
            self.report_failure(where, text, status, expected)

    # ---- shell blocks --------------------------------------------------------------

    def make_dumps(self, text: str) -> None:
        """A small dump for every .sql file an example names that does not exist yet."""
        for name in sorted(set(re.findall(r"[^\s\"'=<>|;()]+\.sql\b", text))):
            make_dump(self.work / "run" / name)

    def run_command(self, where: str, text: str, expected: str) -> None:
        """Runs one command of a shell block in the examples' shell and checks its outcome."""
        text = self.substitute(text)
        self.make_dumps(text)
        shown = masked(text.split("\n", 1)[0])
        words = text.split()
        first = words[0] if words else ""
        if first in ("astrovane-local", "build/astrovane-local") and not re.search(
            r"\s(-h|--help|--version)(\s|$)", f" {text} "
        ):
            text = self.service_command(first, text)
            status = self.shell.run(text)
            # The next command of a pasted session runs now: the service must
            # listen already.
            if not self.note_service(text) and status == 0:
                (self.work / "stderr").write_text("not listening when the command returned\n")
                status = "returned before the service listened"
        else:
            status = self.shell.run(text)
        self.judge(where, text, status, expected, shown)

    def service_command(self, program: str, text: str) -> str:
        """The example's command that starts a service, as it stands, on the
        free port that stands for its own and with short phases unless it
        sets them."""
        added = []
        if not re.search(r"\s--port[ =]", text):
            added += ["--port", self.ports[DEFAULT_PORT]]
        if "--provision-seconds" not in text:
            added += ["--provision-seconds", "1"]
        if "--phase-seconds" not in text:
            added += ["--phase-seconds", "0"]
        text = re.sub(r"(--port[ =])(\d+)", lambda m: m.group(1) + self.ports.get(m.group(2), m.group(2)), text)
        return program + " " + " ".join(added) + text[len(program) :]

    def note_service(self, text: str) -> bool:
        """Follows the service an example has just started: its process, to
        stop it at the end, and the endpoint and workspace its line names,
        when the line is there already (a detached start returns with it).
        Whether it listens now."""
        background = re.search(r"&\s*(#.*)?$", text) is not None
        if background:
            self.shell.run('printf "%s" "$!"')
            pid = read(self.work / "stdout").strip()
        else:
            words = self.shell.words(text)
            pid_file = next((words[i + 1] for i, w in enumerate(words[:-1]) if w == "--pid-file"), "")
            pid = read(self.work / "run" / pid_file).strip() if pid_file else ""
        if pid.isdigit():
            self.example_services.append(int(pid))
        env = self.shell.environment()
        # It takes the token, and any workspace id, from the shell's variables.
        old = self.endpoint
        self.token = env.get("ASTROVANE_MANAGEMENT_TOKEN", "")
        line = next((l for l in read(self.work / "stdout").splitlines() if l.startswith("astrovane-local listening ")), "")
        port = re.search(r"--port[ =](\d+)", text).group(1)
        if line:
            self.endpoint = re.search(r" endpoint=(\S+)", line).group(1)
            self.workspace = re.search(r" workspace=(\S+)", line).group(1)
        elif port != "0":
            self.endpoint = f"http://127.0.0.1:{port}"
            self.workspace = env.get("ASTROVANE_WORKSPACE_ID", self.workspace)
        else:
            return False
        # A client already pointed at the previous service follows to this one.
        origin = env.get("ASTROVANE_MANAGEMENT_ORIGIN", "")
        if not origin or origin == old:
            self.shell.export("ASTROVANE_MANAGEMENT_ORIGIN", self.endpoint)
        return listens(self.endpoint)

    def run_shell_block(self, first_line: int, body: str) -> None:
        """Splits a shell block into commands (a command ends where bash could
        run it) and runs each."""
        number, start, text, pending, expected = first_line, 0, "", "", "ok"

        def flush():
            nonlocal pending, expected
            if pending:
                self.run_command(f"{self.name}:{start}", pending, expected)
            pending, expected = "", "ok"

        for line in body.split("\n"):
            if not text:
                if re.match(r"^\s*(#|$)", line):
                    wanted = expectation_of(line)
                    if wanted:
                        expected = wanted
                    number += 1
                    continue
                flush()
                start, text = number, line
            else:
                text += "\n" + line
            number += 1
            # Complete unless the shell would read on: a trailing backslash, an
            # open quote, compound command or here-document. A placeholder such
            # as <ID> is a syntax error of a complete command until it is replaced.
            if not text.endswith("\\") and not reads_on(text):
                pending, text = text, ""
        if text:
            pending = text
        flush()

    # ---- cmd blocks, under wine --------------------------------------------------
    # A cmd block runs as a reader types it into one cmd window. Each command
    # that runs astrovane runs in a batch file of its own after every other
    # command of the block before it (set, echo into a file and the like), so
    # that it sees what they set, and its status and output are its own.
    # astrovane is found through PATH (wine's WINEPATH names astrovane.exe's
    # folder) and gets --allow-local-http, as the client of the sh examples
    # adds it.

    def make_cmd_files(self, text: str) -> None:
        """Files a cmd example reads that do not exist: a .sql file it names (a
        small dump, as for sh examples), and a file given on standard input
        with <, taken for a token file as Windows PowerShell 5.1 writes one
        ($token | Out-File): UTF-16LE after its byte-order mark, ending in CR LF."""
        run = self.work / "run"
        for name in re.findall(r'"[^"]*\.sql"|[^\s"<>|]+\.sql\b', text):
            make_dump(run / name.strip('"').replace("\\", "/"))
        for name in re.findall(r"<\s*([^\s\"<>|&]+)", text):
            path = run / name.replace("\\", "/")
            if not path.exists():
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(b"\xff\xfe" + f"{self.token}\r\n".encode("utf-16-le"))

    def run_cmd_block(self, first_line: int, body: str) -> None:
        """Splits a cmd block into commands (a line, with the next one when it
        ends in ^) and runs each; rem and :: lines after a command say what it
        should do."""
        prelude = ""
        number, start, text, pending, expected = first_line, 0, "", "", "ok"

        def flush():
            nonlocal prelude, pending, expected
            if not pending:
                return
            command = self.substitute(pending)
            command = re.sub(
                r"(^|[|&(]\s*)astrovane(?=\s|$)(?!\s+--allow-local-http)",
                r"\1astrovane --allow-local-http",
                command,
                flags=re.M,
            )
            if not runs_program(command):
                prelude += command + "\n"
            else:
                self.run_cmd_command(f"{self.name}:{start}", command, expected, prelude)
            pending, expected = "", "ok"

        for line in body.split("\n"):
            if not text and re.match(r"^\s*(rem(\s|$)|::|$)", line.lower()):
                wanted = expectation_of(line)
                if wanted:
                    expected = wanted
                number += 1
                continue
            if not text:
                flush()
                start, text = number, line
            else:
                text += "\n" + line
            number += 1
            if not text.endswith("^"):
                pending, text = text, ""
        if text:
            pending = text
        flush()

    def run_cmd_command(self, where: str, text: str, expected: str, prelude: str) -> None:
        shown = masked(text.split("\n", 1)[0])
        self.make_cmd_files(text)
        run = self.work / "run"
        batch = "@echo off\n" + prelude + text + "\nexit /b %errorlevel%\n"
        (run / "example.cmd").write_bytes(batch.replace("\n", "\r\n").encode())
        folder = str(Path(self.cmd_client).parent)
        env = self.shell.environment()
        env["WINEPATH"] = "Z:" + folder.replace("/", "\\")
        with open(self.work / "stdout", "wb") as out, open(self.work / "stderr", "wb") as err:
            status = subprocess.run(
                [self.cmd_wine, "cmd", "/c", "example.cmd"], cwd=run, env=env, stdout=out, stderr=err,
                stdin=subprocess.DEVNULL,
            ).returncode
        self.judge(where, text, status, expected, shown)

    # ---- GitHub Actions jobs --------------------------------------------------------
    # Each step whose script runs astrovane is run with the job's and the
    # step's environment, as the runner would, without the token in the
    # environment unless the step puts it there. A job must also survive being
    # run again, as its readers are told it does: once more after it
    # succeeded, and, when it imports, once more after it was cancelled
    # (SIGTERM to its whole step) in the middle of an upload; each must end
    # with status 0.

    def run_job_block(self, first_line: int, body: str) -> None:
        job_env, steps = parse_job(body, first_line)
        failed_before = self.failed
        self.run_id, self.run_attempt = 4242424242, 1
        if not self.run_job(job_env, steps, ""):
            return
        if self.failed != failed_before:
            return
        self.run_attempt = 2
        self.run_job(job_env, steps, ", run again")
        if not any(re.search(r"db import|imports resume", step["run"]) for step in steps):
            return

        # The same job under another run, against a service that answers
        # slowly and takes small chunks, so that its upload can be cancelled
        # half-way.
        ids_before = self.work / "ids.before"
        shutil.rmtree(ids_before, ignore_errors=True)
        shutil.copytree(self.work / "ids", ids_before)
        environment = self.shell.environment()
        origin_before = environment.get("ASTROVANE_MANAGEMENT_ORIGIN", "")
        endpoint_before, workspace_before, token_before = self.endpoint, self.workspace, self.token
        if not self.start_service(["--chunk-max-bytes", "65536", "--latency-ms", "200"], environment):
            self.report_failure(
                f"{self.name}:{first_line}", "astrovane-local --chunk-max-bytes 65536 --latency-ms 200", 1, 0
            )
            return
        slow = self.services[-1]
        self.shell.export("ASTROVANE_MANAGEMENT_ORIGIN", self.endpoint)
        self.run_id, self.run_attempt = 4242424243, 1
        if self.run_job(job_env, steps, ", cancelled during the upload", "cancel"):
            self.report_failure(f"{self.name}:{first_line}", "the job", 0, "a cancel during its upload")
        else:
            # Run again, as a reader would, once the cancelled run has ended at
            # the service too: a chunk it sent before the cancel may still be
            # taken then, and a run that resumes before that meets an offset the
            # service no longer expects (KVD_CLI_CONFLICT, "let that run end").
            if not connections_closed(int(self.endpoint.rsplit(":", 1)[1]), 30):
                print(f"note {self.name}:{first_line}: the cancelled run's connections were still open after 30 s")
            self.run_attempt = 2
            self.run_job(job_env, steps, ", run again after a cancel during the upload", "resumed")
        stop(slow)
        self.services.pop()
        self.endpoint, self.workspace, self.token = endpoint_before, workspace_before, token_before
        self.shell.export("ASTROVANE_MANAGEMENT_ORIGIN", origin_before)
        shutil.rmtree(self.work / "ids")
        ids_before.rename(self.work / "ids")
        self.run_id, self.run_attempt = 4242424242, 1

    def expression_value(self, value: str) -> str | None:
        """The value of a job's environment entry, its ${{ }} expressions
        replaced; None when one is unknown."""
        for expression, replacement in (
            ("${{ secrets.ASTROVANE_MANAGEMENT_TOKEN }}", self.token),
            ("${{ vars.ASTROVANE_WORKSPACE_ID }}", self.workspace),
            ("${{ vars.ASTROVANE_MANAGEMENT_ORIGIN }}", self.endpoint),
            ("${{ github.run_id }}", str(self.run_id)),
            ("${{ github.run_attempt }}", str(self.run_attempt)),
        ):
            value = value.replace(expression, replacement)
        return None if "${{" in value else value

    def run_job(self, job_env: list, steps: list, label: str, how: str = "") -> bool:
        """Runs the program steps of the job, in order, as run self.run_id,
        attempt self.run_attempt; `label` tells the run apart in the report.
        With `how` "cancel", a step that begins an upload is ended with SIGTERM
        to its whole process group as soon as a chunk is acknowledged, and the
        job stops there (False; True when nothing was cancelled). With
        "resumed", the uploading step must resume its upload from a committed
        offset past 0."""
        for step in steps:
            script = step["run"]
            if not runs_program(script):
                continue
            where = f"{self.name}:{step['line']} (step{label})"
            assignments, unknown = {}, ""
            for key, value in job_env + step["env"]:
                replaced = self.expression_value(value)
                if replaced is None:
                    unknown = value
                assignments[key] = replaced if replaced is not None else value
            script = self.substitute(script)
            if "${{" in script or unknown:
                self.report_failure(
                    where, script, "-", f"no unknown ${{{{ }}}} expression ({unknown or 'in the script'})"
                )
                continue
            self.make_dumps(script)
            env = self.shell.environment()
            env.pop("ASTROVANE_MANAGEMENT_TOKEN", None)
            env.update(
                GITHUB_RUN_ID=str(self.run_id),
                GITHUB_RUN_ATTEMPT=str(self.run_attempt),
                GITHUB_OUTPUT=str(self.work / "github_output"),
                **assignments,
            )
            stderr_path = self.work / "stderr"
            with open(self.work / "stdout", "wb") as out, open(stderr_path, "wb") as err:
                # A step to cancel runs in a process group (and session) of its
                # own, which the cancel ends as a whole.
                process = subprocess.Popen(
                    ["bash", "--noprofile", "--norc", "-eo", "pipefail", "-c", script],
                    cwd=self.work / "run",
                    env=env,
                    stdout=out,
                    stderr=err,
                    stdin=subprocess.DEVNULL,
                    start_new_session=(how == "cancel"),
                )
            cancelled = False
            if how == "cancel":
                while process.poll() is None:
                    if re.search(r"^Import [0-9a-f-]+: [1-9][0-9]*/[0-9]+ bytes uploaded", read(stderr_path), re.M):
                        try:
                            os.killpg(process.pid, signal.SIGTERM)
                            cancelled = True
                        except ProcessLookupError:
                            pass
                        break
                    time.sleep(0.02)
            status = process.wait()
            said = read(stderr_path)
            if cancelled:
                self.passed += 1
                uploaded = next((l for l in said.splitlines() if "bytes uploaded" in l), "")
                print(f'ok   {where}: SIGTERM after "{uploaded}"')
                return False
            if (
                status == 0
                and how == "resumed"
                and re.search(r"db import|imports resume", script)
                and not re.search(r"resuming at [1-9][0-9]*/", said)
            ):
                self.report_failure(where, script, 0, "0, resuming from the offset committed before the cancel")
            elif status == 0:
                self.passed += 1
                call = next((l.strip() for l in script.splitlines() if runs_program(l)), "")
                print(f"ok   {where}: {call}")
            else:
                self.report_failure(where, script, status, "0")
        return True

    # ---- the run -------------------------------------------------------------------

    def run(self) -> int:
        self.prepare()
        blocks = self.blocks()
        for port in {DEFAULT_PORT, *(p for *_, body in blocks for p in re.findall(r"--port[ =](\d+)", body))}:
            if port != "0":
                self.ports[port] = str(free_port())
        for lang, line, mark, body in blocks:
            if lang in ("sh", "bash", "shell", "console", "yaml", "yml"):
                if not runs_program(body) or self.cmd_wine:
                    continue
            elif lang in ("powershell", "ps1", "pwsh"):
                if self.cmd_wine:
                    continue
            elif lang in ("cmd", "bat", "batch"):
                if not runs_program(body):
                    continue
            else:
                continue
            if mark:
                self.skipped += 1
                print(f"skip {self.name}:{line}: {mark}")
                continue
            if lang in ("yaml", "yml"):
                self.run_job_block(line, body)
            elif lang in ("powershell", "ps1", "pwsh"):
                self.report_failure(f"{self.name}:{line}", body, "-", "a mark: a PowerShell block cannot run here")
            elif lang in ("cmd", "bat", "batch"):
                if self.cmd_wine:
                    self.run_cmd_block(line, body)
                else:
                    self.skipped += 1
                    print(f"skip {self.name}:{line}: cmd (run under wine by scripts/test-windows)")
            else:
                self.run_shell_block(line, body)
        print(
            f"{self.name}: {self.passed} examples passed, {self.failed} failed; "
            f"marked blocks skipped: {self.skipped}"
        )
        if self.passed + self.failed == 0:
            print(f"no example found in {self.document}")
            return 1
        return 1 if self.failed else 0


# What the client program on PATH runs: the real client, with
# --allow-local-http unless given, its output passed on, and the ids of its
# document recorded by kind in $EX_IDS.
CLIENT_WRAPPER = r'''
import json, os, signal, subprocess, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
args = sys.argv[1:]
if "--allow-local-http" not in args:
    args = ["--allow-local-http", *args]
done = subprocess.run([os.environ["EX_CLIENT"], *args], stdout=subprocess.PIPE)
sys.stdout.buffer.write(done.stdout)
sys.stdout.flush()
try:
    document = json.loads(done.stdout)
except ValueError:
    document = None
if isinstance(document, dict):
    r = document.get("result") if isinstance(document.get("result"), dict) else {}
    e = document.get("error") if isinstance(document.get("error"), dict) else {}
    found = []
    if isinstance(r.get("database"), dict):
        found.append(("database", r["database"].get("id")))
    if isinstance(r.get("operation"), dict):
        found.append(("operation", r["operation"].get("id")))
    if r.get("operation_id"):
        found += [("database", r.get("id")), ("operation", r["operation_id"])]
    if r.get("database_status"):
        found += [("import", r.get("id")), ("database", r.get("database_id"))]
    if r.get("permission"):
        found.append(("credential", r.get("id")))
    for role, key in (("operation", "operation_id"), ("import", "import_id"), ("credential", "credential_id")):
        if e.get(key):
            found.append((role, e[key]))
    for role, value in found:
        if isinstance(value, str):
            with open(os.path.join(os.environ["EX_IDS"], role), "w") as f:
                f.write(value)
code = done.returncode
sys.exit(128 - code if code < 0 else code)
'''


# The port astrovane-local listens on unless --port says otherwise.
DEFAULT_PORT = "8780"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listens(endpoint: str) -> bool:
    """Whether a connection to `endpoint` (http://127.0.0.1:PORT) is taken now."""
    port = int(endpoint.rsplit(":", 1)[1])
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            return True
    except OSError:
        return False


def gone(pid: int) -> bool:
    """Whether `pid` has ended: gone, or a zombie nobody has reaped yet."""
    try:
        os.kill(pid, 0)
    except OSError:
        return True
    stat = read(Path(f"/proc/{pid}/stat"))
    return stat[stat.rfind(")") :].startswith(") Z")


def stop_pid(pid: int) -> None:
    """Stops a service an example started; it is not this process's child."""
    try:
        os.kill(pid, signal.SIGTERM)
    except OSError:
        return
    for _ in range(300):
        if gone(pid):
            return
        time.sleep(0.1)
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


def stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def connections_closed(port: int, seconds: float) -> bool:
    """Waits up to `seconds` until no connection to loopback `port` is left
    open, at either end; false when one still is."""
    deadline = time.monotonic() + seconds
    while True:
        open_ = False
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            for line in read(Path(table)).splitlines()[1:]:
                fields = line.split()
                local, remote, state = fields[1], fields[2], fields[3]
                ends = (int(local.rsplit(":", 1)[1], 16), int(remote.rsplit(":", 1)[1], 16))
                # 0A: listening; 06: TIME_WAIT, which holds no process.
                if port in ends and state not in ("0A", "06"):
                    open_ = True
        if not open_:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


def read(path: Path) -> str:
    try:
        return path.read_text(errors="replace")
    except FileNotFoundError:
        return ""


def make_dump(path: Path) -> None:
    """A small dump, larger than two chunks of 64 KiB so that an upload can be
    interrupted."""
    if path.exists():
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    rows = "".join(
        f"INSERT INTO items (label) VALUES ('item {i} of the example dump, padded to some length');\n"
        for i in range(1, 3001)
    )
    path.write_text("CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT);\nBEGIN;\n" + rows + "COMMIT;\n")


def expectation_of(line: str) -> str:
    """The expectation a comment line after a command sets (# in sh, rem or :: in cmd)."""
    match = re.search(r'"code": ?"(KVD_CLI_[A-Z_]+)"', line)
    if match:
        return "code:" + match.group(1)
    if re.match(r"^\s*(#|rem|::)\s*error:", line.lower()):
        return "status:2"
    return ""


def reads_on(text: str) -> bool:
    """Whether bash would read on after `text`: an open quote, compound
    command or here-document."""
    said = subprocess.run(["bash", "-n", "-c", text], capture_output=True, text=True).stderr
    return re.search(r"unexpected (end of file|EOF)|end-of-file", said) is not None


def markdown_blocks(text: str) -> list[tuple[str, int, str, str]]:
    blocks, mark, marked, inside = [], "", 0, None
    for number, line in enumerate(text.split("\n"), 1):
        if inside is None:
            match = re.match(r"^<!-- example-skip: (.*) -->$", line)
            if match:
                mark, marked = match.group(1), number
                continue
            if line.startswith("```"):
                lang = re.sub(r"\s", "", line[3:]) or "-"
                inside = (lang, number + 1, mark if marked == number - 1 else "", [])
            continue
        if re.match(r"^```\s*$", line):
            blocks.append((inside[0], inside[1], inside[2], "\n".join(inside[3])))
            inside = None
            continue
        inside[3].append(line)
    return blocks


def manual_page_blocks(page: Path, work: Path) -> list[tuple[str, int, str, str]]:
    """The no-fill blocks of EXAMPLES, each rendered by man on its own, so
    that the text is what a reader copies from the terminal."""
    lines = page.read_text().split("\n")
    regions, on, start = [], False, 0
    for number, line in enumerate(lines, 1):
        if line.startswith(".SH "):
            on = line == ".SH EXAMPLES"
        if on and line == ".nf":
            start = number + 1
        elif on and line == ".fi" and start:
            regions.append((start, number - 1))
            start = 0
    blocks = []
    env = dict(os.environ, MANWIDTH="1000", LC_ALL="C.UTF-8")
    for first, last in regions:
        source = work / "page.1"
        source.write_text(".TH X 1\n.SH EXAMPLE\n.nf\n" + "\n".join(lines[first - 1 : last]) + "\n.fi\n")
        shown = subprocess.run(
            ["man", "-l", str(source)], capture_output=True, text=True, env=env
        ).stdout
        plain = subprocess.run(["col", "-bx"], input=shown, capture_output=True, text=True).stdout
        body, inside = [], False
        for line in plain.split("\n"):
            if line == "EXAMPLE":
                inside = True
            elif inside and re.search(r"X\(1\)\s*$", line):
                break
            elif inside:
                body.append(re.sub(r"^ {7}", "", line))
        blocks.append(("sh", first, "", "\n".join(body).rstrip("\n")))
    return blocks


def parse_job(body: str, first_line: int) -> tuple[list, list]:
    """The job's environment and its steps (each its line, environment and
    run: script) from the YAML of a GitHub Actions job: the part of YAML
    that such a job uses, block mappings and sequences, `|` scripts and
    plain values."""
    job_env, steps = [], []
    step = None
    in_steps = False
    run_indent = env_indent = None
    env_target = None
    indent = lambda s: len(s) - len(s.lstrip(" "))
    for offset, line in enumerate(body.split("\n")):
        here = indent(line)
        if run_indent is not None:
            if not line.strip() or here > run_indent:
                step["run"] += line[run_indent + 2 :] + "\n"
                continue
            run_indent = None
        if env_indent is not None:
            if line.lstrip().startswith("#"):
                continue
            if here > env_indent and ":" in line:
                key, value = line.strip().split(":", 1)
                env_target.append((key, value.lstrip()))
                continue
            env_indent = None
        if in_steps and re.match(r"^\s*- ", line):
            step = {"line": first_line + offset, "env": [], "run": ""}
            steps.append(step)
            line = line.replace("- ", "  ", 1)
            here = indent(line)
        if re.match(r"^\s*steps:", line):
            in_steps = True
        if re.match(r"^\s*env:\s*$", line):
            env_indent = here
            env_target = step["env"] if step else job_env
            continue
        if re.match(r"^\s*run:\s*\|", line):
            run_indent = here
            continue
        match = re.match(r"^\s*run:\s*(\S.*)$", line)
        if match and step is not None:
            step["run"] = match.group(1) + "\n"
    for step in steps:
        step["run"] = step["run"].rstrip("\n")
    return job_env, steps


def main() -> int:
    arguments = sys.argv[1:]
    cmd_wine = cmd_client = ""
    if arguments and arguments[0] == "--cmd":
        cmd_wine, cmd_client = arguments[1], arguments[2]
        arguments = arguments[3:]
    if len(arguments) != 2:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    # Ended by CTest's time-out, the services stop and the scratch folder goes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    document = Path(arguments[0]).absolute()
    build = Path(arguments[1]).resolve()
    examples = Examples(document, build, cmd_wine, cmd_client)
    try:
        return examples.run()
    finally:
        examples.close()


if __name__ == "__main__":
    sys.exit(main())

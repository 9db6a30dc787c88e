#!/usr/bin/env python3
"""Runs every example of the README, of docs/ and of the manual pages as
written.

    run_examples.py --source DIR --build DIR --work DIR --cmake CMAKE
                    --cc CC --cxx CXX --python PYTHON
                    README.md docs packaging/man/*.1

A directory stands for the Markdown files in it (found anew on every run),
read after the files named before it.

What counts as an example, found anew on every run (so that a new one runs
without being named here):
  - README and docs/*.md: every fenced block (```sh, ```cpp, ```c, ```python, ...) and
    every indented block (4 spaces, after a blank line);
  - manual pages: every .EX/.EE block of the EXAMPLES section.

Shell examples run with bash, `set -e -o pipefail`, the built mmfwrite and
mmfcat first on PATH, in a fresh directory (mode 0700) of their own, the
commands of one block in order in one shell. A command that records onto
names an earlier command of its block recorded onto (without --append or
--overwrite) starts again in a fresh directory: the block shows
alternatives. Each run must exit 0, and what it states must hold: a
recording made from a known input (--input, --generate, a stand-in's
stream) reads back with mmfcat as that input, unless a hook takes its
segments; an --on-close copy (cp, aws s3 cp) lands. What the machine lacks is
provided in the directory, as a user would have it:
  - stand-ins on PATH for the programs the examples name (`producer`,
    `capture-device`: a bounded generated stream; `consumer`: reads its
    input to the end; `aws s3 cp`: copies into s3/BUCKET/ here);
  - `big.bin`, the user's input file;
  - a recording for every command that reads one (mmfcat, --recover) that
    its block did not make, recorded from big.bin;
  - the directories of absolute example paths (/data, /archive, /backup,
    and /tmp, so that runs side by side never meet): each maps to the
    same path below the directory, in the command as it is run.
A command that starts from the checkout (.ci/, `cmake -S .`, ./build) runs
in a fresh copy of it; one that uses a build tree it does not make finds
the suite's as `build`.

C and C++ blocks are compiled (against the build, installed into a prefix
here, with pkg-config as the README shows) with what they leave undefined
(`blocks`, `buffer`, `n`, `consume`, `now_ns`) declared around them, the blocks of
one language in one program, and run; paths in their strings are mapped as
above, and they must exit 0 and print nothing on standard error (they print
only where something failed). Python blocks run with the built package.

Examples that cannot run here, or that another test runs, are in NOT_RUN
with the reason; any other example that cannot be run fails the test. A
failure names the file and line of the example and shows its output.
"""

import argparse
import os
import hashlib
import re
import shlex
import shutil
import subprocess
import sys
import textwrap

# (kind, pattern, reason): an example not run, matched by a regular
# expression on its text: "sh" a command of a shell block, "sh block" every
# command of a shell block one of whose commands matches, otherwise the
# language of a block and its section's heading line followed by its text
# ("python first": only the first block that matches, the one that test
# takes).
NOT_RUN = [
    ("sh", r"^bash \.ci/deps --tests && .*ctest ",
     "the test suite itself: run from inside it, it would run itself again; .ci/run runs it"),
    ("sh", r"^cmake --install build\s*(#.*)?$",
     "installs into /usr/local of this machine; the line after it installs into a prefix"),
    ("sh", r"apt-get install",
     "installs the packages into this system; package.deb makes and checks them"),
    ("sh", r"^dpkg-buildpackage ",
     "builds the source package beside its orig tarball; package.debian makes both and runs it"),
    ("sh block", r"mmf_bench",
     "the full benchmark: minutes of heavy load; .ci/run runs its smoke form"),
    ("sh block", r"build-fuzz",
     "the clang fuzz build and 90 s of fuzzing: .ci/run runs it"),
    ("sh block", r"^dotnet pack ",
     "packs into /srv/nuget and adds the package to a project `myapp` from there; "
     "dotnet.package packs, restores from a local folder and runs a consumer"),
    ("sh", r"^python3 -m venv .*pip install",
     "python.pip_install runs this install, with its venv in the test's directory"),
    ("sh", r"^PRODUCER \| mmfwrite \[options\]",
     "the synopsis, not a command"),
    ("sh", r"^mmfcat (--(follow|list|verify) )?\[--enumerate-extension\] .*STEM EXT$",
     "the synopsis, not a command"),
    ("sh block", r"pkg-config --cflags --libs MemMappedFileIO",
     "package.install runs this block as written (with this system's library directory, "
     "the consumer's sources as app.cc and prog.c)"),
    ("python first", r"ctypes\.CDLL\(",
     "package.install runs it against the installed library"),
    ("python first", r"import memmappedfileio",
     "python.readme (python/tests/test_readme.py) runs it and checks its files"),
    ("csharp", r"\A## Using `MMFWriter` from C# \(\.NET\)$",
     "dotnet.package runs the C# blocks of this section as one program"),
    ("cmake", r"find_package\(MemMappedFileIO",
     "the consumer of package.install (tests/package/consumer) is such a project"),
    ("cmake", r"FetchContent_Declare",
     "package.subproject builds such a parent (tests/package/parent)"),
]

SHELL_LANGUAGES = {"sh", "shell", "bash"}
MAPPED_ROOTS = ("data", "archive", "backup", "tmp", "srv")
STREAM_BYTES = 3 * 1024 * 1024 + 5
BIG_BIN_BYTES = 2 * 1024 * 1024 + 3


class Example:
    def __init__(self, path, line, lang, text, section=""):
        self.path, self.line, self.lang, self.text, self.section = path, line, lang, text, section

    def where(self, line=None):
        return f"{self.path}:{line or self.line}"


# ---------------------------------------------------------------- extraction

def readme_examples(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    out, section, i = [], "", 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            section = line
        fence = re.match(r"^```(\S*)\s*$", line)
        if fence:
            j = i + 1
            while j < len(lines) and lines[j].rstrip() != "```":
                j += 1
            out.append(Example(path, i + 2, fence.group(1) or "text",
                               "\n".join(lines[i + 1:j]), section))
            i = j + 1
            continue
        if line.startswith("    ") and line.strip() and i > 0 and not lines[i - 1].strip():
            j = i
            while j < len(lines) and (lines[j].startswith("    ") or
                                      (not lines[j].strip() and j + 1 < len(lines) and
                                       lines[j + 1].startswith("    "))):
                j += 1
            out.append(Example(path, i + 1, "sh", textwrap.dedent("\n".join(lines[i:j])), section))
            i = j
            continue
        i += 1
    return out


def roff_text(line):
    for roff, text in ((r"\-", "-"), (r"\(aq", "'"), (r"\(dq", '"'), (r"\(ti", "~"),
                       (r"\(ha", "^"), (r"\e", "\\"), (r"\&", ""), (r"\ ", " ")):
        line = line.replace(roff, text)
    return line


def man_examples(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    out, in_examples, i = [], False, 0
    while i < len(lines):
        if lines[i].startswith(".SH"):
            in_examples = lines[i].split(None, 1)[1:] == ["EXAMPLES"]
        elif in_examples and lines[i].startswith(".EX"):
            j = i + 1
            while j < len(lines) and not lines[j].startswith(".EE"):
                j += 1
            out.append(Example(path, i + 2, "sh", "\n".join(roff_text(x) for x in lines[i + 1:j])))
            i = j
        i += 1
    return out


def shell_commands(example):
    """The commands of a shell block: (line, text), continuations joined,
    comment-only lines left out."""
    commands, pending, start = [], "", None
    for k, raw in enumerate(example.text.split("\n")):
        if not pending and (not raw.strip() or raw.lstrip().startswith("#")):
            continue
        if not pending:
            start = example.line + k
        if raw.endswith("\\"):
            pending += raw[:-1] + " "
            continue
        commands.append((start, (pending + raw).strip()))
        pending = ""
    if pending:
        commands.append((start, pending.strip()))
    return commands


_taken = set()


def not_run_reason(where, text):
    for kind, pattern, reason in NOT_RUN:
        if kind == where + " first" and (kind, pattern) not in _taken and re.search(pattern, text, re.M):
            _taken.add((kind, pattern))
            return reason
        if kind == where and re.search(pattern, text, re.M):
            return reason
    return None


# ------------------------------------------------------- reading the commands

def tool_options(tool):
    """The options of TOOL that take a value, from its --help."""
    help_text = subprocess.run([tool, "--help"], capture_output=True, text=True).stdout
    takes_value = set()
    for m in re.finditer(r"^\s+(?:-\w,)?(--[a-z0-9-]+) (?!Excludes\b)[A-Z]+\b", help_text, re.M):
        takes_value.add(m.group(1))
    return takes_value


def simple_commands(command):
    """The words of each simple command of COMMAND (split at | && || ; &)."""
    lexer = shlex.shlex(command, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    lexer.commenters = "#"
    words, out = [], []
    try:
        tokens = list(lexer)
    except ValueError:
        return []
    for token in tokens:
        if token in ("|", "&&", "||", ";", "&"):
            out.append(words)
            words = []
        else:
            words.append(token)
    out.append(words)
    return out


def tool_calls(command, options):
    """(tool, flags, positionals) of each mmfwrite/mmfcat call in COMMAND."""
    calls = []
    for words in simple_commands(command):
        while words and re.match(r"^[A-Z_]+=", words[0]):
            words = words[1:]
        if not words or os.path.basename(words[0]) not in options:
            continue
        tool = os.path.basename(words[0])
        flags, positionals, k = {}, [], 1
        while k < len(words):
            w = words[k]
            if w in (">", ">>", "<", "2>"):
                k += 2
                continue
            if w.startswith("--") and "=" in w:
                flags[w.split("=", 1)[0]] = w.split("=", 1)[1]
            elif w.startswith("-") and len(w) > 1:
                if w in options[tool] and k + 1 < len(words):
                    flags[w] = words[k + 1]
                    k += 1
                else:
                    flags[w] = True
            else:
                positionals.append(w)
            k += 1
        calls.append((tool, flags, positionals))
    return calls


def names_of(flags, positionals):
    if len(positionals) < 2:
        return None
    return (positionals[-2], positionals[-1], "--enumerate-extension" in flags)


def shown(stdout, stderr):
    """An example's output for a failure message: standard error, the end of
    standard output where it is text, its size where it is not."""
    def text_of(data):
        text = data.decode(errors="replace")
        unprintable = sum(1 for c in text if not c.isprintable() and c not in "\n\t")
        return text if unprintable <= len(text) // 100 else None
    out = text_of(stdout)
    parts = [f"standard output: {len(stdout)} bytes" + ("" if out is not None or not stdout else
                                                        ", not text")]
    if out:
        parts.append(out[-3000:])
    parts.append("standard error:")
    parts.append(stderr.decode(errors="replace")[-6000:])
    return "\n".join(parts)


def digest_of(stream):
    """(SHA-256, length) of what STREAM holds, read in pieces."""
    h, size = hashlib.sha256(), 0
    for piece in iter(lambda: stream.read(1 << 20), b""):
        h.update(piece)
        size += len(piece)
    return h.hexdigest(), size


def size_of(text):
    """Bytes of a SIZE as the tools read it (1G, 100M, 1.5GiB, 4kB, 512)."""
    m = re.fullmatch(r"([0-9.]+)\s*([KMGT]?)(iB)?|([0-9.]+)\s*([kMGT])B", text)
    if not m:
        return None
    if m.group(4):
        return int(float(m.group(4)) * 1000 ** ("kMGT".index(m.group(5)) + 1))
    return int(float(m.group(1)) * 1024 ** ("_KMGT".index(m.group(2) or "_")))


# ------------------------------------------------------------------ the runs

class Runner:
    def __init__(self, args):
        self.args = args
        self.failures, self.ran, self.listed = [], [], []
        self.tools = {name: os.path.abspath(shutil.which(name, path=args.tools) or name)
                      for name in ("mmfwrite", "mmfcat")}
        self.options = {name: tool_options(path) for name, path in self.tools.items()}
        self.counter = 0
        self.prefix = None

    def fresh_dir(self, name):
        self.counter += 1
        d = os.path.join(self.args.work, f"{self.counter:02d}-{name}")
        os.makedirs(d)
        os.chmod(d, 0o700)
        return d

    def fail(self, example, line, what, output=""):
        self.failures.append(f"{example.where(line)}: {what}\n" + textwrap.indent(output.rstrip(), "    | "))

    # The world an example expects, inside its directory D.
    def provide(self, d):
        bin_dir = os.path.join(d, ".bin")
        os.makedirs(bin_dir)
        for name in ("mmfwrite", "mmfcat"):
            os.symlink(self.tools[name], os.path.join(bin_dir, name))
        os.makedirs(os.path.join(d, ".streams"))
        stream = ("#!/bin/sh\n# A bounded generated stream, as a device or a program would give\n"
                  "# (kept, to be compared with what was recorded).\n"
                  f"head -c {STREAM_BYTES} /dev/urandom | tee \"{d}/.streams/$$\"\n")
        scripts = {
            "producer": stream,
            "capture-device": stream,
            "consumer": "#!/bin/sh\nexec cat >/dev/null\n",
            "aws": textwrap.dedent(f"""\
                #!/bin/sh
                # aws s3 cp FILE s3://BUCKET/KEY, into {d}/s3/BUCKET/KEY.
                [ "$1 $2" = "s3 cp" ] && [ $# -eq 4 ] || {{ echo "aws stand-in: only 's3 cp FILE s3://BUCKET/KEY'" >&2; exit 2; }}
                case "$4" in s3://*/*) ;; *) echo "aws stand-in: not an s3 URL: $4" >&2; exit 2 ;; esac
                key=${{4#s3://}}
                mkdir -p "{d}/s3/$(dirname "$key")" && cp "$3" "{d}/s3/$key"
                """),
        }
        for name, text in scripts.items():
            p = os.path.join(bin_dir, name)
            with open(p, "w") as f:
                f.write(text)
            os.chmod(p, 0o755)
        with open(os.path.join(d, "big.bin"), "wb") as f:
            f.write(os.urandom(BIG_BIN_BYTES))
        for root in MAPPED_ROOTS:
            os.makedirs(os.path.join(d, root), exist_ok=True)
        os.makedirs(os.path.join(d, ".home"))
        return bin_dir

    def mapped(self, d, text):
        """TEXT with its absolute example paths moved below D."""
        roots = "|".join(MAPPED_ROOTS)
        return re.sub(r"(?<![\w./~$-])/(" + roots + r")(?=/|\b)", lambda m: d + m.group(0), text)

    def env(self, d, bin_dir):
        env = dict(os.environ)
        env.update(PATH=f"{bin_dir}:{env.get('PATH', '/usr/bin:/bin')}", HOME=os.path.join(d, ".home"),
                   TMPDIR=os.path.join(d, "tmp"))
        for var in ("LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "NOTIFY_SOCKET", "MAKEFLAGS"):
            env.pop(var, None)
        return env

    def needs_checkout(self, commands):
        return any(re.search(r"(^|[\s&;|(])(\.ci/|(\./)?build(/|\s|$)|\./python\b|cmake -S \.)", c)
                   for _, c in commands)

    def make_checkout(self, d, commands):
        src = os.path.join(d, "checkout")
        os.makedirs(src)
        tar = subprocess.run(["tar", "-cf", "-", "--exclude=./build*", "--exclude=./.git",
                              "--exclude=__pycache__", "--exclude=*.egg-info", "."],
                             cwd=self.args.source, capture_output=True, check=True).stdout
        subprocess.run(["tar", "-xf", "-", "-C", src], input=tar, check=True)
        if not any(re.search(r"cmake -S \. -B build\b", c) for _, c in commands):
            os.symlink(self.args.build, os.path.join(src, "build"))
        return src

    def prerecord(self, d, cwd, env, stem, ext, enumerate_extension):
        stem_path = os.path.join(cwd, stem) if not os.path.isabs(stem) else stem
        os.makedirs(os.path.dirname(stem_path) or ".", exist_ok=True)
        cmd = [self.tools["mmfwrite"], "--quiet", "--input", os.path.join(d, "big.bin"),
               "--max-size", "1M", stem_path, ext]
        if enumerate_extension:
            cmd.insert(1, "--enumerate-extension")
        subprocess.run(cmd, cwd=cwd, env=env, check=True)

    def run_shell_block(self, example):
        commands = []
        block_reason = not_run_reason("sh block", example.text)
        for line, text in shell_commands(example):
            if block_reason:
                self.listed.append((example.where(line), block_reason))
                continue
            first = text.split()[0] if text.split() else ""
            if first.endswith(":"):   # a line of output shown, not a command
                self.listed.append((example.where(line), "output shown, not a command"))
                continue
            reason = not_run_reason("sh", text)
            if reason:
                self.listed.append((example.where(line), reason))
                continue
            commands.append((line, text))
        # Runs: a command recording onto names recorded before starts a new one.
        runs, current, recorded = [], [], set()
        for line, text in commands:
            # (--append and --overwrite expect the names to be there)
            writes = {names_of(f, p) for t, f, p in tool_calls(text, self.options)
                      if t == "mmfwrite" and not {"--recover", "--append", "--overwrite"} & set(f)} - {None}
            if writes & recorded:
                runs.append(current)
                current, recorded = [], set()
            current.append((line, text))
            recorded |= writes
        if current:
            runs.append(current)
        for run in runs:
            self.run_commands(example, run)

    def run_commands(self, example, run):
        d = self.fresh_dir("sh")
        bin_dir = self.provide(d)
        env = self.env(d, bin_dir)
        cwd = self.make_checkout(d, run) if self.needs_checkout(run) else d
        written = set()
        for line, text in run:
            for tool, flags, positionals in tool_calls(self.mapped(d, text), self.options):
                names = names_of(flags, positionals)
                if names is None:
                    continue
                if tool == "mmfwrite" and "--recover" not in flags:
                    written.add(names)
                elif names not in written:
                    self.prerecord(d, cwd, env, *names)
                    written.add(names)
        script = ("set -e -o pipefail\n"
                  "trap 'echo \"example: the command of $example_at failed (exit $?)\" >&2' ERR\n") + "".join(
            f"example_at={example.where(line)}\n{self.mapped(d, text)}\n" for line, text in run)
        with open(os.path.join(d, ".example.sh"), "w") as f:
            f.write(script)
        # Standard output stays apart: an example may write a recording's
        # bytes to it.
        proc = subprocess.run(["bash", os.path.join(d, ".example.sh")], cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True)
        output = shown(proc.stdout, proc.stderr)
        first = run[0][0]
        if proc.returncode != 0:
            self.fail(example, first, f"exit {proc.returncode}, run as:\n" +
                      textwrap.indent(script, "    $ ") + "\n  output:", output)
            return
        problem = self.check_outcome(d, cwd, run)
        if problem:
            self.fail(example, first, problem, output)
            return
        self.ran.append(example.where(first))
        shutil.rmtree(d, ignore_errors=True)

    def check_outcome(self, d, cwd, run):
        """What the examples state: a recording made from a known input reads
        back as it (unless a hook takes its segments or it continues one); an
        --on-close copy lands where it says."""
        streams = os.path.join(d, ".streams")
        given = {digest_of(open(os.path.join(streams, f), "rb")) for f in os.listdir(streams)}
        for line, text in run:
            m = self.mapped(d, text)
            for tool, flags, positionals in tool_calls(m, self.options):
                names = names_of(flags, positionals)
                if tool != "mmfwrite" or "--recover" in flags or names is None:
                    continue
                if any(f in flags for f in ("--on-close", "--keep", "--compress", "--append")):
                    continue
                cat = [self.tools["mmfcat"], names[0], names[1]]
                if names[2]:
                    cat.insert(1, "--enumerate-extension")
                with subprocess.Popen(cat, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as back:
                    digest, size = digest_of(back.stdout)
                    why = back.stderr.read().decode(errors="replace")
                if back.returncode != 0:
                    return f"line {line}: mmfcat cannot read the recording back: {why}"
                if "--input" in flags:
                    source = flags["--input"]
                    with open(source if os.path.isabs(source) else os.path.join(cwd, source), "rb") as f:
                        if digest_of(f) != (digest, size):
                            return f"line {line}: the recording is not the bytes of {source}"
                elif "--generate" in flags:
                    if size != size_of(flags["--generate"]):
                        return f"line {line}: {size} bytes read back, --generate {flags['--generate']}"
                elif (digest, size) not in given:
                    return f"line {line}: the recording ({size} bytes) is not the stream it was given"
            archive = re.search(r"--on-close '(cp|aws s3 cp) \"\$1\" ", text)
            if archive:
                where = os.path.join(d, "s3" if archive.group(1) != "cp" else "archive")
                if not any(files for _, _, files in os.walk(where)):
                    return f"line {line}: nothing was copied into {where}"
        return None

    # -------------------------------------------------- C, C++ and Python

    def install_prefix(self):
        if self.prefix is None:
            self.prefix = os.path.join(self.args.work, "prefix")
            subprocess.run([self.args.cmake, "--install", self.args.build, "--prefix", self.prefix],
                           check=True, stdout=subprocess.DEVNULL)
        return self.prefix

    def compile_and_run(self, lang, examples):
        d = self.fresh_dir(lang)
        os.makedirs(os.path.join(d, "data"))
        prelude = {
            "cpp": textwrap.dedent("""\
                #include <chrono>
                #include <cstddef>
                #include <cstdint>
                #include <cstdio>
                #include <vector>
                // What the examples leave to the program around them.
                struct Block { const char* data; std::int64_t size; };
                static char buffer[65536] = "example bytes";
                static std::int64_t n = sizeof buffer;
                static const std::vector<Block> blocks = {{buffer, 100}, {buffer, sizeof buffer}};
                [[maybe_unused]] static void consume(const void*, std::int64_t) {}
                [[maybe_unused]] static const std::int64_t now_ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
                """),
            "c": textwrap.dedent("""\
                #define _POSIX_C_SOURCE 200809L
                #include <stdint.h>
                #include <stdio.h>
                #include <time.h>
                /* What the examples leave to the program around them. */
                static char buffer[65536] = "example bytes";
                static char buf[65536];
                static int64_t n = sizeof buffer;
                static int64_t now_ns; /* the time now, set by main */
                __attribute__((unused)) static void consume(const void* p, int64_t k) { (void)p; (void)k; }
                """),
        }[lang]
        top, bodies = [], []
        for k, ex in enumerate(examples):
            text = self.mapped(d, ex.text)
            head, rest = [], text.split("\n")
            while rest and re.match(r"^\s*(#include|namespace \w+ = |using namespace |$)", rest[0]):
                head.append(rest.pop(0))
            top.append(f"#line {ex.line} \"{ex.path}\"\n" + "\n".join(head))
            body = "\n".join(rest)
            first = next((x for x in rest if x.strip() and not x.strip().startswith("//")), "")
            if re.match(r"^[A-Za-z_][\w:<>,*& ]*\s[*&]?\w+\([^;]*\)\s*\{\s*$", first):
                top.append(f"#line {ex.line + len(head)} \"{ex.path}\"\n{body}")   # a definition
                continue
            bodies.append((k, ex, body, len(head)))
        program = prelude + "\n".join(top) + "\n"
        for k, ex, body, skip in bodies:
            program += f"static void example_{k}(void) {{\n#line {ex.line + skip} \"{ex.path}\"\n{body}\n}}\n"
        set_now = ("  struct timespec now;\n  clock_gettime(CLOCK_REALTIME, &now);\n"
                   "  now_ns = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;\n") if lang == "c" else ""
        program += "int main(void) {\n" + set_now + "".join(f"  example_{k}();\n" for k, _, _, _ in bodies) + \
            "  return 0;\n}\n"
        source = os.path.join(d, "example." + ("cc" if lang == "cpp" else "c"))
        with open(source, "w") as f:
            f.write(program)
        prefix = self.install_prefix()
        pcdirs = [os.path.join(root, x) for root, dirs, _ in os.walk(prefix) for x in dirs
                  if x == "pkgconfig"]
        env = dict(os.environ, PKG_CONFIG_PATH=":".join(pcdirs))
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "MemMappedFileIO"], env=env,
                               capture_output=True, text=True, check=True).stdout.split()
        libdir = subprocess.run(["pkg-config", "--variable=libdir", "MemMappedFileIO"], env=env,
                                capture_output=True, text=True, check=True).stdout.strip()
        compiler = [self.args.cxx, "-std=c++20"] if lang == "cpp" else [self.args.cc, "-std=c99"]
        exe = os.path.join(d, "example")
        build = subprocess.run(compiler + ["-Wall", "-Wextra", "-Werror",
                                           # a fragment shows where a value is used
                                           "-Wno-unused-variable", "-Wno-unused-but-set-variable",
                                           "-o", exe, source] + flags,
                               capture_output=True, text=True)
        where = examples[0]
        if build.returncode != 0:
            self.fail(where, None, f"the {lang} blocks do not compile as one program ({source}):",
                      build.stdout + build.stderr)
            return
        proc = subprocess.run([exe], cwd=d, env=dict(os.environ, LD_LIBRARY_PATH=libdir),
                              capture_output=True, text=True, errors="replace")
        if proc.returncode != 0 or proc.stderr:
            self.fail(where, None, f"the {lang} blocks exit {proc.returncode} ({source}):",
                      proc.stdout + proc.stderr)
            return
        self.ran.extend(ex.where() for ex in examples)
        shutil.rmtree(d, ignore_errors=True)

    def run_python(self, example):
        package = os.path.join(self.args.build, "python")
        if not os.path.isdir(os.path.join(package, "memmappedfileio")) or not self.args.python:
            self.listed.append((example.where(), "the Python package is not built: not run"))
            return
        d = self.fresh_dir("python")
        with open(os.path.join(d, "example.py"), "w") as f:
            f.write(self.mapped(d, example.text))
        for root in MAPPED_ROOTS:
            os.makedirs(os.path.join(d, root))
        proc = subprocess.run([self.args.python, "example.py"], cwd=d, capture_output=True, text=True,
                              env=dict(os.environ, PYTHONPATH=package, PYTHONDONTWRITEBYTECODE="1"))
        if proc.returncode != 0:
            self.fail(example, None, f"exit {proc.returncode}:", proc.stdout + proc.stderr)
            return
        self.ran.append(example.where())
        shutil.rmtree(d, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    for opt in ("source", "build", "work", "tools", "cmake", "cc", "cxx", "python"):
        parser.add_argument("--" + opt, default="")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    runner = Runner(args)

    examples = []
    for given in args.files:
        paths = sorted(os.path.join(given, name) for name in os.listdir(given)
                       if name.endswith(".md")) if os.path.isdir(given) else [given]
        found = []
        for path in paths:
            found += man_examples(path) if re.search(r"\.\d$", path) else readme_examples(path)
        if not found:
            runner.failures.append(f"{given}: no example found (the extraction no longer fits it)")
        examples += found

    compiled = {"cpp": [], "c": []}
    for ex in examples:
        lang = "sh" if ex.lang in SHELL_LANGUAGES else {"c++": "cpp"}.get(ex.lang, ex.lang)
        if lang == "sh":
            runner.run_shell_block(ex)
            continue
        reason = not_run_reason(lang, f"{ex.section}\n{ex.text}")
        if reason:
            runner.listed.append((ex.where(), reason))
        elif lang in compiled:
            compiled[lang].append(ex)
        elif lang == "python":
            runner.run_python(ex)
        else:
            runner.fail(ex, None, f"a ```{ex.lang} block that nothing runs: run it here or list it "
                        "in NOT_RUN (tests/docs/run_examples.py) with the reason", ex.text)
    for lang, blocks in compiled.items():
        if blocks:
            runner.compile_and_run(lang, blocks)

    for where, reason in runner.listed:
        print(f"not run: {where}: {reason}")
    for where in runner.ran:
        print(f"ran: {where}")
    if runner.failures:
        print(f"\n{len(runner.failures)} example(s) failed:\n", file=sys.stderr)
        for failure in runner.failures:
            print(failure + "\n", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

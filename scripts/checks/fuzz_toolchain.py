#!/usr/bin/env python3
"""Compiles, syntax only, the library sources that use the standard library's threads with the
fuzz build's toolchain (clang 16 with libc++), so that a facility libc++ lacks (std::jthread, say)
fails here rather than only in `make fuzz`.

Usage: fuzz_toolchain.py BUILD_DIR. Exits 77 (skipped) when clang++-16 or libc++ is missing."""

import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

THREAD_HEADERS = re.compile(rb"#include <(thread|stop_token|latch|barrier|semaphore)>")
# Flags of g++ that clang does not take, and the build's own output and dependency flags.
DROP = {"-c", "-MD"}
DROP_WITH_VALUE = {"-o", "-MT", "-MF"}


def clang_command(entry, clang):
    args = shlex.split(entry["command"])
    out = [clang]
    skip = False
    for i, arg in enumerate(args[1:], start=1):
        if skip:
            skip = False
            continue
        if arg in DROP_WITH_VALUE:
            skip = True
            continue
        if arg in DROP or arg.startswith("-Wshadow=") or arg == entry["original"]:
            continue
        # g++'s precompiled header (cmake/ZinqPch.cmake) is no use to clang: the source is read
        # with its own includes.
        if arg == "-include" and i + 1 < len(args) and args[i + 1].endswith("cmake_pch.hxx"):
            skip = True
            continue
        if arg == "-Winvalid-pch":
            continue
        # clang 16 names the newest standard by its draft name.
        out.append("-std=c++2b" if arg == "-std=c++23" else arg)
    return out + ["-stdlib=libc++", "-fsyntax-only", "-Wno-unknown-warning-option", entry["file"]]


def main():
    build = sys.argv[1]
    clang = shutil.which("clang++-16")
    if clang is None or not os.path.isdir("/usr/lib/llvm-16/include/c++/v1"):
        print("clang++-16 with libc++ is not installed: skipped")
        return 77
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    source_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    # Sources may be compiled in unity batches, so the flags come from any compile of the same
    # library, with the chosen source put in place of its file.
    chosen = []
    components = os.path.join(source_root, "components")
    for component in sorted(os.listdir(components)):
        for part, library_suffix in (("src", ".dir/"), ("service/src", "_service.dir/")):
            folder = os.path.join(components, component, part)
            if not os.path.isdir(folder):
                continue
            library = "zinq_" + component[len("zinq-"):].replace("-", "_") + library_suffix
            flags = next((e for e in entries
                          if f" -o components/{component}/CMakeFiles/{library}" in e["command"]),
                         None)
            for dirpath, _, files in os.walk(folder):
                for name in sorted(files):
                    path = os.path.join(dirpath, name)
                    if not name.endswith(".cpp") or flags is None:
                        continue
                    with open(path, "rb") as source:
                        if THREAD_HEADERS.search(source.read()):
                            chosen.append(dict(flags, file=path, original=flags["file"]))
    if not chosen:
        print("no source uses the standard library's threads")
        return 1

    def compile_one(entry):
        run = subprocess.run(clang_command(entry, clang), cwd=entry["directory"],
                             capture_output=True, text=True)
        return entry["file"], run.returncode, run.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for path, code, stderr in pool.map(compile_one, chosen):
            if code != 0:
                failed += 1
                print(f"FAILED {path}\n{stderr}")
            else:
                print(f"ok {path}")
    print(f"{len(chosen) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

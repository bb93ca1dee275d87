#!/usr/bin/env python3
"""Checks the component map of README.md against the components' CMakeLists.txt.

Every folder components/zinq-*/ with a CMakeLists.txt needs one row in the map, and no row may
name a component that is not there. A row's "needs" column lists exactly what the component's
zinq_component() call names in DEPS and PRIVATE_DEPS (TEST_DEPS are left out): each zinq::x as
zinq-x and each outside library by its name in OUTSIDE below; "nothing" when there is none.
A component with a README.md of its own must be linked from its row.

Usage: component_map.py <source-root> [readme]   (exit 0 when the map is right)
"""
import pathlib
import re
import sys

# Link targets of outside libraries and the names the map gives them. None: not listed (the
# platform's own, or a build setting).
OUTSIDE = {
    "OpenSSL::Crypto": "OpenSSL",
    "zinq_dep::crypto": "OpenSSL",
    "OpenSSL::SSL": "OpenSSL",
    "zinq_dep::asio": "Asio",
    "zinq_dep::libzstd": "zstd",
    "zinq_dep::lmdb": "LMDB",
    "zinq_dep::libsodium": "libsodium",
    "zinq_dep::libcurl": "libcurl",
    "zinq_dep::libxml-2.0": "libxml2",
    "zinq_dep::libpcre2-8": "PCRE2",
    "zinq_dep::libutf8proc": "utf8proc",
    "zinq_dep::libngtcp2": "ngtcp2",
    "zinq_dep::libngtcp2_crypto_gnutls": "ngtcp2",
    "zinq_dep::gnutls": "GnuTLS",
    "zinq_dep::libcares": "c-ares",
    "zinq_dep::spdlog": "spdlog",
    "zinq_dep::fmt": "fmt",
    "zinq_dep::tomlplusplus": "toml++",
    "zinq_dep::date": "date",
    "zinq_dep::icu-uc": "ICU",
    "zinq_dep::libarchive": "libarchive",
    "nlohmann_json::nlohmann_json": "nlohmann/json",
    "CLI11::CLI11": "CLI11",
    # zinq-telemetry's trace exporter, a library of its own inside that component.
    "zinq_telemetry_otlp": ["gRPC", "protobuf"],
    "Threads::Threads": None,
    "zinq_build_options": None,
}


def declared_needs(cmake_text):
    """The names the map must list for one zinq_component() call, or an error text."""
    text = re.sub(r"#[^\n]*", "", cmake_text)
    call = re.search(r"zinq_component\s*\(([^)]*)\)", text)
    if call is None:
        return None, "no zinq_component() call"
    words = call.group(1).split()
    section = None
    names = set()
    for word in words[1:]:
        if word in ("DEPS", "PRIVATE_DEPS", "TEST_DEPS"):
            section = word
            continue
        if section not in ("DEPS", "PRIVATE_DEPS"):
            continue
        if word.startswith("zinq::"):
            names.add("zinq-" + word[len("zinq::"):])
        elif word in OUTSIDE:
            outside = OUTSIDE[word]
            if isinstance(outside, list):
                names.update(outside)
            elif outside is not None:
                names.add(outside)
        else:
            return None, f"links {word}, which {pathlib.Path(__file__).name} does not know: add it to OUTSIDE"
    return names, None


def map_rows(readme_text):
    """component -> (needs set, first cell) for every row of the table headed | component |."""
    rows = {}
    in_table = False
    for line in readme_text.splitlines():
        if re.match(r"^\|\s*component\s*\|", line):
            in_table = True
            continue
        if not in_table:
            continue
        if not line.startswith("|"):
            in_table = False
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if set("".join(cells)) <= set("-: "):
            continue  # the separator row
        found = re.search(r"zinq-[a-z0-9-]+", cells[0])
        if found is None:
            continue
        needs_cell = cells[-1].replace("`", "")
        needs = set()
        if needs_cell.lower() != "nothing":
            needs = {n.strip() for n in needs_cell.split(",") if n.strip()}
        if found.group(0) in rows:
            rows[found.group(0)] = (None, cells[0])  # listed twice
        else:
            rows[found.group(0)] = (needs, cells[0])
    return rows


def main():
    root = pathlib.Path(sys.argv[1])
    readme = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else root / "README.md"
    rows = map_rows(readme.read_text(encoding="utf-8"))
    faults = []
    components = sorted(d for d in (root / "components").glob("zinq-*") if (d / "CMakeLists.txt").is_file())
    for d in components:
        name = d.name
        needs, problem = declared_needs((d / "CMakeLists.txt").read_text(encoding="utf-8"))
        if problem:
            faults.append(f"{name}: {problem}")
            continue
        if name not in rows:
            faults.append(f"{name}: no row in the component map (needs: {', '.join(sorted(needs)) or 'nothing'})")
            continue
        listed, first_cell = rows[name]
        if listed is None:
            faults.append(f"{name}: more than one row")
            continue
        if listed != needs:
            missing = ", ".join(sorted(needs - listed))
            extra = ", ".join(sorted(listed - needs))
            faults.append(f"{name}: needs column is wrong" + (f"; missing: {missing}" if missing else "")
                          + (f"; listed but not in its CMakeLists.txt: {extra}" if extra else ""))
        if (d / "README.md").is_file() and f"components/{name}/README.md" not in first_cell:
            faults.append(f"{name}: has a README.md that its row does not link")
    present = {d.name for d in components}
    for name in sorted(set(rows) - present):
        faults.append(f"{name}: row in the map but no components/{name}/CMakeLists.txt")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s) in the component map of {readme}")
        return 1
    print(f"component map matches {len(components)} components")
    return 0


if __name__ == "__main__":
    sys.exit(main())

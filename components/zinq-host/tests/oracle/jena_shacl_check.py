#!/usr/bin/python3
"""The shape loader against Jena's SHACL: each case's shapes are read as an upload reaches the
loader, loaded and written back as Turtle (zinq-host-shacl-write-back), and Jena's
`shacl validate` must report on the case's data graph against the written shapes exactly as
against the originals: the same conforms, and the same results (focus node, path, component,
source shape, value, severity, messages), blank nodes compared by place only. Jena writes a
message's datatype names through the shapes document's prefixes and a blank node by its
run's label: the written shapes get the original's prefix lines, which change no triple, and
blank node labels in messages are compared as "_:".

Cases: shapes.ttl with data.ttl, and every jena/NAME.shapes.ttl with jena/NAME.data.ttl.
Every written document must also pass Jena's `riot --validate` (well-formed terms and literals
of their datatypes). jena/NAME.shapes-only.ttl holds shapes Jena's SHACL refuses to read (an
sh:order as a double): they are only written back, validated so and must give each shape its
sh:order again, as rdflib reads both.

Jena's classpath is built from the jars of the Debian package libapache-jena-java and of the
installed Java packages it depends on, as dpkg recorded them: the jars of unrelated packages in
/usr/share/java would clash. Debian's jena-core moves the XML Schema datatype classes it
carries into the package `xerces` but leaves their message bundles where the original build put
them, so the datatypes fail to start; the bundles are copied under the names the classes ask
for into a scratch folder on the classpath.

The cases together must reach every constraint component in REQUIRED_COMPONENTS, and each
case's original shapes must report at least one result: two reports that agree on nothing
reported show nothing about the written shapes.

Usage: jena_shacl_check.py WRITE_BACK_TOOL DATA_DIR   (exit 77 when java is missing)
"""
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

from rdflib import BNode, Graph, Literal, Namespace, URIRef
from rdflib.collection import Collection

SH = Namespace("http://www.w3.org/ns/shacl#")
JAVA_DIR = "/usr/share/java/"
MOVED_BUNDLES = "org/apache/jena/ext/xerces/"
# The components the shacl-engine oracle's fixture reaches; the Jena cases reach them too.
REQUIRED_COMPONENTS = (
    "Class", "Datatype", "NodeKind", "MinCount", "MaxCount", "MinExclusive", "MinInclusive",
    "MaxExclusive", "MaxInclusive", "MinLength", "MaxLength", "Pattern", "LanguageIn",
    "UniqueLang", "Equals", "Disjoint", "LessThan", "LessThanOrEquals", "And", "Or", "Not",
    "Xone", "Node", "QualifiedMinCount", "QualifiedMaxCount", "HasValue", "In", "Closed")


class OracleFault(Exception):
    """The oracle cannot run although the test was registered for it: a failure, not a skip."""


def skip(why):
    print("skipped: " + why)
    sys.exit(77)


def package_jars(package):
    listing = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True, timeout=60)
    jars = []
    for line in listing.stdout.splitlines():
        if not (line.startswith(JAVA_DIR) and line.endswith(".jar")) or "/" in line[len(JAVA_DIR):]:
            continue
        name = os.path.basename(line)
        # Each jar is there twice, with and without its version: the plain name is kept.
        if re.search(r"-\d[^/]*\.jar$", name):
            continue
        # The logging facade's package carries every binding and bridge; one binding only.
        if package == "libslf4j-java" and name not in ("slf4j-api.jar", "slf4j-nop.jar"):
            continue
        jars.append(line)
    return jars


def installed_packages():
    """Every installed package with the dependencies dpkg recorded for it, in one query."""
    shown = subprocess.run(["dpkg-query", "-W", "-f=${Package}\t${db:Status-Abbrev}\t${Depends}\n"],
                           capture_output=True, text=True, timeout=120)
    packages = {}
    for line in shown.stdout.splitlines():
        name, status, depends = (line.split("\t") + ["", ""])[:3]
        if status.startswith("ii"):
            packages[name] = depends
    return packages


def java_dependencies(depends, installed):
    """The Java packages of a Depends field: of alternatives, the first one installed."""
    out = []
    for clause in depends.split(","):
        names = [alt.split()[0].split(":")[0] for alt in clause.split("|") if alt.strip()]
        names = [n for n in names if re.fullmatch(r"lib\S*-java", n) and n in installed]
        if names:
            out.append(names[0])
    return out


def jena_classpath(scratch):
    seen = set()
    queue = ["libapache-jena-java"]
    jars = []
    installed = installed_packages()
    while queue:
        package = queue.pop(0)
        if package in seen:
            continue
        seen.add(package)
        if package not in installed:
            if package == "libapache-jena-java":
                raise OracleFault("libapache-jena-java is not installed")
            continue
        jars += package_jars(package)
        queue += java_dependencies(installed[package], installed)
    core = JAVA_DIR + "jena-core.jar"
    if core not in jars or JAVA_DIR + "jena-shacl.jar" not in jars:
        raise OracleFault("Jena's jars not found in libapache-jena-java")
    bundles = os.path.join(scratch, "bundles")
    with zipfile.ZipFile(core) as archive:
        for name in archive.namelist():
            if name.startswith(MOVED_BUNDLES) and name.endswith(".properties"):
                target = os.path.join(bundles, "xerces", name[len(MOVED_BUNDLES):])
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as out:
                    out.write(archive.read(name))
    return ":".join(jars + [bundles])


def prefix_lines(path):
    with open(path, encoding="utf-8") as text:
        return [line.strip() + "\n" for line in text
                if re.match(r"\s*(@prefix\s|PREFIX\s)", line, re.I)]


def message_text(graph, node):
    return re.sub(r"(?:_:B|\b)[0-9a-f]{32}\b", "_:", node_text(graph, node))


def node_text(graph, node):
    if isinstance(node, BNode):
        return "_:"
    if isinstance(node, Literal):
        return node.n3()
    return "<%s>" % node


def path_text(graph, node, depth=0):
    if depth > 64:
        return "?"
    if isinstance(node, URIRef):
        return "<%s>" % node
    if (node, SH.inversePath, None) in graph:
        return "^(%s)" % path_text(graph, graph.value(node, SH.inversePath), depth + 1)
    if (node, SH.alternativePath, None) in graph:
        items = Collection(graph, graph.value(node, SH.alternativePath))
        return "(%s)" % "|".join(path_text(graph, i, depth + 1) for i in items)
    for word, mark in (("zeroOrMorePath", "*"), ("oneOrMorePath", "+"), ("zeroOrOnePath", "?")):
        inner = graph.value(node, SH[word])
        if inner is not None:
            return "(%s)%s" % (path_text(graph, inner, depth + 1), mark)
    return "(%s)" % "/".join(path_text(graph, i, depth + 1) for i in Collection(graph, node))


def report_of(text):
    """conforms and the multiset of result lines of one Jena report; a line ends with the
    result's messages, sorted."""
    graph = Graph()
    graph.parse(data=text, format="turtle")
    reports = list(graph.subjects(SH.conforms, None))
    if len(reports) != 1:
        raise ValueError("not one validation report")
    conforms = graph.value(reports[0], SH.conforms).toPython()
    lines = collections.Counter()
    for result in graph.objects(reports[0], SH.result):
        path = graph.value(result, SH.resultPath)
        lines[" ".join([
            node_text(graph, graph.value(result, SH.resultSeverity)),
            node_text(graph, graph.value(result, SH.focusNode)),
            path_text(graph, path) if path is not None else "-",
            node_text(graph, graph.value(result, SH.sourceConstraintComponent)),
            node_text(graph, graph.value(result, SH.sourceShape)),
            node_text(graph, graph.value(result, SH.value)) if (result, SH.value, None) in graph
            else "-",
        ] + sorted(message_text(graph, m) for m in graph.objects(result, SH.resultMessage)))] += 1
    return conforms, lines


def components_of(lines):
    """The constraint components named in result lines, without namespace and suffix."""
    found = set()
    for line in lines:
        match = re.search(r"<%s(\w+)ConstraintComponent>" % re.escape(str(SH)), line)
        if match:
            found.add(match.group(1))
    return found


def well_formed(classpath, path):
    """None when Jena's riot finds the document's terms and literals well-formed; else why."""
    try:
        run = subprocess.run(["java", "-cp", classpath, "riotcmd.riot", "--validate", path],
                             capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired as late:
        return "riot did not finish on %s within %d s" % (path, late.timeout)
    if run.returncode != 0:
        # Its warnings go to the logging facade's silent binding: the status is the verdict.
        return ("riot --validate refuses %s (an ill-formed term or literal) %s" %
                (path, run.stderr.strip()[-2000:])).strip()
    return None


def orders_of(path):
    graph = Graph()
    graph.parse(path, format="turtle")
    out = {}
    for shape, value in graph.subject_objects(SH.order):
        number = float(value.toPython())
        out[str(shape)] = "nan" if number != number else repr(number)
    return out


def write_back(tool, shapes, written):
    """None when the tool wrote the shapes back into `written`, else why not."""
    try:
        back = subprocess.run([tool, shapes], capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        return "the loader did not write it back within 120 s"
    if back.returncode != 0:
        return "the loader did not write it back: %s" % back.stderr.strip()
    with open(written, "w", encoding="utf-8") as out:
        out.writelines(prefix_lines(shapes))
        out.write(back.stdout)
    return None


def jena(classpath, shapes, data):
    try:
        run = subprocess.run(["java", "-cp", classpath, "shacl.shacl", "validate", "--shapes",
                              shapes, "--data", data], capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired as late:
        raise RuntimeError("Jena did not finish on %s within %d s" % (shapes, late.timeout))
    if run.returncode != 0:
        raise RuntimeError("Jena failed on %s: %s" % (shapes, run.stderr.strip()[-2000:]))
    return report_of(run.stdout)


def cases(data_dir):
    out = [("all-components", os.path.join(data_dir, "shapes.ttl"),
            os.path.join(data_dir, "data.ttl"))]
    folder = os.path.join(data_dir, "jena")
    for name in sorted(os.listdir(folder)):
        if name.endswith(".shapes.ttl"):
            case = name[: -len(".shapes.ttl")]
            out.append((case, os.path.join(folder, name),
                        os.path.join(folder, case + ".data.ttl")))
    return out


def shapes_only(data_dir):
    folder = os.path.join(data_dir, "jena")
    return [(name[: -len(".shapes-only.ttl")], os.path.join(folder, name))
            for name in sorted(os.listdir(folder)) if name.endswith(".shapes-only.ttl")]


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    tool, data_dir = sys.argv[1], sys.argv[2]
    if shutil.which("java") is None:
        skip("java not found")
    scratch = tempfile.mkdtemp(prefix="zinq-shacl-jena-")
    failed = []
    reached = set()
    try:
        try:
            classpath = jena_classpath(scratch)
        except (OracleFault, OSError, zipfile.BadZipFile, subprocess.SubprocessError) as fault:
            print("FAIL: Jena's classpath: %s" % fault)
            return 1
        for case, shapes, data in cases(data_dir):
            written = os.path.join(scratch, case + ".written.ttl")
            fault = write_back(tool, shapes, written) or well_formed(classpath, written)
            if fault:
                failed.append(case)
                print("FAIL %s: %s" % (case, fault))
                continue
            try:
                original = jena(classpath, shapes, data)
                ours = jena(classpath, written, data)
            except (RuntimeError, ValueError) as fault:
                failed.append(case)
                print("FAIL %s: %s" % (case, fault))
                continue
            reached.update(components_of(original[1]))
            if not original[1]:
                failed.append(case)
                print("FAIL %s: the original shapes report no results on the case's data" % case)
                continue
            if original == ours:
                print("ok %s: conforms %s, %d results" % (case, str(original[0]).lower(),
                                                          sum(original[1].values())))
                continue
            failed.append(case)
            print("FAIL %s: conforms %s against the originals, %s written back" %
                  (case, original[0], ours[0]))
            for line in sorted((original[1] - ours[1]).elements()):
                print("  only with the original shapes: " + line)
            for line in sorted((ours[1] - original[1]).elements()):
                print("  only with the written shapes: " + line)
        for case, shapes in shapes_only(data_dir):
            written = os.path.join(scratch, case + ".written.ttl")
            fault = write_back(tool, shapes, written) or well_formed(classpath, written)
            if not fault and orders_of(shapes) != orders_of(written):
                fault = "sh:order %s against the originals, %s written back" % (
                    sorted(orders_of(shapes).items()), sorted(orders_of(written).items()))
            if fault:
                failed.append(case)
                print("FAIL %s: %s" % (case, fault))
            else:
                print("ok %s: written back well-formed, %d orders kept" %
                      (case, len(orders_of(shapes))))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    missing = [name for name in REQUIRED_COMPONENTS if name not in reached]
    if missing:
        failed.append("components")
        print("FAIL: no case reports " + ", ".join(missing))
    if failed:
        print("failed: " + " ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

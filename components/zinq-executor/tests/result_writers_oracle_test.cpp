// Every result format read back by outside readers: JSON through jq and python's json, XML
// through xmllint and python's ElementTree, CSV and TSV through python's csv module (TSV cells
// then read as N-Triples terms), Turtle through serdi and rapper, compared with rdflib as
// graphs. The values are a table of hostile terms; each must come back exactly (CSV by its
// lossy rules). Tests skip when a reader is not installed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/executor/result_writers.hpp>

#include "python_oracle.hpp"
#include "writer_terms.hpp"

namespace zinq::executor {
namespace {

using namespace testing;

// Reads one document and prints a listing: "vars" and the hex of each name, then one line per
// bound cell: row, hex of the variable name (CSV: column number) and the value in a canonical
// form (U iri, L literal, B blank node, T(s,p,o) triple term; texts in hex). For Turtle the
// input also holds the expected triples in that form, and the script prints, per reader, the
// triple count and whether the graphs are isomorphic.
constexpr const char* kReaderScript = R"PY(
import sys, json, csv, io, subprocess, shutil, os, tempfile
import xml.etree.ElementTree as ET

raw = sys.stdin.buffer.read()
fmt, _, doc = raw.partition(b'\n')
fmt = fmt.decode()

def h(s): return s.encode('utf-8').hex()
def iri(t): return 'U' + h(t)
def lit(v, lang, dt): return 'L' + h(v) + '@' + (lang or '') + '^' + (h(dt) if dt else '')
def bnode(l): return 'B' + l
def triple(s, p, o): return 'T(' + s + ',' + p + ',' + o + ')'

def need(tool):
    if shutil.which(tool) is None:
        print('SKIP ' + tool + ' is not installed')
        sys.exit(0)

def run(args, data=None):
    r = subprocess.run(args, input=data, capture_output=True)
    return r.returncode, r.stdout, r.stderr

def unescape(s, i):
    c = s[i + 1]
    simple = {'t': '\t', 'b': '\b', 'n': '\n', 'r': '\r', 'f': '\f', '"': '"', "'": "'", '\\': '\\'}
    if c in simple: return simple[c], i + 2
    if c == 'u': return chr(int(s[i + 2:i + 6], 16)), i + 6
    if c == 'U': return chr(int(s[i + 2:i + 10], 16)), i + 10
    raise ValueError('bad escape %r' % s[i:i + 6])

def parse_iri(s, i):
    assert s[i] == '<'
    i += 1
    out = []
    while s[i] != '>':
        if s[i] == '\\':
            ch, i = unescape(s, i)
            out.append(ch)
        else:
            out.append(s[i])
            i += 1
    return ''.join(out), i + 1

def ws(s, i):
    while i < len(s) and s[i] in ' \t': i += 1
    return i

def ascii_alnum(c): return c.isascii() and c.isalnum()

def parse_term(s, i):
    if s.startswith('<<', i):
        i = ws(s, i + 2); a, i = parse_term(s, i)
        i = ws(s, i); b, i = parse_term(s, i)
        i = ws(s, i); c, i = parse_term(s, i)
        i = ws(s, i)
        assert s.startswith('>>', i)
        return triple(a, b, c), i + 2
    if s[i] == '<':
        t, i = parse_iri(s, i)
        return iri(t), i
    if s[i] == '"':
        i += 1
        out = []
        while s[i] != '"':
            if s[i] == '\\':
                ch, i = unescape(s, i)
                out.append(ch)
            else:
                out.append(s[i])
                i += 1
        i += 1
        lang = dt = None
        if i < len(s) and s[i] == '@':
            j = i + 1
            while j < len(s) and (ascii_alnum(s[j]) or s[j] == '-'): j += 1
            lang = s[i + 1:j]
            i = j
        if s.startswith('^^', i):
            dt, i = parse_iri(s, i + 2)
        return lit(''.join(out), lang, dt), i
    if s.startswith('_:', i):
        j = i + 2
        while j < len(s) and (ascii_alnum(s[j]) or s[j] in '_-.'): j += 1
        while s[j - 1] == '.': j -= 1
        return bnode(s[i + 2:j]), j
    if s[i] == '?':
        # A variable bound as a value: JSON and XML write it as a literal of its name.
        j = i + 1
        while j < len(s) and (ascii_alnum(s[j]) or s[j] == '_'): j += 1
        return lit(s[i + 1:j], None, None), j
    raise ValueError('not a term at %d: %r' % (i, s[i:i + 30]))

def json_term(v):
    t = v['type']
    if t == 'uri': return iri(v['value'])
    if t == 'literal': return lit(v['value'], v.get('xml:lang'), v.get('datatype'))
    if t == 'bnode': return bnode(v['value'])
    if t == 'triple':
        x = v['value']
        return triple(json_term(x['subject']), json_term(x['predicate']), json_term(x['object']))
    raise ValueError(t)

if fmt == 'json':
    need('jq')
    rc, out, err = run(['jq', '-c', '.'], doc)
    if rc != 0:
        print('FAIL jq: ' + err.decode(errors='replace'))
        sys.exit(0)
    j = json.loads(out.decode('utf-8'))
    print('vars ' + ' '.join(h(v) for v in j['head']['vars']))
    for n, b in enumerate(j['results']['bindings']):
        for k, v in b.items(): print('%d %s %s' % (n, h(k), json_term(v)))
elif fmt == 'xml':
    need('xmllint')
    rc, out, err = run(['xmllint', '--noout', '-'], doc)
    if rc != 0:
        print('FAIL xmllint: ' + err.decode(errors='replace'))
        sys.exit(0)
    ns = '{http://www.w3.org/2005/sparql-results#}'
    lang_attr = '{http://www.w3.org/XML/1998/namespace}lang'
    root = ET.fromstring(doc)
    def xml_term(e):
        tag = e.tag[len(ns):]
        text = e.text or ''
        if tag == 'uri': return iri(text)
        if tag == 'bnode': return bnode(text)
        if tag == 'literal': return lit(text, e.get(lang_attr), e.get('datatype'))
        if tag == 'triple':
            return triple(xml_term(e.find(ns + 'subject')[0]), xml_term(e.find(ns + 'predicate')[0]),
                          xml_term(e.find(ns + 'object')[0]))
        raise ValueError(tag)
    print('vars ' + ' '.join(h(v.get('name')) for v in root.find(ns + 'head').findall(ns + 'variable')))
    for n, r in enumerate(root.find(ns + 'results').findall(ns + 'result')):
        for b in r.findall(ns + 'binding'): print('%d %s %s' % (n, h(b.get('name')), xml_term(b[0])))
elif fmt == 'csv':
    text = doc.decode('utf-8')
    rows = list(csv.reader(io.StringIO(text, newline=''), strict=True))
    print('vars ' + ' '.join(h(v) for v in rows[0]))
    for n, r in enumerate(rows[1:]):
        for k, cell in enumerate(r): print('%d %d %s' % (n, k, h(cell)))
elif fmt == 'tsv':
    text = doc.decode('utf-8')
    rows = list(csv.reader(io.StringIO(text, newline=''), delimiter='\t', quoting=csv.QUOTE_NONE, strict=True))
    names = [v[1:] for v in rows[0]]
    print('vars ' + ' '.join(h(v) for v in names))
    for n, r in enumerate(rows[1:]):
        assert len(r) == len(names), r
        for k, cell in enumerate(r):
            if cell == '': continue
            t, end = parse_term(cell, 0)
            assert end == len(cell), cell
            print('%d %s %s' % (n, h(names[k]), t))
elif fmt == 'turtle':
    import rdflib
    from rdflib.compare import isomorphic
    count_line, _, rest = doc.partition(b'\n')
    lines = rest.split(b'\n')
    expected = [l.decode() for l in lines[:int(count_line)]]
    doc = b'\n'.join(lines[int(count_line):])
    def to_node(c):
        if c[0] == 'U': return rdflib.URIRef(bytes.fromhex(c[1:]).decode())
        if c[0] == 'B': return rdflib.BNode(c[1:])
        value, _, rest = c[1:].partition('@')
        lang, _, dt = rest.partition('^')
        return rdflib.Literal(bytes.fromhex(value).decode(), lang=lang or None,
                              datatype=rdflib.URIRef(bytes.fromhex(dt).decode()) if dt else None)
    def graph(canonical):
        g = rdflib.Graph()
        for t in canonical:
            s, p, o = t[2:-1].split(',')
            g.add((to_node(s), to_node(p), to_node(o)))
        return g
    want = graph(expected)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, 'doc.ttl')
        with open(path, 'wb') as f: f.write(doc)
        for reader, args in (('serdi', ['serdi', '-i', 'turtle', '-o', 'ntriples', path, 'http://example.org/base']),
                             ('rapper', ['rapper', '-q', '-i', 'turtle', '-o', 'ntriples', path, 'http://example.org/base'])):
            need(reader)
            rc, out, err = run(args)
            if rc != 0:
                print('%s refused %s' % (reader, err.decode(errors='replace').replace('\n', ' ')))
                continue
            got = []
            for line in out.decode('utf-8').split('\n'):
                if not line.strip(): continue
                i = 0
                s, i = parse_term(line, i); i = ws(line, i)
                p, i = parse_term(line, i); i = ws(line, i)
                o, i = parse_term(line, i); i = ws(line, i)
                assert line[i] == '.', line
                got.append(triple(s, p, o))
            print('%s %d %s' % (reader, len(got), 'isomorphic' if isomorphic(graph(got), want) else 'different'))
)PY";

// Gives two lowercase digits per byte, as Python's bytes.hex() does, so that listings from both
// sides can be compared as plain text. An empty text gives an empty string.
std::string hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading the bytes as unsigned matters for non-ASCII text: 0xC3 splits into 12 and 3 and gives
  // "c3", while a negative char would shift to a negative index into kDigits.
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// The canonical form the reader script prints for a term that JSON, XML and TSV carry exactly.
std::string canonical(const TermPattern& term) {
  // The leading letter is the one the script's iri, lit, bnode and triple helpers write. Texts go
  // in hex so that a comma, a bracket or a line break inside a value cannot be taken for a
  // separator of this form.
  if (const auto* i = std::get_if<algebra::IriRef>(&term)) return "U" + hex(iri_ref_text(*i));
  if (std::holds_alternative<algebra::RdfType>(term)) return "U" + hex(vocab::kRdfType);
  // The expected label is what printed_blank_label returns, not the raw one, because labels in the
  // table such as the empty one or one with spaces are not valid blank node labels as they stand.
  if (const auto* b = std::get_if<algebra::BlankNodeLabel>(&term)) return "B" + printed_blank_label(b->label);
  // The result formats have no term for a variable, so it is expected as a plain literal of its
  // name: ?name gives L6e616d65@^. The script's TSV parser turns a cell that starts with a
  // question mark into the same form.
  if (const auto* v = std::get_if<algebra::PatternVariable>(&term)) return "L" + hex(v->name) + "@^";
  if (std::holds_alternative<algebra::TermList>(term)) return "L" + hex(algebra::render_term(term)) + "@^";
  if (const auto* l = std::get_if<algebra::PatternLiteral>(&term)) {
    // Both separators are written even when nothing follows them: "chat"@fr gives L63686174@fr^
    // and the plain empty string gives L@^. The tag stays as it is and the datatype is in hex, as
    // in the script's lit helper.
    return "L" + hex(l->value) + "@" + l->lang.value_or("") + "^" +
           (l->datatype ? hex(iri_ref_text(*l->datatype)) : "");
  }
  // std::get throws when the term is not a triple term, so a further kind of term would need a
  // branch of its own above this line.
  const auto& t = std::get<algebra::TripleTerm>(term);
  // The parts may be triple terms themselves, so the form nests: a triple term as subject gives
  // T(T(...),U...,L...).
  return "T(" + canonical(*t.subject) + "," + canonical(*t.predicate) + "," + canonical(*t.object) + ")";
}

// Quotes a text only when it holds a comma, a quote, a line feed or a carriage return; spaces
// alone leave it bare. Quotes inside are doubled, so a,"b" becomes "a,""b""" and a CSV reader gets
// the first text back.
std::string csv_quoted(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The text a CSV reader gives back for a cell: the lossy CSV value of the term.
std::string csv_value(const TermPattern& term) {
  // The kind of term is lost here: an IRI and a literal with the same text give the same cell. A
  // blank node alone keeps a mark, its _: prefix.
  if (const auto* i = std::get_if<algebra::IriRef>(&term)) return iri_ref_text(*i);
  if (std::holds_alternative<algebra::RdfType>(term)) return std::string(vocab::kRdfType);
  if (const auto* b = std::get_if<algebra::BlankNodeLabel>(&term)) return "_:" + printed_blank_label(b->label);
  if (const auto* v = std::get_if<algebra::PatternVariable>(&term)) return v->name;
  if (std::holds_alternative<algebra::TermList>(term)) return algebra::render_term(term);
  // Language tag and datatype are dropped, so the integer 42 and a plain "42" both read back as
  // 42.
  if (const auto* l = std::get_if<algebra::PatternLiteral>(&term)) return l->value;
  const auto& t = std::get<algebra::TripleTerm>(term);
  // Quoting inside a triple term is part of the cell's own text. The writer's quoting of the whole
  // cell comes on top of it, and the CSV reader has already removed that outer layer when the
  // value is compared.
  auto part = [](const TermPattern& p) {
    // A part that is itself a triple term is always one quoted field.
    if (!std::holds_alternative<algebra::TripleTerm>(p)) return csv_quoted(csv_value(p));
    // This branch quotes without looking for special characters, so a nested term made only of
    // IRIs is quoted too. Quotes that the inner call has written are doubled once more: a part
    // "a,b" inside the nested term becomes ""a,b"".
    std::string out = "\"";
    for (char c : csv_value(p)) {
      if (c == '"') out += '"';
      out += c;
    }
    return out + "\"";
  };
  // With the object a,"b" the term reads << subject predicate "a,""b""" >>, with single spaces
  // between the parts.
  return "<< " + part(*t.subject) + " " + part(*t.predicate) + " " + part(*t.object) + " >>";
}

// The variables are the columns the writer is told to list, in that order. A row may leave some of
// them unbound and may bind others that are not listed, so the two members need not agree.
struct Table {
  std::vector<std::string> variables;
  std::vector<Solution> rows;
};

// Hostile values that every format can hold. Each row binds "v"; some bind "w"; "unused" is
// never bound, and "hidden" is bound but not listed.
Table hostile_table() {
  // The comma in the datatype IRI checks that a separator is handled there as well as in the value
  // "5,5" that carries it.
  const std::string dt_comma = "http://example.org/dt#a,b";
  // The position of a value is its row number in the listings, and it also decides which value is
  // bound to "w" below, so adding or moving an entry changes the pairs.
  const std::vector<TermPattern> values = {
      plain("quotes \" and ' apostrophe"),
      plain("comma, and ; semicolon"),
      plain("line\nfeed, crlf\r\nand lone\rreturn"),
      plain("tab\there and backslash \\ and \\n not an escape"),
      plain("]]> and <tag attr=\"x\">&amp;</tag> and &#13;"),
      plain(""),
      plain(" leading and trailing spaces "),
      plain("\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xe2\x80\xa8 \xef\xbb\xbf"),
      plain("?s\t?p\n<http://x> \"y\" ."),
      tagged("chat", "fr"),
      tagged("colour", "en-GB"),
      tagged("x, \"y\"", "zh-Hant-TW"),
      integer("42"),
      lit("-3", "http://www.w3.org/2001/XMLSchema#negativeInteger"),
      lit("5,5", dt_comma),
      lit("1.0E6", vocab::kXsdDouble),
      lit("v", ""),
      iri_term("http://example.org/a,b"),
      iri_term("http://example.org/\xc3\xa9t\xc3\xa9?q=1&r=2#frag"),
      iri_term("urn:x:y"),
      prefixed("ex", "a b<c>\"d{e}|f^g`h\\i"),
      prefixed("ex", "tab\there"),
      TermPattern(algebra::RdfType{}),
      blank("b0"),
      blank("s1:x"),
      blank("a-b.c"),
      blank(""),
      blank("x y\"z> ."),
      blank("\xc3\xa9"),
      variable("name"),
      list({plain("a,b"), iri_term("http://e/x"), tagged("t", "en")}),
      triple(iri_term("http://e/s"), iri_term("http://e/p"), plain("a,\"b\"\n")),
      triple(triple(blank("x"), iri_term("http://e/p"), iri_term("http://e/o")), iri_term("http://e/q"),
             tagged("v", "en")),
  };
  Table table;
  table.variables = {"v", "w", "unused"};
  for (std::size_t i = 0; i < values.size(); ++i) {
    Solution row;
    // "hidden" goes in first, so a writer that went by a row's bindings instead of the listed
    // variables would produce a cell that expected_listing does not have.
    row.bind("hidden", plain("not listed"));
    row.bind("v", values[i]);
    // Every third row takes a second value from the other end of the table. With 33 values, row 0
    // gets the nested triple term at index 32, row 3 the variable at index 29, and row 30 the text
    // with line breaks at index 2.
    if (i % 3 == 0) row.bind("w", values[values.size() - 1 - i]);
    table.rows.push_back(std::move(row));
  }
  // In the CSV listing this row still has a line for each of the three columns, with nothing after
  // the column number.
  table.rows.push_back(Solution{});  // binds nothing
  return table;
}

// Control characters and the BMP non-characters: JSON, CSV and TSV hold them; XML refuses.
Table control_table() {
  Table table;
  table.variables = {"v"};
  std::string all_controls;
  // The loop starts at 1 because NUL has a text of its own below. It takes in tab, line feed and
  // carriage return, which are separators in CSV or TSV and must come back as part of the value.
  for (int c = 1; c < 0x20; ++c) all_controls += static_cast<char>(c);
  all_controls += '\x7f';
  // The length 10 is needed: "nul", the NUL byte and "inside" make 3 + 1 + 6 bytes, and without it
  // the string would end at the NUL. The third text starts with U+FFFE and U+FFFF in UTF-8.
  for (const std::string& text : {all_controls, std::string("nul\x00inside", 10),
                                  std::string("\xef\xbf\xbe\xef\xbf\xbf non-characters")}) {
    table.rows.push_back(Solution{{"v", plain(text)}});
    // The same text is used again with a language tag, so the path for tagged literals has to
    // escape it as well.
    table.rows.push_back(Solution{{"v", tagged(text, "en")}});
  }
  return table;
}

// Builds the script's output line by line, so the test is one string comparison and the order
// counts: rows first, then variables as listed. For hostile_table the first line is "vars 76 77
// 756e75736564", and row 9 in JSON starts with "9 76 L63686174@fr^".
std::string expected_listing(const Table& table, ResultFormat format) {
  std::string out = "vars";
  for (const std::string& v : table.variables) out += " " + hex(v);
  out += "\n";
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    // Going through the listed variables, not the row's bindings, is what leaves "hidden" out and
    // gives "unused" its empty CSV cells.
    for (std::size_t k = 0; k < table.variables.size(); ++k) {
      const TermPattern* term = table.rows[r].find(table.variables[k]);
      if (format == ResultFormat::Csv) {
        // CSV has a cell for every column, and an unbound one looks the same as an empty string:
        // row 5, which binds "v" to "", gives "5 0 " just as an unbound cell would.
        out += std::to_string(r) + " " + std::to_string(k) + " " + (term ? hex(csv_value(*term)) : "") + "\n";
      } else if (term != nullptr) {
        // In the other formats an unbound variable gives no line at all, while an empty string
        // does: row 5 gives "5 76 L@^". A TSV writer therefore has to write the empty string as a
        // pair of quotes, since the script skips empty cells.
        out += std::to_string(r) + " " + hex(table.variables[k]) + " " + canonical(*term) + "\n";
      }
    }
  }
  return out;
}

// Each test passes a table through check, which writes it, has the script read it back through
// read, and compares the listing with expected_listing. The Turtle tests call read themselves,
// because their input also carries the expected triples.
class ReadBack : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so read may use *python_ without testing
    // it again.
    python_ = find_python();
    if (!python_) GTEST_SKIP() << "python3 is not installed";
  }

  // The reader's listing of `document` in `format` ("json", "xml", ...).
  std::string read(const std::string& format, const std::string& document) {
    // The script cuts its input at the first line break, so the format name must not contain one;
    // the document after it arrives with its own line breaks unchanged.
    auto out = run_python(*python_, kReaderScript, format + "\n" + document);
    // A failed assertion or a bad escape in the script ends it with a non-zero status, and
    // run_python then returns nothing. This text matches no expected listing, so the comparison
    // fails. A missing tool is different: the script exits normally after a SKIP line.
    if (!out) return "reader script failed";
    return *out;
  }

  // The name picks the branch of the script and has to go with the format, which picks the writer
  // and the shape of the expected listing.
  void check(const Table& table, ResultFormat format, const std::string& name) {
    SCOPED_TRACE(name);
    auto document = write_select_results(table.variables, table.rows, format);
    ASSERT_TRUE(document) << document.error().to_string();
    const std::string listing = read(name, *document);
    // ASSERT and GTEST_SKIP return from this function only, so a test that calls check twice goes
    // on to its second table.
    if (listing.starts_with("SKIP ")) GTEST_SKIP() << listing;
    EXPECT_EQ(listing, expected_listing(table, format)) << *document;
  }

  // Holds the command that find_python found. It is empty only when SetUp has skipped the test.
  std::optional<std::string> python_;
};

// The document has to pass two parsers: jq reads it first, and python's json then reads what jq
// printed.
TEST_F(ReadBack, JsonThroughJq) {
  check(hostile_table(), ResultFormat::Json, "json");
  check(control_table(), ResultFormat::Json, "json");
}

// xmllint checks that the document is well formed, and ElementTree then reads the same bytes. An
// XML parser turns a raw carriage return into a line feed, so row 2 comes back exactly only if the
// writer uses a character reference for it.
TEST_F(ReadBack, XmlThroughXmllint) { check(hostile_table(), ResultFormat::Xml, "xml"); }

// The script opens the text with newline='' so that Python leaves carriage returns inside quoted
// cells alone; otherwise row 2 could not match.
TEST_F(ReadBack, CsvThroughPythonCsv) {
  check(hostile_table(), ResultFormat::Csv, "csv");
  check(control_table(), ResultFormat::Csv, "csv");
}

// The reader runs with quoting off, so a raw tab or line break in a value would split its cell or
// row. The term parser knows no bare numbers either: 42 has to be written in quotes with its
// datatype.
TEST_F(ReadBack, TsvThroughPythonCsvAsNTriplesTerms) {
  check(hostile_table(), ResultFormat::Tsv, "tsv");
  check(control_table(), ResultFormat::Tsv, "tsv");
}

// Graphs that Turtle readers can hold: no triple terms (neither reader reads them), no IRI
// outside IRIREF (both refuse the escaped form, below), no literal with a tag and a datatype.
std::vector<GraphTriple> turtle_graph() {
  // The label b0 occurs among the subjects and the objects, so the graphs are isomorphic only if
  // the writer keeps both uses as one node.
  const std::vector<TermPattern> subjects = {iri_term("http://e/s1"), blank("b0"), blank("s1:x"),
                                             iri_term("http://e/\xc3\xa9"), blank("x y\"z> .")};
  const std::vector<TermPattern> predicates = {iri_term("http://e/p"), TermPattern(algebra::RdfType{}),
                                               iri_term("http://e/q#a,b")};
  const std::vector<TermPattern> objects = {
      plain("quotes \" and ' apostrophe"), plain("line\nfeed\r\n and \ttab \\ backslash"),
      plain("]]> <a> &amp;"), plain(""), plain("\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8"),
      plain(std::string("controls \x01\x1f\x7f")), tagged("chat", "fr"), tagged("x", "zh-Hant-TW"),
      integer("42"), lit("5,5", "http://example.org/dt#a,b"), lit("v", ""), iri_term("http://e/o,1"),
      blank("b0"), blank("a-b.c"), blank(""), list({plain("a"), iri_term("http://e/x")}), plain("?name as text"),
  };
  std::vector<GraphTriple> triples;
  // The 17 objects are each used twice, giving 34 triples. The lists have 5, 3 and 17 entries, so
  // the second round meets other subjects: object 0 goes with subject 0 at i = 0 and with subject
  // 2 at i = 17. No pair of subject and object repeats, so these triples are distinct.
  for (std::size_t i = 0; i < objects.size() * 2; ++i) {
    triples.push_back({subjects[i % subjects.size()], predicates[(i / 2) % predicates.size()],
                       objects[i % objects.size()]});
  }
  // The test expects a count of 35, so the writer has to write the repeated triple too. The
  // comparison of graphs does not see it, because an rdflib graph is a set.
  triples.push_back(triples.front());  // a duplicate
  return triples;
}

TEST_F(ReadBack, TurtleGraphThroughSerdiAndRapperIsIsomorphic) {
  const auto triples = turtle_graph();
  auto document = write_graph_turtle(triples);
  ASSERT_TRUE(document) << document.error().to_string();
  // The script takes this number as the count of expected lines that follow and treats the rest as
  // the Turtle document, so the number must match the lines added in the loop.
  std::string input = std::to_string(triples.size()) + "\n";
  for (const GraphTriple& t : triples) {
    // The script splits a triple at its commas. That works because texts are in hex and
    // turtle_graph has no triple terms, whose nested commas would be split as well.
    input += "T(" + canonical(t.subject) + "," + canonical(t.predicate) + "," + canonical(t.object) + ")\n";
  }
  const std::string listing = read("turtle", input + *document);
  if (listing.starts_with("SKIP ")) GTEST_SKIP() << listing;
  const std::string count = std::to_string(triples.size());
  // Both readers must report the full count and an isomorphic graph, serdi first, since the
  // listing is compared as a whole.
  EXPECT_EQ(listing, "serdi " + count + " isomorphic\nrapper " + count + " isomorphic\n") << *document;
}

TEST_F(ReadBack, AnIriOutsideIrirefCannotInjectTriplesIntoTurtle) {
  // Unescaped, the object would close its IRI and add a second triple.
  const std::vector<GraphTriple> triples = {
      {iri_term("http://e/s"), iri_term("http://e/p"),
       prefixed("http", "//e/o> . <http://evil/s> <http://evil/p> <http://evil/o")}};
  auto document = write_graph_turtle(triples);
  ASSERT_TRUE(document);
  // The object's text contains this start of an IRI after its closing bracket, so finding it in
  // the document would mean that the bracket was written raw.
  EXPECT_EQ(document->find("<http://evil"), std::string::npos) << *document;
  // No expected triples are sent, hence the 0. They would not be used: a reader that refuses the
  // document is reported before any graph is compared, and one that accepts it prints a count,
  // which the checks below do not accept.
  const std::string listing = read("turtle", "0\n" + *document);
  if (listing.starts_with("SKIP ")) GTEST_SKIP() << listing;
  // Both readers refuse the escaped characters; neither reads an extra triple.
  EXPECT_TRUE(listing.starts_with("serdi refused ")) << listing;
  // The script replaces line breaks in error messages by spaces, so a match after a line break is
  // the start of rapper's own line and not a part of serdi's message.
  EXPECT_NE(listing.find("\nrapper refused "), std::string::npos) << listing;
}

}  // namespace
}  // namespace zinq::executor

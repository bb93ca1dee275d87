/*
 * Renders operator trees, and the terms, paths and expressions in them, as readable text, and can
 * shorten IRIs in such text afterwards. One Writer appends to a single string in reading order;
 * its methods call each other recursively, and an EXISTS expression leads from an expression back
 * to a whole plan. A plan is drawn as a label for each node, with branch lines that grow by one
 * step per level. Shortening is a separate pass over finished text: build_prefix_map orders the
 * namespaces, and compact_iris_in_text takes the first that fits.
 */
#include <algorithm>
#include <type_traits>

#include <zinq/algebra/plan_text.hpp>

namespace zinq::algebra {

namespace {

// Merges several lambdas into one visitor by inheriting their call operators. A visit without a
// catch-all stops compiling when the variant gains an alternative that no lambda accepts, which
// points to the place to extend.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the compiler deduce the lambda types, which cannot be written out, from the braces.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Methods append and return nothing, so the order of calls is the order of the text. No state is
// kept besides the output string; indentation travels as a parameter.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void term(const TermPattern& t) {
    std::visit(
        Overloaded{
            [&](const PatternVariable& v) { put("?", v.name); },
            [&](const IriRef& i) { iri_ref(i); },
            [&](const TermList& list) {
              // Items may be lists or quoted triples themselves, hence the recursion. An empty
              // list prints as [].
              out_ += '[';
              for (std::size_t i = 0; i < list.items.size(); ++i) {
                if (i > 0) out_ += ", ";
                term(list.items[i]);
              }
              out_ += ']';
            },
            [&](const PatternLiteral& l) {
              put("\"", l.value);
              out_ += '"';
              // Language and datatype are tested independently, each adding its own suffix:
              // "chat"@fr, or a value followed by ^^ and the datatype's IRI.
              if (l.lang) put("@", *l.lang);
              if (l.datatype) {
                out_ += "^^";
                iri_ref(*l.datatype);
              }
            },
            [&](const BlankNodeLabel& b) { put("_:", b.label); },
            [&](const RdfType&) { out_ += 'a'; },
            [&](const TripleTerm& tt) {
              out_ += "<< ";
              term(*tt.subject);
              out_ += ' ';
              term(*tt.predicate);
              out_ += ' ';
              term(*tt.object);
              out_ += " >>";
            },
        },
        static_cast<const TermPattern::variant&>(t));
  }

  // A full IRI gets angle brackets, the marks compact_iris_in_text searches for. A prefixed name
  // is written as prefix:local without them, so that pass has nothing to replace in it.
  void iri_ref(const IriRef& i) {
    if (i.is_full()) {
      put("<", i.full().text());
      out_ += '>';
    } else {
      const auto& p = std::get<PrefixedName>(i);
      put(p.prefix, ":");
      out_ += p.local;
    }
  }

  // For places that hold an Iri itself and not an IriRef, such as graph names, custom functions
  // and the source of a Load.
  void iri(const iri::Iri& i) {
    put("<", i.text());
    out_ += '>';
  }

  void triple(const TriplePattern& p) {
    term(p.subject);
    out_ += ' ';
    term(p.predicate);
    out_ += ' ';
    term(p.object);
    if (p.graph) {
      out_ += " GRAPH ";
      term(*p.graph);
    }
  }

  // Recursion ends at a predicate or a negated set. The inverse mark goes before its operand and
  // the repetition marks after it, as in SPARQL: ^ex:p, ex:p*.
  void path(const PathExpression& p) {
    std::visit(Overloaded{
                   [&](const PathPredicate& x) { iri_ref(x.iri); },
                   [&](const PathInverse& x) {
                     out_ += '^';
                     path(*x.path);
                   },
                   [&](const PathSequence& x) {
                     path(*x.first);
                     out_ += '/';
                     path(*x.second);
                   },
                   [&](const PathAlternative& x) {
                     path(*x.first);
                     out_ += '|';
                     path(*x.second);
                   },
                   [&](const PathZeroOrMore& x) {
                     path(*x.path);
                     out_ += '*';
                   },
                   [&](const PathOneOrMore& x) {
                     path(*x.path);
                     out_ += '+';
                   },
                   [&](const PathZeroOrOne& x) {
                     path(*x.path);
                     out_ += '?';
                   },
                   [&](const NegatedPropertySet& x) {
                     // The parentheses are written for one IRI too, so a set of ex:p alone prints
                     // as !(ex:p).
                     out_ += "!(";
                     for (std::size_t i = 0; i < x.iris.size(); ++i) {
                       if (i > 0) out_ += '|';
                       iri_ref(x.iris[i]);
                     }
                     out_ += ')';
                   },
               },
               static_cast<const PathExpression::variant&>(p));
  }

  // An empty list adds nothing, so a call without arguments comes out as NOW().
  void expressions(const std::vector<Expression>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ", ";
      expression(list[i]);
    }
  }

  // Leaves the parenthesis open on purpose of its callers: expression may still add a separator
  // before closing it, while a Group label closes it at once. A new caller has to write the ")"
  // itself.
  void aggregate_head(const Aggregate& a) {
    // The IRI is printed only if the kind is Custom and an IRI is set; otherwise the name comes
    // from the table.
    if (a.kind == AggregateKind::Custom && a.custom) {
      iri(*a.custom);
    } else {
      out_ += aggregate_kind_name(a.kind);
    }
    out_ += '(';
    if (a.distinct) out_ += "DISTINCT ";
    if (a.argument) {
      expression(*a.argument);
    } else {
      // No argument means the aggregate counts whole solutions: COUNT(*), or COUNT(DISTINCT *)
      // with the flag above.
      out_ += '*';
    }
  }

  void expression(const Expression& e) {
    std::visit(Overloaded{
                   [&](const Leaf& x) { term(x.term); },
                   [&](const Binary& x) {
                     // Each binary operation brings its own parentheses, so nesting is visible
                     // without knowing precedence: a sum inside a product prints as ((?a + ?b) *
                     // ?c). A unary operator needs none, since a binary operand already has them:
                     // !(?a = ?b).
                     out_ += '(';
                     expression(*x.left);
                     put(" ", binary_operator_symbol(x.op));
                     out_ += ' ';
                     expression(*x.right);
                     out_ += ')';
                   },
                   [&](const Unary& x) {
                     out_ += unary_operator_symbol(x.op);
                     expression(*x.operand);
                   },
                   [&](const Bound& x) {
                     // Bound stores a bare variable name and not a term, so the "?" is added here.
                     put("BOUND(?", x.variable);
                     out_ += ')';
                   },
                   [&](const If& x) {
                     out_ += "IF(";
                     expression(*x.condition);
                     out_ += ", ";
                     expression(*x.then);
                     out_ += ", ";
                     expression(*x.otherwise);
                     out_ += ')';
                   },
                   [&](const Coalesce& x) {
                     out_ += "COALESCE(";
                     expressions(x.arguments);
                     out_ += ')';
                   },
                   [&](const In& x) {
                     expression(*x.operand);
                     out_ += " IN (";
                     expressions(x.list);
                     out_ += ')';
                   },
                   [&](const NotIn& x) {
                     expression(*x.operand);
                     out_ += " NOT IN (";
                     expressions(x.list);
                     out_ += ')';
                   },
                   [&](const FunctionCall& x) {
                     put(builtin_function_name(x.function), "(");
                     expressions(x.arguments);
                     out_ += ')';
                   },
                   [&](const CustomFunction& x) {
                     iri(x.iri);
                     out_ += '(';
                     expressions(x.arguments);
                     out_ += ')';
                   },
                   [&](const Aggregate& x) {
                     aggregate_head(x);
                     // Goes inside the parenthesis that aggregate_head left open, giving
                     // GROUP_CONCAT(?x; separator=",").
                     if (x.separator) {
                       put("; separator=\"", *x.separator);
                       out_ += '"';
                     }
                     out_ += ')';
                   },
                   [&](const Exists& x) {
                     if (x.negated) out_ += "NOT ";
                     out_ += "EXISTS { ";
                     // A whole plan is embedded in the expression. It starts from an empty prefix,
                     // so its lines are not indented under the surrounding node, and it ends with
                     // a newline, which puts the closing brace on a line of its own. Text from
                     // expression can therefore span several lines.
                     plan(*x.pattern);
                     out_ += " }";
                   },
               },
               static_cast<const Expression::variant&>(e));
  }

  void graph_target(const GraphTarget& t) {
    std::visit(Overloaded{
                   [&](const SingleGraph& g) {
                     out_ += "GRAPH ";
                     iri(g.iri);
                   },
                   [&](const DefaultGraph&) { out_ += "DEFAULT"; },
                   [&](const NamedGraphs&) { out_ += "NAMED"; },
                   [&](const AllGraphs&) { out_ += "ALL"; },
               },
               t);
  }

  void quoted(std::string_view text) {
    out_ += '"';
    out_ += text;
    out_ += '"';
  }

  // Writes one node's own text, without its operands and without a final newline. The caller has
  // already written the start of the first line; indent is for further lines, which so far only a
  // Bgp with several patterns produces. A new label that spans lines must start each of them with
  // indent, or it breaks the branch lines of the tree.
  void label(const AlgebraOp& op, std::string_view indent) {
    std::visit(
        Overloaded{
            [&](const Bgp& x) {
              out_ += "Bgp";
              // No pattern prints the bare word Bgp, one pattern stays on the same line, and
              // several get a line each.
              if (x.patterns.size() == 1) {
                out_ += " { ";
                triple(x.patterns[0]);
                out_ += " }";
              } else if (x.patterns.size() > 1) {
                out_ += " {";
                for (std::size_t i = 0; i < x.patterns.size(); ++i) {
                  out_ += '\n';
                  // Pattern lines sit four columns inside indent. For a last child of the root,
                  // indent is four blanks, so patterns start after eight; for an earlier child it
                  // begins with a bar, which keeps the line to the next sibling unbroken.
                  put(indent, "    ");
                  triple(x.patterns[i]);
                  // The dot separates patterns, so the last one has none.
                  if (i + 1 < x.patterns.size()) out_ += " .";
                }
                out_ += '\n';
                put(indent, "}");
              }
            },
            [&](const LeftJoin& x) {
              out_ += "LeftJoin";
              // The bracket is left out when there is no condition, which tells a plain LeftJoin
              // from one with an expression.
              if (x.expression) {
                out_ += " [";
                expression(*x.expression);
                out_ += ']';
              }
            },
            [&](const Filter& x) {
              out_ += "Filter [";
              expression(x.expression);
              out_ += ']';
            },
            [&](const Graph& x) {
              out_ += "Graph [";
              term(x.graph);
              out_ += ']';
            },
            [&](const Extend& x) {
              put("Extend [?", x.variable);
              out_ += " = ";
              expression(x.expression);
              out_ += ']';
            },
            [&](const Project& x) {
              out_ += "Project [";
              variables(x.variables);
              out_ += ']';
            },
            [&](const Order& x) {
              out_ += "Order [";
              for (std::size_t i = 0; i < x.conditions.size(); ++i) {
                if (i > 0) out_ += ", ";
                out_ += x.conditions[i].ascending ? "ASC(" : "DESC(";
                expression(x.conditions[i].expression);
                out_ += ')';
              }
              out_ += ']';
            },
            [&](const Slice& x) {
              // The offset is shown even when it is 0, the limit only when one is set, so limit=0
              // and no limit stay distinct. The temporary from to_string lives until the statement
              // ends, long enough for put to copy it.
              put("Slice [offset=", std::to_string(x.offset));
              if (x.limit) put(", limit=", std::to_string(*x.limit));
              out_ += ']';
            },
            [&](const Group& x) {
              out_ += "Group [";
              for (std::size_t i = 0; i < x.keys.size(); ++i) {
                if (i > 0) out_ += ", ";
                term(x.keys[i]);
              }
              // The semicolon separates keys from aggregates: Group [?g; ?n = COUNT(*)]. Without
              // keys the text starts with it, as in Group [; ?n = COUNT(*)], which marks what
              // follows as aggregates.
              if (!x.aggregates.empty()) {
                out_ += "; ";
                for (std::size_t i = 0; i < x.aggregates.size(); ++i) {
                  if (i > 0) out_ += ", ";
                  put("?", x.aggregates[i].variable);
                  out_ += " = ";
                  aggregate_head(x.aggregates[i].aggregate);
                  // Closes the parenthesis opened by aggregate_head. The separator of an aggregate
                  // is not part of this label.
                  out_ += ')';
                }
              }
              out_ += ']';
            },
            [&](const Service& x) {
              out_ += "Service";
              if (x.silent) out_ += " SILENT";
              out_ += " [";
              term(x.endpoint);
              out_ += ']';
            },
            [&](const VarLengthExpand& x) {
              // Gives, for example, VarLengthExpand [?a -?e-> ?b, Out, 1..3]. The arrow is drawn
              // the same way for each direction; the word after it tells which one applies.
              put("VarLengthExpand [?", x.from);
              put(" -?", x.edge);
              put("-> ?", x.to);
              out_ += ", ";
              out_ += x.direction == ExpandDirection::Out  ? "Out"
                      : x.direction == ExpandDirection::In ? "In"
                                                           : "Both";
              put(", ", std::to_string(x.min));
              out_ += "..";
              // The largest 64-bit value stands for no upper bound and prints as ∞ in place of a
              // twenty-digit number.
              if (x.max == std::numeric_limits<std::uint64_t>::max()) {
                out_ += "∞";
              } else {
                out_ += std::to_string(x.max);
              }
              if (!x.types.empty()) {
                out_ += ", types=[";
                for (std::size_t i = 0; i < x.types.size(); ++i) {
                  if (i > 0) out_ += ", ";
                  term(x.types[i]);
                }
                out_ += ']';
              }
              out_ += ']';
            },
            [&](const Path& x) {
              out_ += "Path { ";
              term(x.pattern.subject);
              out_ += ' ';
              path(x.pattern.path);
              out_ += ' ';
              term(x.pattern.object);
              out_ += " }";
              // The graph follows the closing brace here, whereas triple writes it straight after
              // the object, inside the braces of a Bgp.
              if (x.pattern.graph) {
                out_ += " GRAPH ";
                term(*x.pattern.graph);
              }
            },
            [&](const Values& x) {
              out_ += "Values [";
              variables(x.variables);
              // Only the number of rows is given, which keeps the label to one line however much
              // data there is: Values [?x] (3 rows). Templates and quads below are counted in the
              // same way.
              put("] (", std::to_string(x.rows.size()));
              out_ += " rows)";
            },
            [&](const Construct& x) {
              put("Construct (", std::to_string(x.templates.size()));
              out_ += " triples)";
            },
            [&](const Describe& x) {
              out_ += "Describe [";
              for (std::size_t i = 0; i < x.targets.size(); ++i) {
                if (i > 0) out_ += ", ";
                term(x.targets[i]);
              }
              out_ += ']';
            },
            [&](const InsertData& x) {
              put("InsertData (", std::to_string(x.quads.size()));
              out_ += " quads)";
            },
            [&](const DeleteData& x) {
              put("DeleteData (", std::to_string(x.quads.size()));
              out_ += " quads)";
            },
            [&](const Modify& x) {
              put("Modify [delete=", std::to_string(x.delete_quads.size()));
              put(", insert=", std::to_string(x.insert_quads.size()));
              out_ += ']';
            },
            [&](const Load& x) {
              out_ += "Load";
              if (x.silent) out_ += " SILENT";
              out_ += ' ';
              iri(x.source);
            },
            [&](const GraphManagement& x) { graph_management(x.operation); },
            [&](const Branch& x) {
              out_ += "Branch [";
              quoted(x.name);
              out_ += ']';
            },
            [&](const Delta& x) {
              out_ += "Delta [";
              quoted(x.from);
              out_ += " -> ";
              quoted(x.to);
              out_ += ']';
            },
            [&](const History& x) {
              out_ += "History [";
              quoted(x.name);
              out_ += ']';
            },
            [&](const BranchManagement& x) {
              // Whatever is not a CreateBranch is taken to be a DropBranch: std::get throws for
              // any other alternative, so a new branch operation needs a case of its own before
              // the else.
              if (const auto* create = std::get_if<CreateBranch>(&x.operation)) {
                out_ += "CreateBranch [";
                quoted(create->name);
                if (create->from) {
                  out_ += " FROM ";
                  quoted(*create->from);
                }
              } else {
                out_ += "DropBranch [";
                quoted(std::get<DropBranch>(x.operation).name);
              }
              out_ += ']';
            },
            // Join, Union, Distinct, Reduced, Minus, Lateral, Empty, Ask: the name alone.
            [&](const auto&) { out_ += kind_name(op); },
        },
        static_cast<const AlgebraOp::variant&>(op));
  }

  // SILENT comes right after the operation's name in each case. Create writes its GRAPH keyword
  // itself because it holds a bare IRI and not a GraphTarget.
  void graph_management(const GraphOperation& operation) {
    std::visit(Overloaded{
                   [&](const ClearGraph& x) { target_op("Clear", x.silent, x.target); },
                   [&](const DropGraph& x) { target_op("Drop", x.silent, x.target); },
                   [&](const CreateGraph& x) {
                     out_ += "Create";
                     if (x.silent) out_ += " SILENT";
                     out_ += " GRAPH ";
                     iri(x.graph);
                   },
                   [&](const AddGraph& x) { transfer("Add", x.silent, x.source, x.destination); },
                   [&](const CopyGraph& x) {
                     transfer("Copy", x.silent, x.source, x.destination);
                   },
                   [&](const MoveGraph& x) {
                     transfer("Move", x.silent, x.source, x.destination);
                   },
               },
               operation);
  }

  // Serves Clear and Drop in full, for example Clear SILENT DEFAULT, and is the first half of
  // transfer.
  void target_op(std::string_view name, bool silent, const GraphTarget& target) {
    out_ += name;
    if (silent) out_ += " SILENT";
    out_ += ' ';
    graph_target(target);
  }

  // The source takes the place of the single target, then the destination follows: Copy GRAPH
  // <urn:a> TO DEFAULT.
  void transfer(std::string_view name, bool silent, const GraphTarget& source,
                const GraphTarget& destination) {
    target_op(name, silent, source);
    out_ += " TO ";
    graph_target(destination);
  }

  void variables(const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out_ += ", ";
      put("?", names[i]);
    }
  }

  // The root has no connector, and its children start at the left margin. The text ends with a
  // newline, which the EXISTS case counts on.
  void plan(const AlgebraOp& root) {
    label(root, "");
    out_ += '\n';
    subtree(root, "");
  }

  // Draws everything below node, whose own label is already written, depth first. The prefix is
  // what stands before the connectors of its children. A Join of two patterns gives a line with
  // ├── for the left one and └── for the right one.
  void subtree(const AlgebraOp& node, const std::string& prefix) {
    const auto kids = children(node);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const bool last = i + 1 == kids.size();
      // One level adds four columns: a bar if siblings still follow, so that their line runs on
      // past this child's subtree, and blanks after the last. A first child of the root passes "│
      // " down, and its own last child "│       ".
      std::string child_prefix = prefix + (last ? "    " : "│   ");
      put(prefix, last ? "└── " : "├── ");
      // The label gets the child's prefix and not this level's, so its extra lines align with the
      // child's own operands.
      label(*kids[i], child_prefix);
      out_ += '\n';
      subtree(*kids[i], child_prefix);
    }
  }

 private:
  // Copies both pieces at once, so views of temporaries may be passed. A char does not convert to
  // a view, hence the separate += for single characters.
  void put(std::string_view a, std::string_view b) {
    out_ += a;
    out_ += b;
  }

  // Not owned: the string has to outlive the Writer. In the render functions it is the local that
  // is returned.
  std::string& out_;
};

}  // namespace

// Ends with a newline, as the last node closes its line. The other render functions add none.
std::string render_plan(const AlgebraOp& op) {
  std::string out;
  Writer(out).plan(op);
  return out;
}

std::string render_term(const TermPattern& term) {
  std::string out;
  Writer(out).term(term);
  return out;
}

std::string render_iri_ref(const IriRef& iri) {
  std::string out;
  Writer(out).iri_ref(iri);
  return out;
}

// Spans several lines if the expression contains an EXISTS, whose plan is drawn in full.
std::string render_expression(const Expression& expression) {
  std::string out;
  Writer(out).expression(expression);
  return out;
}

std::string render_path(const PathExpression& path) {
  std::string out;
  Writer(out).path(path);
  return out;
}

std::string render_triple_pattern(const TriplePattern& pattern) {
  std::string out;
  Writer(out).triple(pattern);
  return out;
}

// Prepares the order that compact_iris_in_text depends on, since that function stops at the first
// namespace that fits.
PrefixMap build_prefix_map(const std::vector<PrefixMapping>& prefixes) {
  PrefixMap map;
  map.entries.reserve(prefixes.size());
  for (const auto& mapping : prefixes) {
    map.entries.push_back({mapping.prefix, std::string(mapping.namespace_iri.text())});
  }
  // Longest namespace first: with urn:a: and urn:a:b: both mapped, urn:a:b:c must be shortened by
  // the second, though the first matches too. The sort is stable, so among equally long
  // namespaces, including the same one under two prefixes, the earlier mapping wins.
  std::stable_sort(map.entries.begin(), map.entries.end(),
                   [](const PrefixMapEntry& a, const PrefixMapEntry& b) {
                     return a.namespace_text.size() > b.namespace_text.size();
                   });
  return map;
}

// Replaces a span from "<" to the next ">" if its content starts with a known namespace, and
// copies the rest as it is. It works on characters and does not parse the text. The entries must
// be ordered as build_prefix_map leaves them.
std::string compact_iris_in_text(std::string_view text, const PrefixMap& map) {
  if (map.entries.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('<', pos);
    // Without a further complete pair the loop ends, and the append after it copies the remainder
    // from pos, including a "<" that is not closed.
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('>', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    // In "?s <urn:a:b:c>" open is 3 and close is 13, so the content is the 9 characters between
    // them. With ex mapped to urn:a:b:, the 8 characters of the namespace are dropped and "ex:c"
    // is written.
    const std::string_view content = text.substr(open + 1, close - open - 1);
    const PrefixMapEntry* match = nullptr;
    for (const auto& entry : map.entries) {
      if (content.starts_with(entry.namespace_text)) {
        match = &entry;
        break;
      }
    }
    // Content equal to the namespace leaves an empty local part, so only the prefix and its colon
    // remain.
    if (match != nullptr) {
      out += match->prefix;
      out += ':';
      out.append(content.substr(match->namespace_text.size()));
    } else {
      // The length counts both brackets, so an IRI without a matching namespace stays exactly as
      // it was.
      out.append(text.substr(open, close - open + 1));
    }
    // Continues behind the ">", so a replacement is not scanned again and each round moves
    // forward.
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace zinq::algebra

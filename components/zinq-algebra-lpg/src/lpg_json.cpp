/*
 * Serialises a parsed query, a single expression or a match clause to compact JSON. Each public
 * function makes its own JsonWriter, calls one entry method and takes the finished string. The
 * writer descends the tree recursively and appends to one buffer, and the last character of that
 * buffer tells key() whether a comma is due. Empty lists, unset options and false flags are mostly
 * left out, and source spans appear only when they were asked for.
 */
#include <zinq/algebra_lpg/lpg_json.hpp>

#include <cstdio>
#include <string_view>

namespace zinq::algebra_lpg {
namespace {

// Indexed by the numeric value of the enum, here and in the two tables below, so the order must
// follow the enumerators. An operator inserted in the enum but not here shifts the names after it,
// and one added at the end reads past the table.
constexpr std::string_view kBinaryNames[] = {
    "Eq",  "Neq", "Lt",  "Gt",  "Lte", "Gte", "And",        "Or",       "Xor",
    "Add", "Sub", "Mul", "Div", "Mod", "StartsWith", "EndsWith", "Contains"};
constexpr std::string_view kUnaryNames[] = {"Not", "Neg", "Plus"};
constexpr std::string_view kDirectionNames[] = {"Outgoing", "Incoming", "Both"};

// Every object is written as '{', then members that each begin with key(), then '}'. Methods that
// write a value add no comma themselves; key() and list() do that.
class JsonWriter {
 public:
  explicit JsonWriter(LpgJsonSpans spans) : spans_(spans == LpgJsonSpans::Include) {}

  // Moves the buffer out, so the writer is spent afterwards: key() needs a buffer that is not
  // empty.
  std::string take() { return std::move(out_); }

  void query(const LpgQuery& q) {
    out_ += '{';
    // return_clause is the one member written for every query, and it comes first whatever its
    // place in the source.
    key("return_clause");
    return_clause(q.return_clause);
    if (!q.with_clauses.empty()) {
      key("with_clauses");
      list(q.with_clauses, [this](const LpgWithClause& w) { with_clause(w); });
    }
    if (!q.filters.empty()) {
      key("filters");
      list(q.filters, [this](const LpgExpr& e) { expr(e); });
    }
    if (!q.let_bindings.empty()) {
      key("let_bindings");
      list(q.let_bindings, [this](const LpgLetBinding& b) {
        out_ += '{';
        key("name");
        string(b.name);
        key("expression");
        expr(b.expression);
        span(b.span);
        out_ += '}';
      });
    }
    if (q.match_clause) {
      key("match_clause");
      match(*q.match_clause);
    }
    if (q.for_clause) {
      key("for_clause");
      out_ += '{';
      key("variable");
      string(q.for_clause->variable);
      key("expression");
      expr(q.for_clause->expression);
      span(q.for_clause->span);
      out_ += '}';
    }
    span(q.span);
    out_ += '}';
  }

  void match(const LpgMatchClause& m) {
    out_ += '{';
    key("patterns");
    list(m.patterns, [this](const LpgPathPattern& p) { path(p); });
    if (m.where_clause) {
      key("where");
      expr(*m.where_clause);
    }
    span(m.span);
    out_ += '}';
  }

  void expr(const LpgExpr& e) {
    // Overload resolution on variant() picks the writer for the alternative held, so a new kind of
    // expression needs an overload of its own here.
    std::visit([this](const auto& v) { variant(v); }, e.value);
  }

 private:
  void variant(const LpgExpr::Variable& v) {
    open("Variable");
    key("name");
    string(v.name);
    close(v.span);
  }
  void variant(const LpgExpr::Property& v) {
    open("Property");
    key("variable");
    string(v.variable);
    key("key");
    string(v.key);
    close(v.span);
  }
  void variant(const LpgExpr::String& v) {
    open("String");
    key("value");
    string(v.value);
    close(v.span);
  }
  void variant(const LpgExpr::Integer& v) {
    open("Integer");
    key("value");
    out_ += std::to_string(v.value);
    close(v.span);
  }
  // Written from the stored text and as a JSON string, so the digits come out as they are held,
  // with no rounding through a double. Integers are written as JSON numbers.
  void variant(const LpgExpr::Float& v) {
    open("Float");
    key("text");
    string(v.text);
    close(v.span);
  }
  void variant(const LpgExpr::Boolean& v) {
    open("Boolean");
    key("value");
    out_ += v.value ? "true" : "false";
    close(v.span);
  }
  void variant(const LpgExpr::Null& v) {
    open("Null");
    close(v.span);
  }
  void variant(const LpgExpr::Binary& v) {
    open("Binary");
    key("op");
    string(kBinaryNames[static_cast<std::size_t>(v.op)]);
    key("left");
    child(v.left.get());
    key("right");
    child(v.right.get());
    close(v.span);
  }
  void variant(const LpgExpr::Unary& v) {
    open("Unary");
    key("op");
    string(kUnaryNames[static_cast<std::size_t>(v.op)]);
    key("operand");
    child(v.operand.get());
    close(v.span);
  }
  void variant(const LpgExpr::FunctionCall& v) {
    open("FunctionCall");
    key("name");
    string(v.name);
    key("args");
    list(v.args, [this](const LpgExpr& e) { expr(e); });
    // Present only when true; a reader has to take a missing "distinct" as false.
    if (v.distinct) {
      key("distinct");
      out_ += "true";
    }
    close(v.span);
  }
  void variant(const LpgExpr::IsNull& v) {
    open("IsNull");
    key("operand");
    child(v.operand.get());
    close(v.span);
  }
  void variant(const LpgExpr::IsNotNull& v) {
    open("IsNotNull");
    key("operand");
    child(v.operand.get());
    close(v.span);
  }
  void variant(const LpgExpr::In& v) {
    open("In");
    key("operand");
    child(v.operand.get());
    key("list");
    list(v.list, [this](const LpgExpr& e) { expr(e); });
    close(v.span);
  }
  void variant(const LpgExpr::List& v) {
    open("List");
    key("items");
    list(v.items, [this](const LpgExpr& e) { expr(e); });
    close(v.span);
  }
  void variant(const LpgExpr::Star& v) {
    open("Star");
    close(v.span);
  }
  void variant(const LpgExpr::Exists& v) {
    open("Exists");
    key("pattern");
    // A missing pattern is written as null, which keeps the "pattern" key in the output in either
    // case.
    if (v.pattern) {
      match(*v.pattern);
    } else {
      out_ += "null";
    }
    if (v.negated) {
      key("negated");
      out_ += "true";
    }
    close(v.span);
  }

  // Lets an incomplete tree be written: a missing operand becomes null instead of being
  // dereferenced.
  void child(const LpgExpr* e) {
    if (e == nullptr) {
      out_ += "null";
    } else {
      expr(*e);
    }
  }

  void return_clause(const LpgReturnClause& r) {
    out_ += '{';
    if (r.distinct) {
      key("distinct");
      out_ += "true";
    }
    if (r.star) {
      key("star");
      out_ += "true";
    }
    // Written even when empty, unlike group_by and order_by, so a return clause with only a star
    // still has "items":[].
    key("items");
    list(r.items, [this](const LpgReturnItem& i) { return_item(i); });
    if (!r.group_by.empty()) {
      key("group_by");
      list(r.group_by, [this](const LpgExpr& e) { expr(e); });
    }
    if (r.having) {
      key("having");
      expr(*r.having);
    }
    order_by(r.order_by);
    counts(r.skip, r.limit);
    span(r.span);
    out_ += '}';
  }

  void with_clause(const LpgWithClause& w) {
    out_ += '{';
    if (w.match_clause) {
      key("match_clause");
      match(*w.match_clause);
    }
    if (w.distinct) {
      key("distinct");
      out_ += "true";
    }
    if (w.star) {
      key("star");
      out_ += "true";
    }
    key("items");
    list(w.items, [this](const LpgReturnItem& i) { return_item(i); });
    if (w.where_clause) {
      key("where");
      expr(*w.where_clause);
    }
    order_by(w.order_by);
    counts(w.skip, w.limit);
    span(w.span);
    // Tested here because stage_span goes out under its own key; span() does the same test for the
    // usual "span" key.
    if (spans_) {
      key("stage_span");
      span_value(w.stage_span);
    }
    out_ += '}';
  }

  void return_item(const LpgReturnItem& i) {
    out_ += '{';
    key("expression");
    expr(i.expression);
    if (i.alias) {
      key("alias");
      string(*i.alias);
    }
    span(i.span);
    out_ += '}';
  }

  void order_by(const std::vector<LpgOrderItem>& items) {
    // Returns before the key is written, so an empty order leaves no trace in the object.
    if (items.empty()) return;
    key("order_by");
    list(items, [this](const LpgOrderItem& o) {
      out_ += '{';
      key("expression");
      expr(o.expression);
      key("ascending");
      out_ += o.ascending ? "true" : "false";
      span(o.span);
      out_ += '}';
    });
  }

  // Zero is a value like any other here: a limit of 0 is written as "limit":0, and only an unset
  // one is left out.
  void counts(const std::optional<std::uint64_t>& skip, const std::optional<std::uint64_t>& limit) {
    if (skip) {
      key("skip");
      out_ += std::to_string(*skip);
    }
    if (limit) {
      key("limit");
      out_ += std::to_string(*limit);
    }
  }

  void path(const LpgPathPattern& p) {
    out_ += '{';
    key("start");
    node(p.start);
    if (!p.hops.empty()) {
      key("hops");
      list(p.hops, [this](const LpgHop& h) { hop(h); });
    }
    span(p.span);
    out_ += '}';
  }

  void node(const LpgNodePattern& n) {
    out_ += '{';
    if (n.variable) {
      key("variable");
      string(*n.variable);
    }
    if (!n.labels.empty()) {
      key("labels");
      list(n.labels, [this](const std::string& l) { string(l); });
    }
    if (!n.properties.empty()) {
      key("properties");
      list(n.properties, [this](const LpgPropertyEntry& p) {
        out_ += '{';
        key("key");
        string(p.key);
        key("value");
        expr(p.value);
        span(p.span);
        out_ += '}';
      });
    }
    span(n.span);
    out_ += '}';
  }

  void hop(const LpgHop& h) {
    out_ += '{';
    if (h.variable) {
      key("variable");
      string(*h.variable);
    }
    if (h.rel_type) {
      key("rel_type");
      string(*h.rel_type);
    }
    key("direction");
    // Always written, as it has no value that could pass for a default; the variable and the type
    // of a hop are optional.
    string(kDirectionNames[static_cast<std::size_t>(h.direction)]);
    if (h.quantifier) {
      key("min");
      out_ += std::to_string(h.quantifier->min);
      key("max");
      // The sentinel for no upper bound becomes the string "unbounded", so "max" is either a
      // number or that string. A hop without a quantifier has neither "min" nor "max".
      out_ += h.quantifier->max == kLpgUnbounded ? std::string("\"unbounded\"")
                                                 : std::to_string(h.quantifier->max);
    }
    // Comes before "target", so the hop's own span is not the last member; the target node writes
    // its span inside its own object.
    span(h.span);
    key("target");
    node(h.target);
    out_ += '}';
  }

  template <class T, class F>
  void list(const std::vector<T>& items, F each) {
    out_ += '[';
    bool first = true;
    for (const T& item : items) {
      if (!first) out_ += ',';
      first = false;
      each(item);
    }
    out_ += ']';
  }

  // Leaves the object open after "kind", so the next key() sees a quote and adds the comma. Each
  // open() must be matched by one close(), which adds the span and the brace.
  void open(std::string_view kind) {
    out_ += "{\"kind\":\"";
    out_ += kind;
    out_ += '"';
  }
  void close(TextSpan s) {
    span(s);
    out_ += '}';
  }

  // A key after a '{' or after a previous value.
  void key(std::string_view name) {
    // Looking at one character is enough: a string value that ends in '{' is followed by its
    // closing quote, and an empty nested object would end in '}'. The name is not escaped, so it
    // has to be a plain literal as in the calls above.
    if (out_.back() != '{') out_ += ',';
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }

  void span(TextSpan s) {
    if (!spans_) return;
    key("span");
    span_value(s);
  }
  void span_value(TextSpan s) {
    out_ += '[';
    out_ += std::to_string(s.start);
    out_ += ',';
    out_ += std::to_string(s.end);
    out_ += ']';
  }

  void string(std::string_view text) {
    out_ += '"';
    for (const char c : text) {
      // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20;
      // the cast keeps them out of the escape branch.
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += c;
      } else if (u < 0x20) {
        // The escape is six characters and a terminator, which fits in eight bytes.
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", u);
        out_ += buf;
      } else {
        out_ += c;
      }
    }
    out_ += '"';
  }

  bool spans_;
  std::string out_;
};

}  // namespace

std::string lpg_query_json(const LpgQuery& query, LpgJsonSpans spans) {
  JsonWriter w(spans);
  w.query(query);
  return w.take();
}

// Writes the bare expression object, with no query around it.
std::string lpg_expr_json(const LpgExpr& expr, LpgJsonSpans spans) {
  JsonWriter w(spans);
  w.expr(expr);
  return w.take();
}

std::string lpg_match_json(const LpgMatchClause& match, LpgJsonSpans spans) {
  JsonWriter w(spans);
  w.match(match);
  return w.take();
}

}  // namespace zinq::algebra_lpg

// Random read queries over what Cypher and GQL share, written once in each language: MATCH with
// labels, property maps and directed, undirected and quantified hops, WHERE, RETURN with aliases,
// DISTINCT, ORDER BY, SKIP and LIMIT, count and the other aggregates, EXISTS. The same seed gives
// the same queries everywhere (the generator is its own, not a library distribution).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace zinq::lpg_testing {

// A grammar walk that grows two texts side by side: next() opens a query and hands the pair down
// through path, expression and term, each appending its piece. Most pieces go to both texts
// through both(); boolean literals and hop quantifiers are the places where the spellings part.
// Every choice is drawn from one running state, so a query depends on the seed and on all the
// draws before it.
struct QueryPair {
  std::string cypher;
  std::string gql;
};

class QueryGenerator {
 public:
  // The multiplier is odd, so distinct seeds give distinct starting states modulo 2^64; seed 0
  // starts at the added constant.
  explicit QueryGenerator(std::uint64_t seed) : state_(seed * 2862933555777941757ULL + 3037000493ULL) {}

  // Advances the state, so successive calls continue one sequence. Adding, removing or reordering
  // a draw anywhere changes the later queries of a seed.
  QueryPair next() {
    QueryPair q;
    both(q, "MATCH ");
    const int paths = 1 + pick(2);
    for (int i = 0; i < paths; ++i) {
      if (i > 0) both(q, ", ");
      path(q, 0);
    }
    if (pick(3) != 0) {
      both(q, " WHERE ");
      expression(q, 0);
    }
    both(q, " RETURN ");
    if (pick(4) == 0) both(q, "DISTINCT ");
    const int items = 1 + pick(3);
    for (int i = 0; i < items; ++i) {
      if (i > 0) both(q, ", ");
      expression(q, 1);
      // The item's index makes the alias unique within the query.
      if (pick(2) == 0) both(q, " AS alias" + std::to_string(i));
    }
    if (pick(3) == 0) {
      both(q, " ORDER BY ");
      const int keys = 1 + pick(2);
      for (int i = 0; i < keys; ++i) {
        if (i > 0) both(q, ", ");
        property(q);
        if (pick(2) == 0) both(q, " DESC");
      }
    }
    if (pick(3) == 0) both(q, " SKIP " + std::to_string(pick(100)));
    if (pick(3) == 0) both(q, " LIMIT " + std::to_string(pick(1000)));
    return q;
  }

 private:
  // Returns 0 to n - 1; n must be positive, since it is the divisor. The shift keeps the upper 31
  // bits because the low bits of such a generator repeat with short periods.
  int pick(int n) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((state_ >> 33) % static_cast<std::uint64_t>(n));
  }

  static void both(QueryPair& q, const std::string& text) {
    q.cypher += text;
    q.gql += text;
  }

  // Six names, a to f, so patterns often share a variable, and an expression may name one that no
  // pattern binds.
  std::string variable() { return std::string(1, static_cast<char>('a' + pick(6))); }

  void literal(QueryPair& q) {
    switch (pick(5)) {
      case 0: both(q, std::to_string(pick(100000))); break;
      case 1: both(q, "'s" + std::to_string(pick(100)) + "'"); break;
      case 2: both(q, std::to_string(pick(100)) + "." + std::to_string(pick(10))); break;
      case 3:
        q.cypher += pick(2) == 0 ? "true" : "false";
        // Reads the choice back from the text just appended; a second draw could give the two
        // queries different values.
        q.gql += q.cypher.ends_with("true") ? "TRUE" : "FALSE";
        break;
      default: both(q, "null"); break;
    }
  }

  void property(QueryPair& q) { both(q, variable() + ".p" + std::to_string(pick(4))); }

  void node(QueryPair& q) {
    both(q, "(");
    if (pick(4) != 0) both(q, variable());
    const int labels = pick(3);
    for (int i = 0; i < labels; ++i) both(q, ":L" + std::to_string(pick(5)));
    if (pick(3) == 0) {
      both(q, " {");
      const int entries = 1 + pick(2);
      for (int i = 0; i < entries; ++i) {
        if (i > 0) both(q, ", ");
        // Keys are numbered by position, so a map never repeats one.
        both(q, "k" + std::to_string(i) + ": ");
        literal(q);
      }
      both(q, "}");
    }
    both(q, ")");
  }

  void hop(QueryPair& q) {
    const int direction = pick(3);  // 0 outgoing, 1 incoming, 2 either
    const bool bracketed = pick(4) != 0;
    const bool quantified = bracketed && pick(3) == 0;
    // The two halves join into the arrow: "<-" and "-" give "<--", "-" and "->" give "-->".
    const std::string open = direction == 1 ? "<-" : "-";
    const std::string close = direction == 0 ? "->" : "-";
    if (!bracketed) {
      both(q, open + close);
      return;
    }
    std::string inside;
    if (pick(2) == 0) inside += "r" + std::to_string(pick(3));
    if (pick(2) == 0) inside += ":T" + std::to_string(pick(4));
    const int low = pick(4);
    // Built up from low, so the range is never inverted.
    const int high = low + pick(4);
    q.cypher += open + "[" + inside;
    q.gql += open + "[" + inside;
    // Cypher takes the range inside the brackets, GQL after the closing arrow: an incoming hop
    // with r1:T2, low 2 and high 5 becomes <-[r1:T2*2..5]- and <-[r1:T2]-{2, 5}.
    if (quantified) q.cypher += "*" + std::to_string(low) + ".." + std::to_string(high);
    q.cypher += "]" + close;
    q.gql += "]" + close;
    if (quantified) q.gql += "{" + std::to_string(low) + ", " + std::to_string(high) + "}";
  }

  void path(QueryPair& q, int depth) {
    node(q);
    const int hops = pick(depth > 0 ? 2 : 3);
    for (int i = 0; i < hops; ++i) {
      hop(q);
      node(q);
    }
  }

  // `depth` keeps the expressions small; item position (1) allows aggregates.
  void expression(QueryPair& q, int depth) {
    // Past depth 3 only the three leaf cases remain; as each recursive call raises the depth, this
    // ends the recursion. Draws 10 and 11 fall to the default, a term.
    const int choice = pick(depth > 3 ? 3 : 12);
    switch (choice) {
      case 0: property(q); break;
      case 1: literal(q); break;
      case 2: both(q, variable()); break;
      case 3:
        expression(q, depth + 1);
        both(q, pick(2) == 0 ? " AND " : (pick(2) == 0 ? " OR " : " XOR "));
        expression(q, depth + 1);
        break;
      case 4: {
        static const char* const kComparisons[] = {" = ", " <> ", " < ", " > ", " <= ", " >= "};
        term(q, depth + 1);
        both(q, kComparisons[pick(6)]);
        term(q, depth + 1);
        break;
      }
      case 5:
        both(q, "NOT ");
        expression(q, depth + 1);
        break;
      case 6:
        both(q, "(");
        expression(q, depth + 1);
        both(q, ")");
        break;
      case 7: {
        static const char* const kAggregates[] = {"count", "sum", "avg", "min", "max"};
        both(q, std::string(kAggregates[pick(5)]) + "(");
        if (pick(3) == 0) both(q, "DISTINCT ");
        property(q);
        both(q, ")");
        break;
      }
      case 8: both(q, "count(*)"); break;
      case 9:
        both(q, pick(2) == 0 ? "EXISTS { MATCH " : "NOT EXISTS { MATCH ");
        // The depth is above 0 here, which limits the inner path to one hop.
        path(q, depth + 1);
        if (pick(2) == 0) {
          both(q, " WHERE ");
          expression(q, depth + 2);
        }
        both(q, " }");
        break;
      default: term(q, depth + 1); break;
    }
  }

  // An operand of a comparison: sums and products of properties and numbers.
  void term(QueryPair& q, int depth) {
    // Past depth 3 only a property or a number can come. Operands are written without parentheses,
    // so precedence, not the call tree, decides the grouping: a product whose left operand is the
    // sum 1 + 2 reads 1 + 2 * 3.
    switch (pick(depth > 3 ? 2 : 5)) {
      case 0: property(q); break;
      case 1: both(q, std::to_string(pick(1000))); break;
      case 2:
        term(q, depth + 1);
        both(q, pick(2) == 0 ? " + " : " - ");
        term(q, depth + 1);
        break;
      case 3:
        term(q, depth + 1);
        both(q, pick(3) == 0 ? " * " : (pick(2) == 0 ? " / " : " % "));
        term(q, depth + 1);
        break;
      default:
        both(q, "-");
        both(q, std::to_string(pick(10)));
        break;
    }
  }

  std::uint64_t state_;
};

}  // namespace zinq::lpg_testing

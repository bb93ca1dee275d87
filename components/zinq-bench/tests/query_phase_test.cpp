// What the query phase prints: the section line, the indented display text (line
// ends, a final line feed, empty lines), the SPARQL display text and the outcome lines with
// their three-decimal seconds; and the upload address of the HTTP load.
#include <zinq/bench/ingest.hpp>
#include <zinq/bench/query_phase.hpp>
#include <zinq/client_http/client.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace zinq::bench {
namespace {

TEST(QueryPhase, SectionLineIsTwoRulesTheNameAndFortyTwoRules) {
  std::string rule;
  for (int i = 0; i < 42; ++i) rule += "\u2500";
  EXPECT_EQ(query_section_line("Q7"), "  \u2500\u2500 Q7 " + rule);
}

TEST(QueryPhase, DisplayTextLinesAreIndentedByFourSpaces) {
  const struct {
    const char* text;
    const char* printed;
  } cases[] = {
      {"SELECT *\r\nWHERE {}\r\n", "    SELECT *\n    WHERE {}\n"},
      {"a\n\nb", "    a\n    \n    b\n"},
      {"a\r\n\r\n\r\n", "    a\n    \n    \n"},
      {"", ""},
      {"x\ry\n", "    x\ry\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(indented_lines(c.text), c.printed) << c.text;
}

TEST(QueryPhase, SparqlThatDoesNotParseIsShownUnchanged) {
  EXPECT_EQ(sparql_display_text("SELEC broken {"), "SELEC broken {");
  const std::string formatted = sparql_display_text("select ?x where{?x ?p ?o}");
  EXPECT_NE(formatted, "select ?x where{?x ?p ?o}");
  EXPECT_NE(formatted.find("SELECT"), std::string::npos) << formatted;
}

TEST(QueryPhase, OutcomeLinesShowSecondsWithThreeDecimals) {
  QueryRunResult ok{"Q1", "", std::nullopt, std::uint64_t{12'123},
                    std::chrono::nanoseconds(1'234'567'890)};
  EXPECT_EQ(query_outcome_line(ok), "    12123 rows in 1.235s");
  QueryRunResult failed{"Q2", "", std::nullopt, std::string("server error (500): boom"),
                        std::chrono::nanoseconds(0)};
  EXPECT_EQ(query_outcome_line(failed), "    ERROR in 0.000s: server error (500): boom");
}

TEST(Ingest, UploadAddressKeepsTheUrlAndEncodesTheGraph) {
  EXPECT_EQ(graph_store_upload_url("http://127.0.0.1:7878/", "urn:zinq:bench:lubm-100k"),
            "http://127.0.0.1:7878//graph-store?graph=urn%3Azinq%3Abench%3Alubm-100k");
  EXPECT_EQ(client_http::percent_encode("a b&c=d#e/\xC3\xA9~._-"),
            "a%20b%26c%3Dd%23e%2F%C3%A9~._-");
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace zinq::bench

// The HTTP load's body ends cleanly only when the generator finished its document: a channel
// that closes before (the generator failed or threw) cuts the request off instead of leaving
// the node a shorter document that looks whole.
TEST(Ingest, TheBodyEndsCleanlyOnlyAfterTheWholeDocument) {
  for (const bool finished : {true, false}) {
    auto [sender, receiver] = zinq::runtime::make_channel<zinq::bench::Chunk>(4);
    auto generated = std::make_shared<std::atomic<bool>>(finished);
    zinq::bench::ChannelBodyStream body(std::move(receiver), generated);
    ASSERT_TRUE(sender.try_send(std::make_shared<const std::string>("<a> <b> <c> .\n")));
    { auto dropped = std::move(sender); }
    auto first = body.next_body_chunk();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(**first, "<a> <b> <c> .\n");
    auto end = body.next_body_chunk();
    if (finished) {
      ASSERT_TRUE(end.has_value());
      EXPECT_FALSE(end->has_value());
    } else {
      ASSERT_FALSE(end.has_value());
      EXPECT_EQ(end.error(), "the generator stopped before the document's end");
    }
  }
}

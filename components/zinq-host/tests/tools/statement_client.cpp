// A client of a serving node for the program tests: dials 127.0.0.1:<port> with the key in
// <key-file> (64 hex digits; the node's own key, so the caller is the node's Owner) and asks the
// node's statement service about <workspace>.
//
//   query <file>            the SPARQL XML results document on standard output
//   ask <file>              "true" or "false"
//   update <file>           "ok" once the node acknowledged the update
//   load <file.nt> <lines> <first> <ack-file>
//                           INSERT DATA batches of <lines> lines, from batch <first> on; each
//                           batch number is appended to <ack-file> once the node acknowledged
//                           it; stops at the first failure (status 4)
//   probe <alpn>            one request on that ALPN: the first frame the node answers with
//   --client-key-file <file> <command> ...
//                           the same, dialling with the key in <file> rather than the node's
//   admin destroy | admin rename <name>
//                           one admin request; the answer's diagnostic text
//   blob get <cid>          one blob get in <workspace> without a session: "GetOk <size>
//                           <content type>" or "Error <code>: <message>"
//   download                one TriG download of <workspace> without a session: "ok <content
//                           type>" or "refused <content type>: <error>"
//   time <warmups> <runs> <file>...
//                           each query (native rows) <warmups> times untimed, then <runs> times
//                           timed on the same connection; per file one line
//                           "query <name> <median seconds> <rows> <min seconds> <median
//                           seconds to the first frame> <median seconds from the last frame
//                           to the stream's end>"; every frame's rows are read and checked
//                           where they lie, none copied
//   rows <file>             the query's row count as `time` reads it, then as the record
//                           decoder reads it: "<rows> <rows>"
//
// `zinq-host-statement-client lubm <out.nt>` writes the generated LUBM(1) university instead.
//
// An answered error is printed "ERROR <code>: <message>" on standard error with status 3; a
// transport failure with status 4.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include <zinq/core/hex_key.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/frame_io.hpp>
#include <zinq/node_identity/identity.hpp>
#include <zinq/protocol/cbor_reader.hpp>
#include <zinq/protocol/frame.hpp>
#include <zinq/protocol/message_type.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/protocol/records/admin.hpp>
#include <zinq/protocol/records/blob.hpp>
#include <zinq/protocol/records/download.hpp>
#include <zinq/protocol/records/results.hpp>
#include <zinq/protocol/records/statement.hpp>
#include <zinq/protocol/wire_schema.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/test_data/byte_writer.hpp>
#include <zinq/test_data/lubm_generator.hpp>

namespace {

using namespace zinq;  // NOLINT

// The rows of every StatementResultBatch frame, counted as each frame arrives (so a frame is
// read while the next one is still on its way), and whether one of them was malformed.
struct Answer {
  std::vector<protocol::TypedFrame> frames;
  std::string transport_error;
  std::size_t rows = 0;
  bool malformed_rows = false;
  // When the first frame was read, and when the last one was read and checked (the end of the
  // stream follows it): a round trip's share of the node up to its first frame, of the frames
  // themselves, and of the stream's end.
  std::optional<std::chrono::steady_clock::time_point> first_frame;
  std::optional<std::chrono::steady_clock::time_point> last_frame;
};

protocol::Decoded<std::size_t> count_batch_rows(std::span<const std::uint8_t> payload);

// The client's receive windows: a stream's holds a whole answer frame (up to 16 MiB), so the
// node is never held back by this client's window updates in the middle of a frame. The
// node still waits on its own send buffer (1 MiB per stream) as the client reads, so timings
// taken with this client are of one with these windows; "time" prints them beside its figures.
constexpr std::uint32_t kStreamWindow = 16u << 20;
constexpr std::uint32_t kConnectionWindow = 32u << 20;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Client {
 public:
  Client(endpoint::Endpoint ep, endpoint::EndpointAddr node, std::string workspace)
      : ep_(std::move(ep)), node_(std::move(node)), workspace_(std::move(workspace)) {}

  // One statement on a stream of its own: the request, then (when `streamed`) the text after it.
  asio::awaitable<Answer> statement(std::string alpn, std::string text, bool streamed,
                                    std::optional<protocol::ResultFormat> format) {
    protocol::StatementRequest request;
    request.language = protocol::StatementLanguage::Sparql;
    request.workspace_id = workspace_;
    request.format = format;
    if (!streamed) request.query = text;
    auto frame = protocol::encode_frame(protocol::MessageType::StatementRequest, request);
    if (!frame) {
      Answer answer;
      answer.transport_error = frame.error().message;
      co_return answer;
    }
    std::vector<std::uint8_t> bytes = std::move(*frame);
    if (streamed) bytes.insert(bytes.end(), text.begin(), text.end());
    co_return co_await exchange(std::move(alpn), std::move(bytes));
  }

  const std::string& workspace() const { return workspace_; }

  // `bytes` on a stream of its own, then every frame the node answers with.
  asio::awaitable<Answer> exchange(std::string alpn, std::vector<std::uint8_t> bytes) {
    Answer answer;
    if (!connection_ || connection_alpn_ != alpn) {
      auto connected = co_await ep_.connect(node_, alpn);
      if (!connected) {
        answer.transport_error = connected.error().to_string();
        co_return answer;
      }
      connection_ = std::move(*connected);
      connection_alpn_ = alpn;
    }
    auto stream = co_await connection_->open_bi();
    if (!stream) {
      answer.transport_error = stream.error().to_string();
      co_return answer;
    }
    auto written = co_await stream->send.write_all(bytes);
    if (!written) {
      answer.transport_error = "write failed";
      co_return answer;
    }
    (void)co_await stream->send.finish();
    for (;;) {
      auto read = co_await endpoint::read_frame(stream->recv);
      if (!read) {
        if (read.error().message.find("finished early (0 bytes read)") == std::string::npos) {
          answer.transport_error = read.error().message;
        }
        break;
      }
      if (!answer.first_frame) answer.first_frame = std::chrono::steady_clock::now();
      if (read->type == protocol::MessageType::StatementResultBatch) {
        auto counted = count_batch_rows(read->payload);
        if (counted) {
          answer.rows += *counted;
        } else {
          answer.malformed_rows = true;
        }
      }
      answer.frames.push_back(std::move(*read));
      answer.last_frame = std::chrono::steady_clock::now();
    }
    co_return answer;
  }

 private:
  endpoint::Endpoint ep_;
  endpoint::EndpointAddr node_;
  std::string workspace_;
  std::optional<endpoint::Connection> connection_;
  std::string connection_alpn_;
};

// One text at the reader's position, checked for UTF-8 where it lies.
protocol::Decoded<void> skip_text(protocol::CborReader& in) {
  auto head = in.read_head_skip_tags();
  if (!head) return std::unexpected(head.error());
  if (head->major != protocol::Major::Text) {
    return std::unexpected(protocol::RecordError{protocol::RecordError::Kind::Malformed,
                                                 "expected a text", head->offset});
  }
  return in.read_string_body(*head, static_cast<std::string*>(nullptr));
}

// One text or null cell.
protocol::Decoded<void> skip_cell(protocol::CborReader& in) {
  auto null = in.take_null_or_undefined();
  if (!null) return std::unexpected(null.error());
  if (*null) return {};
  return skip_text(in);
}

// Each element of the array at the reader's position through `element`.
template <class Element>
protocol::Decoded<std::size_t> for_each_in_array(protocol::CborReader& in, Element element) {
  auto head = in.read_head_skip_tags();
  if (!head) return std::unexpected(head.error());
  if (head->major != protocol::Major::Array) {
    return std::unexpected(protocol::RecordError{protocol::RecordError::Kind::Malformed,
                                                 "expected an array", head->offset});
  }
  if (auto declared = in.check_declared(*head); !declared) return std::unexpected(declared.error());
  if (auto entered = in.enter(); !entered) return std::unexpected(entered.error());
  std::size_t count = 0;
  for (;; ++count) {
    auto more = in.has_next(*head, count);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto read = element(in); !read) return std::unexpected(read.error());
  }
  in.leave();
  return count;
}

// The rows of one StatementResultBatch payload, read where they lie: the record's three fields
// and every cell checked as its decoder checks them (texts well-formed UTF-8, cells text or
// null), without a string made per cell. Unknown fields are skipped.
protocol::Decoded<std::size_t> count_batch_rows(std::span<const std::uint8_t> payload) {
  protocol::CborReader in(payload);
  auto map = in.read_head_skip_tags();
  if (!map) return std::unexpected(map.error());
  if (map->major != protocol::Major::Map) {
    return std::unexpected(protocol::RecordError{protocol::RecordError::Kind::Malformed,
                                                 "expected a map", map->offset});
  }
  std::size_t rows = 0;
  bool seen_variables = false;
  bool seen_rows = false;
  bool seen_has_more = false;
  for (std::uint64_t i = 0;; ++i) {
    auto more = in.has_next(*map, i);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto name = in.read_name();
    if (!name) return std::unexpected(name.error());
    if (name->bytes == "variables") {
      auto read = for_each_in_array(in, skip_text);
      if (!read) return std::unexpected(read.error());
      seen_variables = true;
    } else if (name->bytes == "rows") {
      auto read = for_each_in_array(in, [](protocol::CborReader& row) {
        return for_each_in_array(row, skip_cell);
      });
      if (!read) return std::unexpected(read.error());
      rows = *read;
      seen_rows = true;
    } else if (name->bytes == "has_more") {
      auto read = in.read_bool();
      if (!read) return std::unexpected(read.error());
      seen_has_more = true;
    } else if (auto skipped = in.skip_value(); !skipped) {
      return std::unexpected(skipped.error());
    }
  }
  if (!seen_variables || !seen_rows || !seen_has_more || in.remaining() != 0) {
    return std::unexpected(protocol::RecordError{protocol::RecordError::Kind::Semantic,
                                                 "not a whole result batch", std::nullopt});
  }
  return rows;
}

// The median of `values` (not empty).
double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// 3 for an answered error, 4 for a transport failure, else 0.
int report(const Answer& answer) {
  for (const auto& frame : answer.frames) {
    if (frame.type == protocol::MessageType::StatementError) {
      auto error = protocol::decode<protocol::StatementError>(frame.payload);
      if (!error) return 4;
      std::cerr << "ERROR " << error->code << ": " << error->message << "\n";
      return 3;
    }
  }
  if (!answer.transport_error.empty()) {
    std::cerr << "transport: " << answer.transport_error << "\n";
    return 4;
  }
  return 0;
}

asio::awaitable<int> run(Client& client, std::vector<std::string> args) {
  const std::string& command = args[0];
  if (command == "query" && args.size() == 2) {
    Answer answer = co_await client.statement("zinq/sparql/1", read_file(args[1]), false, protocol::ResultFormat::Xml);
    if (int status = report(answer)) co_return status;
    for (const auto& frame : answer.frames) {
      if (frame.type != protocol::MessageType::FormattedResultChunk) continue;
      auto chunk = protocol::decode<protocol::FormattedResultChunk>(frame.payload);
      if (!chunk) co_return 4;
      std::cout.write(reinterpret_cast<const char*>(chunk->data.data()),
                      static_cast<std::streamsize>(chunk->data.size()));
    }
    co_return 0;
  }
  if (command == "ask" && args.size() == 2) {
    Answer answer = co_await client.statement("zinq/sparql/1", read_file(args[1]), false, std::nullopt);
    if (int status = report(answer)) co_return status;
    for (const auto& frame : answer.frames) {
      if (frame.type != protocol::MessageType::StatementResultBatch) continue;
      auto batch = protocol::decode<protocol::StatementResultBatch>(frame.payload);
      if (!batch || batch->rows.empty() || batch->rows[0].empty() || !batch->rows[0][0]) co_return 4;
      std::cout << *batch->rows[0][0] << "\n";
      co_return 0;
    }
    co_return 4;
  }
  if (command == "rows" && args.size() == 2) {
    Answer answer =
        co_await client.statement("zinq/sparql/1", read_file(args[1]), false, std::nullopt);
    if (int status = report(answer)) co_return status;
    if (answer.malformed_rows) co_return 4;
    // The rows counted in place as the frames arrived, beside those of the frames decoded.
    std::size_t decoded = 0;
    for (const auto& frame : answer.frames) {
      if (frame.type != protocol::MessageType::StatementResultBatch) continue;
      auto batch = protocol::decode<protocol::StatementResultBatch>(frame.payload);
      if (!batch) co_return 4;
      decoded += batch->rows.size();
    }
    std::cout << answer.rows << " " << decoded << "\n";
    co_return 0;
  }
  if (command == "update" && args.size() == 2) {
    Answer answer = co_await client.statement("zinq/sparql/1", read_file(args[1]), true, std::nullopt);
    if (int status = report(answer)) co_return status;
    std::cout << "ok\n";
    co_return 0;
  }
  if (command == "load" && args.size() == 5) {
    std::ifstream data(args[1]);
    const std::size_t per_batch = std::stoul(args[2]);
    const std::size_t first = std::stoul(args[3]);
    std::ofstream acks(args[4], std::ios::app);
    std::string line;
    for (std::size_t batch = 0;; ++batch) {
      std::string text;
      std::size_t lines = 0;
      while (lines < per_batch && std::getline(data, line)) {
        if (line.empty()) continue;
        text += line;
        text += '\n';
        ++lines;
      }
      if (lines == 0) co_return 0;
      if (batch < first) continue;
      Answer answer = co_await client.statement("zinq/sparql/1", "INSERT DATA {\n" + text + "}", true, std::nullopt);
      if (int status = report(answer)) co_return status;
      acks << batch << std::endl;
    }
  }
  if (command == "time" && args.size() >= 4) {
    const std::size_t warmups = std::stoul(args[1]);
    const std::size_t runs = std::max<std::size_t>(1, std::stoul(args[2]));
    std::printf("client stream_window %u connection_window %u\n",
                static_cast<unsigned>(kStreamWindow), static_cast<unsigned>(kConnectionWindow));
    for (std::size_t f = 3; f < args.size(); ++f) {
      const std::string text = read_file(args[f]);
      std::vector<double> seconds;
      std::vector<double> to_first;
      std::vector<double> to_end;
      std::size_t rows = 0;
      for (std::size_t i = 0; i < warmups + runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        Answer answer = co_await client.statement("zinq/sparql/1", text, false, std::nullopt);
        if (answer.malformed_rows) co_return 4;
        rows = answer.rows;
        const auto ended = std::chrono::steady_clock::now();
        const std::chrono::duration<double> took = ended - start;
        if (int status = report(answer)) co_return status;
        if (i >= warmups) {
          seconds.push_back(took.count());
          const auto first = answer.first_frame.value_or(ended);
          const auto last = answer.last_frame.value_or(ended);
          to_first.push_back(std::chrono::duration<double>(first - start).count());
          to_end.push_back(std::chrono::duration<double>(ended - last).count());
        }
      }
      const double median = median_of(seconds);
      const std::string name = std::filesystem::path(args[f]).stem().string();
      const double fastest = *std::min_element(seconds.begin(), seconds.end());
      std::printf("query %s %.6f %zu %.6f %.6f %.6f\n", name.c_str(), median, rows, fastest,
                  median_of(to_first), median_of(to_end));
    }
    co_return 0;
  }
  if (command == "admin" && (args.size() == 2 || args.size() == 3)) {
    protocol::AdminRequest request{protocol::AdminRequest::Destroy{}};
    if (args[1] == "rename" && args.size() == 3) {
      request = protocol::AdminRequest{protocol::AdminRequest::Rename{args[2]}};
    } else if (args[1] != "destroy" || args.size() != 2) {
      std::cerr << "admin destroy | admin rename <name>\n";
      co_return 2;
    }
    auto frame = protocol::encode_frame(protocol::MessageType::AdminRequest, request);
    if (!frame) co_return 4;
    Answer answer = co_await client.exchange("zinq/admin/1", std::move(*frame));
    if (answer.frames.size() != 1
        || answer.frames[0].type != protocol::MessageType::AdminResponse) {
      std::cout << "no answer: " << answer.transport_error << "\n";
      co_return 4;
    }
    auto response = protocol::decode_admin_response(answer.frames[0].payload);
    if (!response) co_return 4;
    std::cout << protocol::diagnostic_text(*response) << "\n";
    co_return 0;
  }
  if (command == "blob" && args.size() == 3 && args[1] == "get") {
    auto workspace = core::parse_workspace_id(client.workspace());
    if (!workspace) co_return 2;
    protocol::BlobRequest request;
    request.operation.value = protocol::BlobOperation::Get{args[2], std::nullopt, std::nullopt,
                                                           *workspace};
    auto frame = protocol::encode_frame(protocol::MessageType::BlobRequest, request);
    if (!frame) co_return 4;
    std::string alpn = "zinq/blob/1";
    std::vector<std::uint8_t> bytes = std::move(*frame);
    Answer answer = co_await client.exchange(std::move(alpn), std::move(bytes));
    if (answer.frames.empty() || answer.frames[0].type != protocol::MessageType::BlobResponse) {
      std::cout << "no answer: " << answer.transport_error << "\n";
      co_return 4;
    }
    auto response = protocol::decode_blob_response(answer.frames[0].payload);
    if (!response) co_return 4;
    if (const auto* error = std::get_if<protocol::BlobResult::Error>(&response->result.value)) {
      std::cout << "Error " << error->code << ": " << error->message << "\n";
    } else if (const auto* got =
                   std::get_if<protocol::BlobResult::GetOk>(&response->result.value)) {
      std::cout << "GetOk " << got->size << " " << got->content_type << "\n";
    } else {
      std::cout << "PutOk\n";
    }
    co_return 0;
  }
  if (command == "download" && args.size() == 1) {
    protocol::DownloadRequest request;
    request.workspace_id = client.workspace();
    auto frame = protocol::encode_frame(protocol::MessageType::DownloadRequest, request);
    if (!frame) co_return 4;
    std::string alpn = "zinq/download/1";
    std::vector<std::uint8_t> bytes = std::move(*frame);
    Answer answer = co_await client.exchange(std::move(alpn), std::move(bytes));
    if (answer.frames.empty() ||
        answer.frames[0].type != protocol::MessageType::DownloadResponse) {
      std::cout << "no answer: " << answer.transport_error << "\n";
      co_return 4;
    }
    auto response = protocol::decode_download_response(answer.frames[0].payload);
    if (!response) co_return 4;
    if (response->success) {
      std::cout << "ok " << response->content_type << "\n";
    } else {
      std::cout << "refused " << response->content_type << ": " << response->error.value_or("")
                << "\n";
    }
    co_return 0;
  }
  if (command == "probe" && args.size() == 2) {
    Answer answer = co_await client.statement(args[1], "ASK {}", false, std::nullopt);
    if (!answer.frames.empty()) {
      const auto& frame = answer.frames.front();
      if (frame.type == protocol::MessageType::StatementError) {
        auto error = protocol::decode<protocol::StatementError>(frame.payload);
        if (error) std::cout << "StatementError " << error->code << ": " << error->message << "\n";
      } else {
        std::cout << "frame " << static_cast<int>(protocol::to_u8(frame.type)) << "\n";
      }
      co_return 0;
    }
    std::cout << "no answer: " << answer.transport_error << "\n";
    co_return 0;
  }
  std::cerr << "unknown command or arguments: " << command << "\n";
  co_return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "lubm") {
    std::string generated;
    test_data::StringWriter writer(generated);
    if (!test_data::write_lubm_ntriples({0, 1, 0}, writer)) return 4;
    std::ofstream(argv[2], std::ios::binary) << generated;
    return 0;
  }
  if (argc < 8 || std::string(argv[1]) != "--port" || std::string(argv[3]) != "--key-file" ||
      std::string(argv[5]) != "--workspace") {
    std::cerr << "usage: " << argv[0] << " --port P --key-file F --workspace W <command> ...\n";
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[2]));
  std::string hex = read_file(argv[4]);
  auto key = core::decode_hex_env_value(hex, "key file");
  std::fill(hex.begin(), hex.end(), '\0');
  if (!key) {
    std::cerr << key.error() << "\n";
    return 2;
  }
  const security::Secret32 secret{std::span<const std::uint8_t, 32>(*key)};
  core::wipe_key(*key);
  const auto identity = node_identity::identity_from_secret_key(secret);
  std::vector<std::string> args(argv + 7, argv + argc);
  // `--client-key-file G <command>`: dial the node named by F with the key in G (a stranger).
  security::Secret32 own(secret.view());
  if (args.size() > 2 && args[0] == "--client-key-file") {
    std::string other_hex = read_file(args[1]);
    auto other = core::decode_hex_env_value(other_hex, "client key file");
    std::fill(other_hex.begin(), other_hex.end(), '\0');
    if (!other) {
      std::cerr << other.error() << "\n";
      return 2;
    }
    own = security::Secret32{std::span<const std::uint8_t, 32>(*other)};
    core::wipe_key(*other);
    args.erase(args.begin(), args.begin() + 2);
  }

  runtime::Runtime rt(2);
  endpoint::EndpointOptions options;
  options.secret_key = security::Secret32(own.view());
  options.bind_addrs = {endpoint::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
  options.transport.idle_timeout = std::chrono::milliseconds(120'000);
  options.transport.stream_window = kStreamWindow;
  options.transport.connection_window = kConnectionWindow;
  auto bound = endpoint::Endpoint::bind(rt.executor(), std::move(options));
  if (!bound) {
    std::cerr << bound.error().to_string() << "\n";
    return 4;
  }
  endpoint::EndpointAddr node{identity.node_id(), {endpoint::SocketAddr(asio::ip::make_address("127.0.0.1"), port)}};
  Client client(*bound, std::move(node), argv[6]);
  auto status = rt.block_on(run(client, std::move(args)));
  (void)rt.block_on(bound->shutdown());
  rt.shutdown();
  return status ? *status : 4;
}

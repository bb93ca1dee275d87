// One graph-store PUT of a file through the executor, into a fresh workspace over a packfile
// store, for bench/gsp_put_compare.sh:
//
//   zinq-host-gsp-put-file FILE DIR [--type MEDIA] [--write-behind]
//
// DIR must be empty or absent; it gets the custody store (DIR/custody) and the workspace's own
// files (DIR/workspace). The document goes to the executor as the graph-store service hands it
// on: 64 KiB pieces through a channel of 16, read from the file by a thread of its own, so the
// file is never held whole. The media type follows the name (.nt, .ttl, .rdf or .xml) unless
// --type gives it. Each put of the store is acknowledged once its blocks are durable, as the
// custody service answers a node; --write-behind lets the store write behind the ingest
// instead (the bulk loader's road: the commit still waits for every block).
//
// Prints one line: <quads> <seconds> <cpu seconds> <peak RSS MiB>, the seconds those of the
// PUT alone (the store and the workspace are made before, and taken down after). Standard
// error gets the executor's own split of that time ("GSP PUT complete": the *_ms fields).
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <zinq/packfile_client/packfile_custody_client.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/zivurerav/custody_store.hpp>

#include "gsp_test_support.hpp"

namespace {

using namespace zinq;
namespace stdfs = std::filesystem;

constexpr std::size_t kPieceBytes = 65'536;
constexpr std::size_t kPiecesQueued = 16;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "zinq-host-gsp-put-file: %s\n", what.c_str());
  std::exit(1);
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

std::optional<std::string> media_type_of(const stdfs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".nt") return "application/n-triples";
  if (ext == ".ttl") return "text/turtle";
  if (ext == ".rdf" || ext == ".xml") return "application/rdf+xml";
  return std::nullopt;
}

// Sends the file's pieces, then a read failure if there is one; the channel ends when the
// sender goes with the thread.
void feed(std::FILE* file, runtime::Sender<network::GraphStorePayloadPiece> tx) {
  for (;;) {
    std::string piece(kPieceBytes, '\0');
    const std::size_t n = std::fread(piece.data(), 1, piece.size(), file);
    if (n == 0) break;
    piece.resize(n);
    if (!tx.blocking_send(network::GraphStorePayloadPiece(std::move(piece)))) return;
  }
  if (std::ferror(file) != 0) {
    (void)tx.blocking_send(network::GraphStorePayloadPiece(std::unexpected("read failed")));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: zinq-host-gsp-put-file FILE DIR [--type MEDIA] [--write-behind]\n");
    return 2;
  }
  const stdfs::path path = argv[1];
  const stdfs::path dir = argv[2];
  std::optional<std::string> media = media_type_of(path);
  bool write_behind = false;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--type" && i + 1 < argc) {
      media = argv[++i];
    } else if (arg == "--write-behind") {
      write_behind = true;
    } else {
      fail("unknown argument: " + arg);
    }
  }
  if (!media) fail(path.string() + ": no media type for its extension (give --type)");
  std::error_code ec;
  if (stdfs::exists(dir, ec) && !stdfs::is_empty(dir, ec)) fail(dir.string() + ": not empty");
  stdfs::create_directories(dir / "workspace", ec);
  if (ec) fail(dir.string() + ": " + ec.message());

  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) fail(path.string() + ": " + std::strerror(errno));
  auto opened = zivurerav::CustodyStore::open(dir / "custody");
  if (!opened) fail("opening the custody store: " + opened.error().to_string());
  std::optional<zivurerav::CustodyStore> store(std::move(*opened));
  auto client = std::make_shared<packfile_client::PackfileCustodyClient>(
      *store, "urn:zinq:workspace:0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "did:key:z6MkgspPutBench");
  if (write_behind) client->start_write_behind();

  const telemetry::LogCapture log("warn," + std::string(host::GSP_EXECUTOR_TARGET) + "=info");
  std::optional<protocol::GraphStoreResponse> out;
  double seconds = 0;
  double cpu = 0;
  {
    host::test::GspHarness h(blockstore::BlockStore(client), host::GraphStoreSettings{},
                             dir / "workspace");
    auto request = h.request(protocol::GraphStoreOperation::Put, "urn:zinq:bench:lubm", *media);
    auto caller = host::test::GspHarness::caller(host::test::kGspOwnerDid);
    auto [tx, rx] = runtime::make_channel<network::GraphStorePayloadPiece>(kPiecesQueued);
    const auto started = std::chrono::steady_clock::now();
    const double cpu_started = cpu_seconds();
    std::thread reader(feed, file, std::move(tx));
    auto answered = h.rt().block_on(h.executor()->put(std::move(request), std::move(rx), caller));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    cpu = cpu_seconds() - cpu_started;
    reader.join();
    if (!answered) fail("the PUT's task failed: " + answered.error().to_string());
    out = std::move(*answered);
  }
  client.reset();
  store.reset();
  std::fclose(file);
  if (!out->success) fail("PUT refused: " + out->error.value_or("(no error text)"));

  for (const auto& event : log.with_message("GSP PUT complete")) {
    std::string line = "phases:";
    for (const auto& f : event.fields) {
      if (f.name.ends_with("_ms")) line += " " + f.name + "=" + telemetry::value_text(f.value);
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%llu %.3f %.3f %.1f\n", static_cast<unsigned long long>(out->quad_count.value_or(0)),
              seconds, cpu, static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

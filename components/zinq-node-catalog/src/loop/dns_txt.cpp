// DNS TXT discovery over c-ares: the names of a scan asked together on one channel.

#include "zinq/node_catalog/dns_txt.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <cctype>
#include <mutex>

#include <zinq/core/hex_text.hpp>
#include <zinq/core/multibase.hpp>
#include <zinq/protocol/records/region.hpp>
#include <zinq/runtime/blocking.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::node_catalog {

using telemetry::field;

namespace {

// Hex keys are lower-case only.
int hex_digit(char c) { return (c >= 'A' && c <= 'F') ? -1 : core::hex_digit_value(c); }

// Each kind gets its own list of names and so its own round of lookups in every scan.
constexpr const char* kKinds[] = {"host", "gateway"};

}  // namespace

// The length alone picks the encoding: 64 characters are read as lower-case hex, anything else as
// base32 with no second try the other way. Both ways must end in 32 bytes that also form a node
// id.
std::expected<core::Ed25519PublicKey, std::string> parse_txt_public_key(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  if (text.size() == 64) {
    for (std::size_t i = 0; i < 64; i += 2) {
      const int hi = hex_digit(text[i]);
      const int lo = hex_digit(text[i + 1]);
      if (hi < 0 || lo < 0) return std::unexpected(std::string("invalid hex digit"));
      // Two digits make one byte, high half first: "1f" gives 1 * 16 + 15 = 31.
      bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
  } else {
    // In multibase a leading "B" means upper-case base32 without padding. The record text carries
    // no such prefix, so it is put in front here, and the text is upper-cased so that either case
    // is accepted. A 32-byte key takes 52 characters.
    std::string upper = "B";
    for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto decoded = core::multibase_decode(upper);
    if (!decoded) return std::unexpected("invalid base32 key: " + decoded.error());
    bytes = std::move(*decoded);
  }
  // This must come before the copy, because the key has a fixed size and a longer input would be
  // written past its end. Hex input has 32 bytes by now, so only base32 can fail here.
  if (bytes.size() != 32) {
    return std::unexpected("expected 32 key bytes, got " + std::to_string(bytes.size()));
  }
  core::Ed25519PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  // The id itself is not used; the conversion is run as a check, so that bytes which make no node
  // id are refused here.
  auto id = core::node_id_from_bytes(key);
  if (!id) return std::unexpected(id.error().to_string());
  return key;
}

// State has no destructor of its own, so the channel must be destroyed by its holder: the resolver
// once it exists, or `create` if it fails after opening the channel.
struct TxtResolver::State {
  ares_channel channel = nullptr;
};

TxtResolver::TxtResolver(std::unique_ptr<State> state) : state_(std::move(state)) {}
TxtResolver::~TxtResolver() {
  if (state_ && state_->channel) ares_destroy(state_->channel);
}

std::expected<std::shared_ptr<TxtResolver>, std::string> TxtResolver::create(
    const std::string& servers) {
  static std::once_flag init;
  static int init_status = ARES_SUCCESS;
  // The outcome of the single library initialisation is kept in a static, so after a failure each
  // later `create` reports the same error instead of trying again.
  std::call_once(init, [] { init_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (init_status != ARES_SUCCESS) return std::unexpected(std::string(ares_strerror(init_status)));
  auto state = std::make_unique<State>();
  ares_options options{};
  options.timeout = 2000;
  options.tries = 2;
  // The two option fields count only because their bits are in the mask; with ARES_OPT_TIMEOUTMS
  // the 2000 is read as milliseconds.
  const int status =
      ares_init_options(&state->channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (status != ARES_SUCCESS) return std::unexpected(std::string(ares_strerror(status)));
  // An empty list keeps the servers that c-ares took from the system configuration. If the list is
  // refused, the channel is destroyed by hand, since no resolver owns it yet.
  if (!servers.empty()) {
    const int set = ares_set_servers_ports_csv(state->channel, servers.c_str());
    if (set != ARES_SUCCESS) {
      ares_destroy(state->channel);
      return std::unexpected(std::string(ares_strerror(set)));
    }
  }
  return std::make_shared<TxtResolver>(std::move(state));
}

namespace {

using Answer = std::expected<std::vector<std::string>, std::string>;

// `arg` is the address of one slot in the answers of `lookup_all`. c-ares may call this from
// inside `ares_query` itself as well as from `ares_process_fd`. The reply buffer belongs to
// c-ares, so the texts are copied out.
void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* buf, int len) {
  auto* out = static_cast<Answer*>(arg);
  if (status != ARES_SUCCESS) {
    *out = std::unexpected(std::string(ares_strerror(status)));
    return;
  }
  ares_txt_ext* records = nullptr;
  const int parsed = ares_parse_txt_reply_ext(buf, len, &records);
  if (parsed != ARES_SUCCESS) {
    *out = std::unexpected(std::string(ares_strerror(parsed)));
    return;
  }
  std::vector<std::string> texts;
  for (auto* r = records; r != nullptr; r = r->next) {
    // A record's character strings follow each other; the first one starts the record.
    if (r->record_start || texts.empty()) texts.emplace_back();
    // One character string holds at most 255 bytes, so a longer value arrives in pieces: "ab" and
    // "cd" of one record become "abcd". The explicit length keeps zero bytes inside the data.
    texts.back().append(reinterpret_cast<const char*>(r->txt), r->length);
  }
  ares_free_data(records);
  *out = std::move(texts);
}

}  // namespace

// Starts all queries first and then drives the channel until it has no sockets left to watch,
// blocking the calling thread meanwhile. Answer i belongs to name i.
std::vector<Answer> TxtResolver::lookup_all(const std::vector<std::string>& names) {
  // The vector gets its full size before the first query, because the callbacks hold pointers to
  // its elements and growing it would leave them dangling.
  std::vector<Answer> answers(names.size(), std::unexpected(std::string("no answer")));
  for (std::size_t i = 0; i < names.size(); ++i) {
    ares_query(state_->channel, names[i].c_str(), ns_c_in, ns_t_txt, on_answer, &answers[i]);
  }
  // poll, not select: a descriptor numbered past FD_SETSIZE would overrun an fd_set.
  for (;;) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int mask = ares_getsock(state_->channel, sockets, ARES_GETSOCK_MAXNUM);
    if (mask == 0) break;
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool readable = ARES_GETSOCK_READABLE(mask, i);
      const bool writable = ARES_GETSOCK_WRITABLE(mask, i);
      if (!readable && !writable) continue;
      fds[count++] = pollfd{sockets[i], static_cast<short>((readable ? POLLIN : 0) |
                                                           (writable ? POLLOUT : 0)), 0};
    }
    timeval wait{};
    const timeval* tv = ares_timeout(state_->channel, nullptr, &wait);
    // Microseconds are rounded up: 400 left become 1 ms, not 0, which would make the loop spin
    // until the time-out is due. Without a pending time-out, -1 waits for a socket however long it
    // takes.
    const int timeout_ms =
        tv == nullptr ? -1 : static_cast<int>(tv->tv_sec * 1000 + (tv->tv_usec + 999) / 1000);
    const int ready = ::poll(fds, count, timeout_ms);
    if (ready <= 0) {
      // Nothing ready: let the channel act on its time-outs.
      ares_process_fd(state_->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Errors and hang-ups are passed on as readable, so that c-ares meets the failure when it
      // reads. Left out, they would make the next poll return at once, again and again.
      const bool in = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool out = (fds[i].revents & POLLOUT) != 0;
      if (!in && !out) continue;
      ares_process_fd(state_->channel, in ? fds[i].fd : ARES_SOCKET_BAD,
                      out ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  return answers;
}

// For the domain `d` and a region code `xyz` the lists hold `xyz.host.d.` and `xyz.gateway.d.`.
// The final dot marks the name as complete, and the code must stay the first label because
// `region_of` cuts it from there.
std::vector<std::vector<std::string>> dns_txt_scan_names(
    std::string_view domain, const std::optional<std::string>& own_region) {
  std::vector<std::vector<std::string>> out;
  for (const char* kind : kKinds) {
    auto& names = out.emplace_back();
    for (const auto& region : protocol::FLY_REGION_DEFS) {
      if (own_region && *own_region == region.code) continue;
      names.push_back(std::string(region.code) + "." + kind + "." + std::string(domain) + ".");
    }
  }
  return out;
}

// The first text with the prefix decides. If its key is bad the result is empty, even when a later
// text holds a good one.
std::optional<DiscoveredTxtKey> dns_txt_key_of(const std::string& hostname,
                                               const std::string& region, const Answer& answer) {
  if (!answer) {
    ZINQ_TRACE(kLogTarget, "TXT lookup failed", field("hostname", hostname),
               field("error", answer.error()));
    return std::nullopt;
  }
  for (const auto& text : *answer) {
    if (!text.starts_with(kDnsTxtPrefix)) continue;
    const std::string key_text = text.substr(kDnsTxtPrefix.size());
    auto key = parse_txt_public_key(key_text);
    if (!key) {
      ZINQ_WARN(kLogTarget, "invalid public key in DNS TXT record", field("hostname", hostname),
                field("key", key_text), field("error", key.error()));
      return std::nullopt;
    }
    return DiscoveredTxtKey{hostname, region, *key};
  }
  return std::nullopt;
}

namespace {

// The region code a scan name starts with.
std::string region_of(const std::string& name) { return name.substr(0, name.find('.')); }

}  // namespace

// Asks one kind at a time, so the channel serves one batch at once. The returned number counts
// registered names, not distinct peers: a key found under two names counts twice.
asio::awaitable<std::size_t> dns_txt_scan(std::shared_ptr<TxtResolver> resolver,
                                          CommandSender commands, DnsTxtSettings settings) {
  std::size_t discovered = 0;
  for (auto& names : dns_txt_scan_names(settings.domain, settings.own_region)) {
    // The job holds its own copies of the resolver pointer and the names, so it does not depend on
    // this coroutine's frame. The names are needed again below to match the answers.
    auto asking =
        runtime::spawn_blocking([resolver, names] { return resolver->lookup_all(names); });
    auto answers = co_await std::move(asking);
    // A failed job loses only this kind's batch; the next kind is still asked.
    if (!answers) continue;
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto found = dns_txt_key_of(names[i], region_of(names[i]), (*answers)[i]);
      if (!found) continue;
      auto id = core::node_id_from_bytes(found->key);
      if (!id) continue;  // the key was checked when it was read
      // The record gives a key but no socket address, so the address list stays empty.
      std::vector<ProfileUpdate> updates{profile_update::Addr{protocol::PeerAddress{*id, {}}}};
      auto region = protocol::region_from_code(found->region, protocol::RegionSource::Hostname);
      if (region) {
        updates.push_back(profile_update::Region{*region});
      }
      CatalogCommand command{command::PartialUpdate{*id, std::move(updates)}};
      auto sending = commands.send(std::move(command));
      (void)co_await std::move(sending);
      ZINQ_DEBUG(kLogTarget, "registered peer from DNS TXT record", field("node_id", id->did()),
                 field("hostname", found->hostname));
      ++discovered;
    }
  }
  if (discovered > 0) {
    ZINQ_INFO(kLogTarget, "DNS TXT scan complete",
              field("discovered", static_cast<std::uint64_t>(discovered)));
  }
  co_return discovered;
}

// An empty domain turns discovery off. Otherwise one resolver serves all scans, and a scan that
// finds nothing does not end the loop.
asio::awaitable<void> run_dns_txt_discovery(CommandSender commands, DnsTxtSettings settings) {
  if (settings.domain.empty()) co_return;
  auto resolver = TxtResolver::create(settings.servers);
  if (!resolver) {
    ZINQ_WARN(kLogTarget, "DNS resolver init failed — DNS TXT discovery disabled",
              field("error", resolver.error()));
    co_return;
  }
  auto first = settings.sleep(kDnsTxtFirstScan);
  co_await std::move(first);
  for (;;) {
    auto scanning = dns_txt_scan(*resolver, commands, settings);
    (void)co_await std::move(scanning);
    auto pause = settings.sleep(kDnsTxtScanPause);
    co_await std::move(pause);
  }
}

}  // namespace zinq::node_catalog

// Browser sign-in: the sign-in page shown in the user's browser, the web site polled until the
// user has picked a wallet, and that wallet made active here with its seed phrase from the local
// store or typed by the user (and checked against the wallet before anything is stored).

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "zinq/cli/login.hpp"
#include "zinq/cli/session.hpp"
#include "zinq/cli/wallet.hpp"
#include "zinq/core/user_id.hpp"
#include "zinq/core/uuid.hpp"
#include "zinq/core/workspace_id.hpp"
#include "zinq/http/http_client.hpp"
#include "zinq/node_identity/credential_store.hpp"
#include "zinq/node_identity/identity.hpp"
#include "zinq/telemetry/log.hpp"

// Sign-in runs as one coroutine, run_login: it makes a session id, prints and opens a page
// carrying that id, then polls an address built from the same id until the site answers with a
// wallet. The wallet's seed phrase comes from the local store, or is typed and must derive the
// same wallet id before it is stored. After that the wallet is made active and a session is
// attempted. The helpers above it build the settings and the id, and decide which addresses may be
// handed to a browser.
extern char** environ;

namespace zinq::cli {
namespace {

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Takes a host without its port, an IPv6 one still in brackets. The match is on the text alone,
// with no name lookup, so any other name that resolves to this machine is refused.
bool is_loopback_host(std::string_view host) {
  std::string lower;
  for (char c : host) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(
      c))));
  if (lower == "localhost" || lower == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal: four numbers 0..255, the first 127.
  if (!lower.starts_with("127.")) return false;
  int parts = 0;
  std::size_t pos = 0;
  while (pos <= lower.size()) {
    std::size_t end = lower.find('.', pos);
    if (end == std::string::npos) end = lower.size();
    const std::string_view part = std::string_view(lower).substr(pos, end - pos);
    // At most three digits keeps `value` at 999 or below, so the sum cannot overflow before the
    // 255 check.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    pos = end + 1;
  }
  return parts == 4;
}

void write_err(const CommandEnv& ctx, std::string_view text) {
  if (ctx.print_err) ctx.print_err(text);
}

}  // namespace

// Settings not assigned here keep the defaults of LoginSettings. The base address gets paths such
// as "/cli/auth" appended directly, so it is expected without a trailing slash.
LoginSettings login_settings_from(const node_identity::Env& env) {
  LoginSettings settings;
  auto base = env.get("ZINQ_WEB_URL");
  settings.base_url = base ? *base : std::string(kDefaultWebUrl);
  settings.open_browser = [](const std::string& url) { open_in_browser(url); };
  return settings;
}

// A fresh random id for each sign-in. Without hyphens it goes into the page's query and the poll
// path as it is, with no escaping.
std::string new_login_session_id() {
  std::string text = core::uuid_v4().to_string();
  std::erase(text, '-');
  return text;
}

bool browser_url_allowed(std::string_view url) {
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    // Spaces, control bytes and DEL are refused anywhere in the address; bytes from 0x80 up pass
    // this check.
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  bool plain = false;
  std::string_view rest;
  if (starts_with_no_case(url, "https://")) {
    rest = url.substr(8);
  } else if (starts_with_no_case(url, "http://")) {
    rest = url.substr(7);
    plain = true;
  } else {
    return false;
  }
  // The authority ends at the first slash, question mark or hash; with none of them, find_first_of
  // gives npos and substr takes the whole rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials before an "@" are no part of where the address leads.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay because is_loopback_host compares with "[::1]". An IPv6 host has colons of
    // its own, so cutting at the first colon, as the other branch does, would break it.
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return false;
  return !plain || is_loopback_host(host);
}

// Best effort: a refused address or a failed start is not reported. run_login has already printed
// the address, so the user can still open it by hand.
void open_in_browser(const std::string& url) {
  if (!browser_url_allowed(url)) return;
  std::string program = "xdg-open";
  if (const char* browser = std::getenv("BROWSER"); browser != nullptr && *browser != '\0') {
    // The whole value of BROWSER is taken as one program name, looked up on PATH; it is not split
    // into a command with arguments.
    program = browser;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (::posix_spawn_file_actions_init(&actions) != 0) return;
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return;
  }
  // The child's standard streams go to /dev/null, so browser messages do not mix with the sign-in
  // prompts and the browser cannot read the terminal's input.
  for (int fd : {0, 1, 2}) {
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Its own session: an interrupt of this program does not reach the browser.
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  // No shell is involved: the address is one argument, and the list must end in a null pointer.
  // posix_spawnp wants `char*` but does not change the strings.
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  (void)::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
}

asio::awaitable<std::expected<std::string, std::string>> run_login(const CommandEnv& ctx,
                                                                    LoginSettings settings) {
  // The page and the poll address must carry this same id, since it is what ties the browser's
  // sign-in to this run.
  const std::string session_id = new_login_session_id();
  std::string page = settings.base_url + "/cli/auth?session_id=" + session_id;
  if (auto did = active_wallet_display_id(ctx)) page += "&did=" + *did;
  write_err(ctx, "Open the following URL in your browser to authenticate:\n  " + page + "\n\n");
  if (settings.open_browser) settings.open_browser(page);

  const std::string poll_url = settings.base_url + "/api/cli/auth/poll/" + session_id;
  auto client = http::build_tls_http_client().timeout(settings.request_timeout).build();
  if (!client) co_return std::unexpected("failed to create HTTP client: "
      + client.error().to_string());

  // A steady clock keeps the wait unaffected by changes to the system time. The limit is tested
  // before each poll, so a pause or request already begun can run past it.
  const auto deadline = std::chrono::steady_clock::now() + settings.wait_limit;
  write_err(ctx, "Waiting for browser authentication (timeout: 5 minutes)\xE2\x80\xA6\n");
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  std::string body;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(std::string("timed out waiting for browser authentication"));
    }
    auto answer = client->get(poll_url);
    if (!answer) co_return std::unexpected("poll request failed: " + answer.error().to_string());
    // 202 means the user has not finished yet: pause, print a dot and poll again. Any other status
    // ends the loop.
    if (answer->status == 202) {
      timer.expires_after(settings.poll_pause);
      auto pausing = timer.async_wait(asio::use_awaitable);
      co_await std::move(pausing);
      write_err(ctx, ".");
      continue;
    }
    write_err(ctx, "\n");
    if (answer->status == 410) {
      co_return std::unexpected(
          std::string("authentication session expired \xE2\x80\x94 run `zinq login` again"));
    }
    if (answer->status != 200) {
      co_return std::unexpected("unexpected poll response " + std::to_string(answer->status)
          + ": " +
                                answer->body);
    }
    body = std::move(answer->body);
    break;
  }
  auto success = read_poll_success(body);
  if (!success) co_return std::unexpected("failed to parse auth response: " + success.error());
  auto wallet_id = core::parse_workspace_id(success->wallet_id);
  // The kind is read only when the id parsed. A valid id of another kind, such as a plain
  // workspace, is refused too, and the message tells the two cases apart.
  if (!wallet_id || wallet_id->kind() != core::WorkspaceKind::Wallet) {
    co_return std::unexpected("invalid wallet ID from auth server: " +
                              (wallet_id ? std::string("not a wallet URN: ") + success->wallet_id
                                         : wallet_id.error().to_string()));
  }
  const std::string& wallet_name = success->wallet_name;

  node_identity::FileCredentialStore credentials(*ctx.env);
  std::string did;
  // A phrase found locally spares the user the prompt; it still has to yield an identity, whose
  // DID goes into the closing message.
  if (auto stored = resolve_wallet_identity(*ctx.env, credentials, *wallet_id)) {
    auto identity = node_identity::user_identity_from_mnemonic(*stored);
    if (!identity) co_return std::unexpected("invalid seed phrase: "
        + identity.error().to_string());
    write_err(ctx, "Wallet '" + wallet_name + "' authenticated (seed phrase from local store).\n");
    did = identity->did();
  } else {
    write_err(ctx, "Wallet '" + wallet_name
        + "' selected. Enter the 12-word seed phrase for this wallet:\n");
    // A reader supplied by the caller replaces the terminal prompt.
    auto phrase = ctx.read_seed_phrase ? ctx.read_seed_phrase() : prompt_seed_phrase();
    if (!phrase) co_return std::unexpected(phrase.error());
    auto identity = node_identity::user_identity_from_mnemonic(*phrase);
    if (!identity) co_return std::unexpected("invalid seed phrase: "
        + identity.error().to_string());
    auto derived = core::wallet_id_for_user(core::user_id_from_key(identity->public_key()));
    if (!derived) co_return std::unexpected("invalid seed phrase: " + derived.error().to_string());
    // The phrase's public key leads to a user id and that to a wallet id. This comparison must
    // stay before wallet_store_upsert, or a valid phrase of another wallet would be stored under
    // this one.
    if (!(*derived == *wallet_id)) {
      co_return std::unexpected("seed phrase does not match wallet " + wallet_id->urn() +
                                " (derived wallet ID: " + derived->urn() + ")");
    }
    did = identity->did();
    if (auto stored_now = wallet_store_upsert(*ctx.env, *wallet_id, wallet_name, did,
        *phrase); !stored_now) {
      co_return std::unexpected(stored_now.error());
    }
  }
  // Reached only once an identity for the wallet is at hand, so a failed or mistyped phrase leaves
  // the active wallet as it was.
  if (auto active = store_active_wallet_env(ctx, wallet_id->urn()); !active) {
    co_return std::unexpected(active.error());
  }
  auto creating = session_create_command(ctx);
  auto session = co_await std::move(creating);
  // The wallet is already active at this point, so a failed session is only logged and the sign-in
  // still counts as successful.
  if (!session) {
    ZINQ_WARN("zinq_cli", "session establishment after login failed (non-fatal)",
              telemetry::field("error", session.error()));
  }
  co_return "Logged in.\nWallet:  " + wallet_name + " (" + wallet_id->urn() + ")\nDID:     " + did;
}

}  // namespace zinq::cli

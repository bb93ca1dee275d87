#pragma once
// The multicast side of the mDNS lookup: one UDP socket on the mDNS port, joined to the mDNS
// group on the chosen IPv4 interfaces, that announces this node's service, answers queries for
// it, browses for the service of others and turns their records into discovery events.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/network_v4.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <asio/steady_timer.hpp>

#include "mdns_packet.hpp"
#include "zinq/mdns/mdns_lookup.hpp"

namespace zinq::mdns {

inline constexpr std::string_view kServiceType = "_zinq._udp.local";
inline constexpr std::string_view kUserDataKey = "user-data=";
inline constexpr std::uint32_t kHostTtl = 120;     // SRV, A, AAAA
inline constexpr std::uint32_t kServiceTtl = 4500; // PTR, TXT

// The records that announce `info` for the node `id` (TTL 0 for a goodbye). The service
// instance is the node key in lower-case base32: its hexadecimal form is longer than a label.
[[nodiscard]] DnsMessage announcement(const core::NodeId& id, const endpoint::EndpointInfo& info,
                                      const std::vector<asio::ip::address_v4>& interfaces,
                                      bool goodbye);

// The service instance name of a node: "<key in base32>._zinq._udp.local".
[[nodiscard]] std::string instance_name(const core::NodeId& id);

// Whether `from` lies within the subnet of one of `interfaces`: only such senders are on the
// link whose group was joined.
[[nodiscard]] bool from_joined_subnet(const asio::ip::address& from,
                                      const std::vector<asio::ip::network_v4>& interfaces);

// Peers kept at most: more announcements than that are not remembered.
inline constexpr std::size_t kMaxPeers = 1024;
// Multicast answers are sent at most this often.
inline constexpr std::chrono::seconds kAnswerInterval{1};

class MdnsResponder : public std::enable_shared_from_this<MdnsResponder> {
 public:
  using Sink = std::function<void(const MdnsEvent&)>;
  MdnsResponder(asio::any_io_executor executor, core::NodeId id, MdnsNetwork network, Sink sink);

  // Opens, binds and joins; the error text says which step failed.
  std::expected<void, std::string> start();
  void publish(const endpoint::EndpointInfo& info);
  void query();
  // Stops delivering, then on the strand sends the goodbye for what was announced and closes;
  // returns once that has run (called on a thread of the runtime, at once).
  void stop();

  // What the socket's packets go through, taking the time as an argument so that they can be
  // fed packets without a socket.
  using Clock = std::chrono::steady_clock;
  struct Reply {
    DnsMessage message;
    std::optional<asio::ip::udp::endpoint> unicast_to;  // none: to the group
  };
  // The reply to a query from `from`, if any is due.
  [[nodiscard]] std::optional<Reply> reply_to(const DnsMessage& query,
                                              const asio::ip::udp::endpoint& from,
                                              Clock::time_point now);
  // Takes what a response announces into the cache; the events it makes.
  std::vector<MdnsEvent> take_records(const DnsMessage& message, Clock::time_point now);
  struct Swept {
    std::vector<MdnsEvent> events;
    bool query = false;  // a known peer is near its expiry: ask again
  };
  // Drops the peers whose records have lapsed by `now`.
  Swept sweep_at(Clock::time_point now);

 private:
  struct Peer {
    core::NodeId node;  // whose key names the instance
    std::optional<SrvData> srv;
    std::optional<std::string> user_data;
    Clock::time_point expires{};
    Clock::time_point refresh_at{};  // when to ask again for a peer with an SRV record
    bool refresh_asked = false;
    std::optional<endpoint::EndpointInfo> delivered;
  };

  static void keep_until(Peer& peer, Clock::time_point until);
  Peer* peer_for(const std::string& instance);
  void receive();
  void handle(const DnsMessage& message, const asio::ip::udp::endpoint& from);
  void answer(const DnsMessage& query, const asio::ip::udp::endpoint& from);
  void sweep();
  void close_on_strand();
  void send_multicast(const DnsMessage& message);
  void send_to(const DnsMessage& message, const asio::ip::udp::endpoint& to);
  void emit(const std::vector<MdnsEvent>& events);

  asio::strand<asio::any_io_executor> executor_;  // every handler runs on it
  core::NodeId id_;
  std::string instance_;  // lower case
  std::string host_;      // lower case
  MdnsNetwork network_;
  asio::ip::udp::socket socket_;
  asio::steady_timer sweep_timer_;
  asio::steady_timer repeat_timer_;
  std::array<std::uint8_t, 9000> buffer_{};
  asio::ip::udp::endpoint from_;

  std::mutex sink_mu_;  // held while delivering, so that `stop` waits for a delivery
  Sink sink_;
  std::mutex mu_;       // guards what follows
  std::optional<endpoint::EndpointInfo> announced_;
  std::optional<Clock::time_point> last_multicast_answer_;
  std::map<std::string, Peer> peers_;                           // by lower-case instance name
  std::map<std::string, std::vector<asio::ip::address>> hosts_; // by lower-case host name
};

}  // namespace zinq::mdns

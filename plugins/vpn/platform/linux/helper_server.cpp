/*
 * Runs the helper's request loop over its end of the socket pair. Server checks the socket and its
 * peer, wraps a TunnelService, and reads messages with a HelperReader that accepts only packets
 * from the parent process under the same user id. It answers each JSON request with a reply
 * carrying that request's id. Start requests run on their own threads kept in starts_, so other
 * answers and log lines can go out meanwhile, with send_mutex_ keeping each message's packets
 * together. The loop ends when the peer closes, the socket fails or the parent is gone, and the
 * start threads are joined before the service is destroyed.
 */
#include "plugins/vpn/platform/linux/helper_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "plugins/vpn/platform/linux/helper_protocol.h"

namespace korvane::plugins::vpn::linux_tunnel {

namespace {

using base::json::Json;

// For diagnostics that cannot go over the socket; the line goes to standard error in one write
// call and its result is ignored.
void print_line(const std::string& line) {
  std::string text = line + "\n";
  (void)::write(STDERR_FILENO, text.data(), text.size());
}

class Server {
 public:
  Server(int fd, pid_t parent) : fd_(fd), parent_(parent) {}

  // Start threads and the loop send at the same time; without the lock the packets of two
  // multi-packet messages could interleave and the reader would join them into one.
  base::Status send(const Json& message) {
    std::lock_guard lock(send_mutex_);
    return send_helper_message(fd_, base::json::dump(message));
  }
  void reply_ok(const Json& id, Json value) {
    Json m = Json::object();
    m["id"] = id;
    m["ok"] = std::move(value);
    // An answer that cannot go says so, rather than leaving the plugin waiting.
    if (auto sent = send(m); !sent.ok()) reply_error(id, fmt::format("The VPN helper could not send its answer: {}", sent.error()));
  }
  // An id that is null (a request that could not be read) leaves the reply without an "id" key.
  void reply_error(const Json& id, std::string text) {
    Json m = Json::object();
    if (!id.is_null()) m["id"] = id;
    m["error"] = std::move(text);
    (void)send(m);
  }
  // A log line that cannot be sent is printed to standard error instead and never retried.
  void log(std::string_view line) {
    Json m = Json::object();
    m["log"] = std::string(line);
    if (auto sent = send(m); !sent.ok()) print_line(fmt::format("korvane-vpn-helper: a log line was not delivered: {}", sent.error()));
  }

  // Returns 3 when the socket checks fail, else 0 once the loop ends; the log callback forwards
  // every service line to the peer as a log message.
  int run(ServiceSettings settings) {
    if (!check_socket()) return 3;
    settings.log = [this](std::string_view line) { log(line); };
    {
      // The block ends only after every start thread is joined, since those threads hold a
      // reference to the service.
      TunnelService service(std::move(settings));
      loop(service);
      // Starts still under way finish (or fail) before the service takes the tunnel down.
      for (auto& t : starts_) t.join();
      starts_.clear();
    }
    return 0;
  }

 private:
  bool check_socket() {
    int type = 0;
    socklen_t size = sizeof type;
    // Only SOCK_SEQPACKET keeps packet boundaries, which the '+'/'.' framing depends on.
    if (::getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) {
      print_line("korvane-vpn-helper: refused: descriptor 3 is not a SOCK_SEQPACKET socket");
      return false;
    }
    ucred peer{};
    size = sizeof peer;
    // The peer's credentials as the kernel recorded them must name the parent under our own uid.
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid != parent_ ||
        peer.uid != ::getuid()) {
      print_line("korvane-vpn-helper: refused: the socket's peer is not the process that started the helper");
      return false;
    }
    // Without SO_PASSCRED no packet would carry a sender, and from_parent would refuse every one.
    if (!enable_credentials(fd_)) {
      print_line("korvane-vpn-helper: refused: cannot read the sender of messages");
      return false;
    }
    return true;
  }

  // Both pid and uid must match; a packet without credentials is refused.
  bool from_parent(const std::optional<ucred>& sender) const {
    return sender && sender->pid == parent_ && sender->uid == ::getuid();
  }

  void loop(TunnelService& service) {
    HelperReader reader(fd_, [this](const std::optional<ucred>& sender) { return from_parent(sender); });
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The one-second timeout lets the loop notice that the parent has exited even when no
      // packets arrive.
      int ready = ::poll(&p, 1, 1000);
      if (::getppid() != parent_) return;  // the plugin's process is gone
      if (ready <= 0) continue;
      // next may still block here while the remaining packets of a multi-packet message are on
      // their way.
      auto m = reader.next();
      switch (m.kind) {
        case HelperMessage::Kind::Closed:
        case HelperMessage::Kind::Failed:
          return;
        case HelperMessage::Kind::Refused:
          // Another process holding the same socket: one client only.
          print_line("korvane-vpn-helper: refused a message from a second client");
          reply_error(nullptr, "refused: the helper serves only the process that started it");
          break;
        case HelperMessage::Kind::TooLarge:
          reply_error(nullptr, "message too large");
          break;
        case HelperMessage::Kind::Malformed:
          reply_error(nullptr, "invalid request");
          break;
        case HelperMessage::Kind::Message:
          handle(service, m.bytes);
          break;
      }
    }
  }

  void handle(TunnelService& service, const std::string& bytes) {
    auto parsed = base::json::parse_strict(bytes);
    // A request needs an unsigned integer id and a string op; anything else is answered without an
    // id, since none could be read.
    if (!parsed.ok() || !parsed->is_object() || !parsed->contains("id") || !(*parsed)["id"].is_number_unsigned() ||
        !parsed->contains("op") || !(*parsed)["op"].is_string()) {
      reply_error(nullptr, "invalid request");
      return;
    }
    const Json& request = *parsed;
    const Json id = request["id"];
    const std::string op = request["op"].get<std::string>();
    if (op == "start") {
      // A start needs a config that parse_tunnel_config accepts and a string private_key; if
      // either is missing, the reply is an invalid request under the request's id.
      auto config = request.contains("config") ? parse_tunnel_config(request["config"]) : std::nullopt;
      auto key = request.find("private_key");
      if (!config || key == request.end() || !key->is_string()) {
        reply_error(id, "invalid request");
        return;
      }
      // The start waits for the handshake: the other operations stay answerable meanwhile.
      starts_.emplace_back([this, &service, id, config = *config, private_key = key->get<std::string>()] {
        // Three outcomes: an error, an empty value answered as null, or a value turned into JSON.
        auto result = service.start(config, private_key);
        if (!result.ok()) reply_error(id, result.error());
        else if (!*result) reply_ok(id, nullptr);
        else reply_ok(id, Json(**result));
      });
    } else if (op == "stop") {
      // Every operation except start runs on the loop's thread and answers before the next message
      // is read.
      service.stop();
      reply_ok(id, nullptr);
    } else if (op == "status") {
      reply_ok(id, vpn_status_json(service.status()));
    } else if (op == "runtime_status") {
      auto s = service.runtime_status();
      if (s.ok()) reply_ok(id, tunnel_runtime_status_json(*s));
      else reply_error(id, s.error());
    } else if (op == "is_available") {
      reply_ok(id, service.is_available());
    } else {
      reply_error(id, "unknown operation");
    }
  }

  int fd_;
  pid_t parent_;
  std::mutex send_mutex_;
  // Grows by one thread per start request and is joined and emptied only in run, once the loop has
  // ended.
  std::list<std::thread> starts_;
};

}  // namespace

int serve_helper(int fd, pid_t parent, ServiceSettings settings) {
  Server server(fd, parent);
  return server.run(std::move(settings));
}

}  // namespace korvane::plugins::vpn::linux_tunnel

#pragma once
// Pause, resume and stop: the request a printer understands, the sequence ids that tie its
// answer to the command, the table of commands waiting for that answer, and the routing of
// replies inside the session task.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace korvane::bambu {

struct DriverHandle;
struct SessionState;

enum class ControlCommand { Pause, Resume, Cancel };

// "Pause", "Resume", "Cancel": the text of log fields.
std::string_view debug_text(ControlCommand command);
// "pause", "resume", "stop": the name the printer knows.
std::string_view wire_name(ControlCommand command);

// "device/{serial}/report" and "device/{serial}/request".
std::string report_topic(std::string_view serial);
std::string request_topic(std::string_view serial);

// {"print":{"command":…,"param":"","sequence_id":"…"}}, compact, members in alphabetical order.
std::string command_request(ControlCommand command, std::uint64_t sequence_id);
// {"pushing":{"command":"pushall","sequence_id":"0"}}; "0" never matches a command.
std::string pushall_request();

struct CommandReply {
  std::string command;
  std::string result;
  std::string reason;
  std::uint64_t sequence_id = 0;
};

// The reply carried by a report, if it is one: `print` with a text `result` and a readable
// `sequence_id` (a non-negative JSON integer, or decimal digits with one optional leading '+').
std::optional<CommandReply> parse_reply(const nlohmann::json& report);

// What the session hands to a waiting command.
struct CommandOutcome {
  bool accepted = false;
  std::string reason;  // when rejected
};

struct OutcomeSlot;

// The sending side of one command's outcome. Dropped unused, it tells the command that no
// answer will come.
class OutcomeSender {
 public:
  explicit OutcomeSender(std::shared_ptr<OutcomeSlot> slot) : slot_(std::move(slot)) {}
  ~OutcomeSender();
  OutcomeSender(OutcomeSender&&) noexcept = default;
  OutcomeSender& operator=(OutcomeSender&& other) noexcept;
  OutcomeSender(const OutcomeSender&) = delete;
  OutcomeSender& operator=(const OutcomeSender&) = delete;

  // False when the command no longer waits.
  bool send(CommandOutcome outcome);

 private:
  std::shared_ptr<OutcomeSlot> slot_;
};

// Sequence id to (name on the wire, sender), behind its own lock. Every operation holds the lock
// for itself only; none waits.
class WaiterTable {
 public:
  // An entry that already had this id is replaced and dropped.
  void insert(std::uint64_t sequence_id, std::string command, OutcomeSender sender);
  // Removes and gives the sender when the entry exists and its command name equals `command`
  // ASCII case-insensitively; otherwise leaves the table unchanged.
  std::optional<OutcomeSender> take_matching(std::uint64_t sequence_id, std::string_view command);
  void remove(std::uint64_t sequence_id);
  // The entries, sorted by sequence id, then name.
  std::vector<std::pair<std::uint64_t, std::string>> waiting() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::pair<std::string, OutcomeSender>> entries_;
};

struct CommandError {
  enum class Kind { Link, NotConfirmed, Rejected };
  Kind kind = Kind::Link;
  // Link: the message; Rejected: the printer's reason; NotConfirmed: empty.
  std::string text;

  static CommandError link(std::string message) { return {Kind::Link, std::move(message)}; }
  static CommandError not_confirmed() { return {Kind::NotConfirmed, {}}; }
  static CommandError rejected(std::string reason) { return {Kind::Rejected, std::move(reason)}; }
  bool operator==(const CommandError&) const = default;
};

// Success, or why the command did not go through.
class [[nodiscard]] CommandResult {
 public:
  CommandResult() = default;
  CommandResult(CommandError error) : error_(std::move(error)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // Only when !ok().
  const CommandError& error() const { return error_; }

 private:
  CommandError error_;
  bool failed_ = false;
};

// Inside the session task, for every report that parsed as JSON and before the merge: hands a
// reply to the command waiting for it and follows the connection state it implies.
void route_reply(const nlohmann::json& report, std::string_view serial, WaiterTable& waiters, SessionState& state);

// Sends the command with a fresh sequence id and waits for the printer's answer, at most the
// handle's command limit (10 s) from the moment the request was queued. Several may run at once
// on one handle. Abandoning the wait removes the command from the waiter table.
boost::asio::awaitable<CommandResult> send_command(const DriverHandle& handle, ControlCommand command);

}  // namespace korvane::bambu

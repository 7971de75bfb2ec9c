/*
 * Sends pause, resume and stop requests to a printer and matches the printer's replies back to the
 * command waiting for each one. send_command takes a sequence id and registers an OutcomeSender in
 * the shared WaiterTable before publishing. It then waits on the OutcomeSlot it shares with that
 * sender. route_reply runs in the session task for each report: it parses a reply, takes the
 * sender whose id and wire name match, and sends the outcome. A timer holding only a weak pointer
 * to the slot races the reply, and a matched reply also updates the session's connection state
 * under its mutex.
 */
#include "korvane-bambu/commands.h"

#include <algorithm>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/json.h"
#include "base/log.h"
#include "korvane-bambu/driver.h"
#include "korvane-bambu/report_state.h"

namespace korvane::bambu {

namespace asio = boost::asio;
namespace log = base::log;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "korvane_bambu::bambu::driver";
constexpr std::string_view kAbsent = "<нет>";

// Compares byte by byte and folds only 'A' to 'Z' to lower case, so other bytes, including
// non-ASCII ones, must match exactly; "SUCCESS" equals "success".
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Tries every start position from 0 to text.size() - phrase.size(); an empty phrase matches at
// position 0.
bool ascii_icontains(std::string_view text, std::string_view phrase) {
  if (phrase.size() > text.size()) return false;
  for (std::size_t i = 0; i + phrase.size() <= text.size(); ++i)
    if (ascii_iequals(text.substr(i, phrase.size()), phrase)) return true;
  return false;
}

// Accepts a non-negative JSON integer or a string of decimal digits with at most one leading '+'.
// Leading zeros are allowed ("0001000123" gives 1000123). Floats, even whole ones like 1000123.0,
// are refused, as are negatives, spaces and any other type.
std::optional<std::uint64_t> read_sequence_id(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view text = v.get_ref<const std::string&>();
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses the digit that would pass UINT64_MAX. For "18446744073709551616", value is
    // 1844674407370955161 at the last digit and (UINT64_MAX - 6) / 10 is 1844674407370955160, so
    // it fails; a final 5 passes and yields UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A member that is absent or not a string yields an empty string, so a reply with "command":1
// carries an empty command that matches no waiter.
std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The compact JSON text of a value, written without recursion: a report may nest as deep as
// its megabyte allows, which the library's own writer would have to follow on the stack.
std::string json_text(const json& value) {
  // One frame per open object or array: the container and the iterator of its next member to
  // write.
  struct Frame {
    const json* container;
    json::const_iterator next;
  };
  std::string out;
  std::vector<Frame> stack;
  const auto open = [&](const json& v) {
    if (v.is_object() || v.is_array()) {
      out += v.is_object() ? '{' : '[';
      stack.push_back(Frame{&v, v.cbegin()});
    } else {
      out += base::json::dump(v);
    }
  };
  open(value);
  // Each pass either closes the innermost container or writes one member of it. For [1,[2]] the
  // output grows as "[", "1", ",[", "2", "]", "]".
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      out += top.container->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out += ',';
    const json::const_iterator item = top.next++;
    if (top.container->is_object()) {
      out += base::json::dump(json(item.key()));
      out += ':';
    }
    open(*item);  // may grow the stack: `top` is not used after this
  }
  return out;
}

// An absent member reads as kAbsent and a present one as its JSON text, so strings keep their
// quotes in the log, e.g. command="pause".
std::string member_text(const json& print, const char* key) {
  auto it = print.find(key);
  return it == print.end() ? std::string(kAbsent) : json_text(*it);
}

// Renders as [(1000123, "pause"), ...], with each name JSON-quoted.
std::string waiting_text(const std::vector<std::pair<std::uint64_t, std::string>>& waiting) {
  std::string out = "[";
  for (const auto& [id, name] : waiting) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("({}, {})", id, base::json::dump(json(name)));
  }
  return out + "]";
}

struct TimedOut {};
using Delivery = std::variant<CommandOutcome, TimedOut>;

// Removes the command's entry however its wait ends, abandonment included.
struct WaiterGuard {
  std::shared_ptr<WaiterTable> table;
  std::uint64_t id;
  // Runs on a normal return and also when the coroutine frame is destroyed by cancellation, so an
  // abandoned command never stays in the table.
  ~WaiterGuard() { table->remove(id); }
};

}  // namespace

// One command's outcome, given once: by the reply router, by the time limit, or by the sender's
// end without either.
struct OutcomeSlot {
  // Shared by the sender stored in the WaiterTable and by send_command, while the timer holds it
  // only weakly.
  explicit OutcomeSlot(asio::any_io_executor ex) : shot(std::move(ex)) {}
  base::OneShot<Delivery> shot;
};

std::string_view debug_text(ControlCommand command) {
  switch (command) {
    case ControlCommand::Pause: return "Pause";
    case ControlCommand::Resume: return "Resume";
    case ControlCommand::Cancel: return "Cancel";
  }
  return "Pause";
}

std::string_view wire_name(ControlCommand command) {
  switch (command) {
    case ControlCommand::Pause: return "pause";
    case ControlCommand::Resume: return "resume";
    // Cancel travels as "stop", and a reply's command must equal this name to match.
    case ControlCommand::Cancel: return "stop";
  }
  return "pause";
}

std::string report_topic(std::string_view serial) { return fmt::format("device/{}/report", serial); }
std::string request_topic(std::string_view serial) { return fmt::format("device/{}/request", serial); }

std::string command_request(ControlCommand command, std::uint64_t sequence_id) {
  // Doubled braces are fmt escapes, and the id goes out as a JSON string: id 7 gives
  // "sequence_id":"7".
  return fmt::format(R"({{"print":{{"command":"{}","param":"","sequence_id":"{}"}}}})", wire_name(command),
                     sequence_id);
}

std::string pushall_request() { return R"({"pushing":{"command":"pushall","sequence_id":"0"}})"; }

// Command and reason are optional and default to empty.
std::optional<CommandReply> parse_reply(const json& report) {
  if (!report.is_object()) return std::nullopt;
  auto print = report.find("print");
  if (print == report.end() || !print->is_object()) return std::nullopt;
  auto result = print->find("result");
  if (result == print->end() || !result->is_string()) return std::nullopt;
  auto sequence = print->find("sequence_id");
  if (sequence == print->end()) return std::nullopt;
  const auto id = read_sequence_id(*sequence);
  if (!id) return std::nullopt;
  return CommandReply{text_member(*print, "command"), result->get<std::string>(), text_member(*print, "reason"), *id};
}

OutcomeSender::~OutcomeSender() {
  // Closing without a value ends the command's wait with no delivery, which send_command reports
  // as a closed session.
  if (slot_) slot_->shot.close();
}

OutcomeSender& OutcomeSender::operator=(OutcomeSender&& other) noexcept {
  if (this != &other) {
    // The sender being overwritten closes its own slot first, as its destructor would.
    if (slot_) slot_->shot.close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

bool OutcomeSender::send(CommandOutcome outcome) {
  if (!slot_) return false;
  // Moving the slot out leaves this sender empty, so a second send returns false and the
  // destructor closes nothing again.
  auto slot = std::move(slot_);
  const bool given = slot->shot.set(std::move(outcome));
  slot->shot.close();
  return given;
}

void WaiterTable::insert(std::uint64_t sequence_id, std::string command, OutcomeSender sender) {
  // Declared before the lock, so the displaced sender is destroyed after the lock is released; its
  // destructor closes that command's slot.
  std::optional<std::pair<std::string, OutcomeSender>> replaced;
  std::lock_guard lock(mutex_);
  // try_emplace moves its arguments only when it inserts, so command and sender are still intact
  // for the replacing branch.
  auto [it, inserted] = entries_.try_emplace(sequence_id, std::move(command), std::move(sender));
  if (!inserted) {
    replaced.emplace(std::move(it->second));
    it->second = std::pair<std::string, OutcomeSender>(std::move(command), std::move(sender));
  }
}

std::optional<OutcomeSender> WaiterTable::take_matching(std::uint64_t sequence_id, std::string_view command) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(sequence_id);
  // An entry whose id matches but whose command differs, or a reply with an empty command, leaves
  // the entry for the timer to end.
  if (it == entries_.end() || !ascii_iequals(it->second.first, command)) return std::nullopt;
  OutcomeSender sender = std::move(it->second.second);
  entries_.erase(it);
  return sender;
}

void WaiterTable::remove(std::uint64_t sequence_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(sequence_id);
}

std::vector<std::pair<std::uint64_t, std::string>> WaiterTable::waiting() const {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  {
    std::lock_guard lock(mutex_);
    out.reserve(entries_.size());
    // Copies the entries under the lock and sorts them only after releasing it.
    for (const auto& [id, entry] : entries_) out.emplace_back(id, entry.first);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void route_reply(const json& report, std::string_view serial, WaiterTable& waiters, SessionState& state) {
  const auto reply = parse_reply(report);
  // A report that is not a reply is logged only when it has print.result, since it then answers
  // something yet cannot be matched. Plain status reports and arrays return silently.
  if (!reply) {
    if (!report.is_object()) return;
    auto print = report.find("print");
    if (print == report.end() || !print->is_object() || !print->contains("result")) return;
    log::write(log::Level::Debug, kTarget, "ответ принтера без читаемого sequence_id: сверить с командой нечем",
               {{"serial", std::string(serial)},
                {"command", member_text(*print, "command")},
                {"sequence_id", member_text(*print, "sequence_id")},
                {"result", member_text(*print, "result")},
                {"reason", member_text(*print, "reason")}});
    return;
  }

  auto sender = waiters.take_matching(reply->sequence_id, reply->command);
  const bool matched = sender.has_value();
  const bool success = ascii_iequals(reply->result, "success");
  if (sender) {
    CommandOutcome outcome{success, {}};
    // A rejection without a reason reports the result text instead, e.g. "failed".
    if (!success) outcome.reason = reply->reason.empty() ? reply->result : reply->reason;
    sender->send(std::move(outcome));  // a command that stopped waiting discards it
    sender.reset();
  }
  // Checked first so the table snapshot and its sort happen only when the line is written. Because
  // it is taken after take_matching, the snapshot no longer lists the matched command.
  if (log::enabled(log::Level::Debug, kTarget)) {
    log::write(log::Level::Debug, kTarget, "ответ принтера на команду",
               {{"serial", std::string(serial)},
                {"sequence_id", std::to_string(reply->sequence_id)},
                {"command", reply->command},
                {"result", reply->result},
                {"reason", reply->reason},
                {"matched", matched ? "true" : "false"},
                {"waiting", waiting_text(waiters.waiting())}});
  }
  // An unmatched or late reply changes no state, even one that reports a verification failure.
  if (!matched) return;
  std::lock_guard lock(state.mutex);
  if (success) {
    // Online is restored only while the session still counts as connected.
    if (state.connected) state.report.connection = PrinterConnection::Online;
  } else if (ascii_icontains(reply->reason, "verification failed")) {
    state.report.connection = PrinterConnection::DeveloperModeOff;
  }
}

asio::awaitable<CommandResult> send_command(const DriverHandle& handle, ControlCommand command) {
  {
    // Checked before taking an id, so a refused command leaves the counter untouched.
    std::lock_guard lock(handle.state->mutex);
    if (!handle.state->connected) co_return CommandError::link("нет связи с принтером");
  }
  const std::uint64_t id = handle.next_sequence_id->fetch_add(1);
  const std::string serial = handle.serial;
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<OutcomeSlot>(ex);
  // Registered before publishing, so a reply that arrives at once already finds its waiter.
  handle.waiters->insert(id, std::string(wire_name(command)), OutcomeSender(slot));

  const std::string request = command_request(command, id);
  bool connected = false;
  base::Status queued;
  {
    // Rechecked under the same lock as the publish, so the request is queued only while the
    // session is connected.
    std::lock_guard lock(handle.state->mutex);
    connected = handle.state->connected;
    if (connected) queued = handle.client.publish(request_topic(serial), request);
  }
  if (!connected || !queued) {
    // The request never left, so no reply can come and the waiter is dropped at once; the id stays
    // consumed.
    handle.waiters->remove(id);
    co_return CommandError::link(connected ? "команда не ушла: " + queued.error() : "связь с принтером потеряна");
  }

  WaiterGuard guard{handle.waiters, id};
  // The limit is counted from after the request was queued.
  asio::steady_timer limit(ex, handle.command_timeout);
  limit.async_wait([weak = std::weak_ptr<OutcomeSlot>(slot)](boost::system::error_code ec) {
    if (ec) return;
    // If the command has already finished and freed the slot, the lock fails and nothing is set.
    if (auto s = weak.lock()) s->shot.set(TimedOut{});
  });
  std::optional<Delivery> delivery;
  try {
    // Ends with the router's outcome, the timer's TimedOut, or ChannelClosed when the sender was
    // dropped without a value.
    delivery = co_await slot->shot.wait();
  } catch (const base::ChannelClosed&) {
  }
  limit.cancel();

  const std::string command_text(debug_text(command));
  // A dropped sender, such as one replaced under the same id in the table, ends here as a link
  // error.
  if (!delivery) co_return CommandError::link("сессия с принтером закрылась");
  if (std::holds_alternative<TimedOut>(*delivery)) {
    log::write(log::Level::Warn, kTarget, "принтер не подтвердил команду за отведённое время",
               {{"serial", serial}, {"command", command_text}, {"sequence_id", std::to_string(id)}});
    co_return CommandError::not_confirmed();
  }
  auto& outcome = std::get<CommandOutcome>(*delivery);
  if (outcome.accepted) co_return CommandResult();
  log::write(log::Level::Warn, kTarget, "принтер отклонил команду",
             {{"serial", serial}, {"command", command_text}, {"sequence_id", std::to_string(id)},
              {"reason", outcome.reason}});
  co_return CommandError::rejected(std::move(outcome.reason));
}

}  // namespace korvane::bambu

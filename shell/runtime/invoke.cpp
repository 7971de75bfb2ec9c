/*
 * Implements the case-insensitive header list, the checked JSON-text reply and the one-shot
 * resolver. Copies of a Resolver share one State. Its atomic flag lets only the first send reach
 * the sink, and the State's destructor, run when the last copy is dropped, answers a failure if
 * nothing was sent.
 */
#include "shell/runtime/invoke.h"

#include <atomic>
#include <cctype>

#include "base/json.h"
#include "shell/runtime/reply_file.h"

namespace korvane::shell {

namespace {
// Compares ASCII letters without case, going through unsigned char so bytes above 127 are valid
// input to tolower.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

// Replaces the value of the first name that matches regardless of case, keeping that header's
// spelling and position; otherwise appends.
void Headers::set(std::string name, std::string value) {
  for (auto& [n, v] : items_) {
    if (same_name(n, name)) {
      v = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : items_)
    if (same_name(n, name)) return v;
  return std::nullopt;
}

Reply Reply::json_text(std::string text) {
  if (!base::json::is_one_value(text)) return failure("the command's reply is not one JSON value");
  Reply reply{Kind::JsonText, nullptr, {}, {}};
  reply.text = std::move(text);
  return reply;
}

std::size_t Reply::raw_size() const { return file ? file->size() : raw.size(); }

struct Resolver::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  ~State() {
    // The exchange makes this failure impossible after a real reply, and a real reply impossible
    // after it.
    if (!done.exchange(true) && sink) sink(Reply::failure("the command ended without a reply"));
  }
  Sink sink;
  std::atomic<bool> done{false};
};

Resolver::Resolver(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

void Resolver::send(Reply reply) const {
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(reply));
}

bool Resolver::answered() const { return !state_ || state_->done.load(); }

}  // namespace korvane::shell

#pragma once
// A plugin made of a table of commands, and the helpers its handlers share.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "shell/runtime/app.h"
#include "shell/runtime/args.h"

namespace korvane::shell::plugins {

// Answers through call.resolver (at once or later).
using Handler = std::function<void(App&, Invoke&)>;
// Answers at once with the returned reply.
using SyncHandler = std::function<Reply(App&, const Invoke&)>;
// Runs as its own task on the run time.
using TaskHandler = std::function<boost::asio::awaitable<Reply>(App&, Invoke&)>;

class TablePlugin : public Plugin {
 public:
  explicit TablePlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  bool handle(App& app, Invoke& call, std::string_view command) override;

  void on(std::string command, Handler h);
  void on_sync(std::string command, SyncHandler h);
  void on_task(std::string command, TaskHandler h);
  // Commands that exist in the module but mean nothing on this system.
  void unsupported(const std::vector<std::string>& commands);

 private:
  std::string name_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

// "… is not supported on Linux", naming the command as invoked.
std::string unsupported_text(const Invoke& call);

// A failure reply from an error, or the JSON value.
Reply to_reply(base::Result<Json> r);
Reply to_reply(base::Status st);

// The window a call addresses: its "label" argument when given, else the calling window.
base::Result<std::string> target_label(const Invoke& call);

}  // namespace korvane::shell::plugins

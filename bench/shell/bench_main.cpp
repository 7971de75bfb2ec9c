// The benchmark build of the program: the product's start-up with the benchmark page, plus the
// plugin `bench` the page measures with, admitted for our own page only:
//  - next: the next task, one JSON line read from standard input ({"run":"quit"} at its end);
//  - report: appends the page's result as one JSON line to $KORVANE_BENCH_RESULTS;
//  - sink: takes a raw body and answers its length;
//  - source: answers `size` raw bytes (JSON argument, or the Bench-Size header of a raw call),
//    written into the reply's memory file as they are made; with `whole: true` built whole in
//    memory first, as most commands build theirs.
// $KORVANE_BENCH_REFERENCE_ORIGIN (the loopback server the page compares with) stands in for
// the hub's origin, so the page's policy admits it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.h"
#include "context/embedded_frontend.h"
#include "lib/run.h"
#include "shell/runtime/args.h"
#include "shell/runtime/reply_file.h"

using namespace korvane;
using shell::Json;

namespace {

constexpr std::string_view kOwnPage = "korvane://localhost/";

// Task lines from standard input, handed to the page one `next` at a time.
class TaskQueue {
 public:
  void start() {
    std::thread([this] {
      std::string line;
      while (std::getline(std::cin, line)) push(line);
      push(R"({"run":"quit"})");
    }).detach();
  }
  void take(shell::Resolver resolver) {
    std::unique_lock lock(mutex_);
    if (lines_.empty()) {
      waiting_.push_back(std::move(resolver));
      return;
    }
    auto line = std::move(lines_.front());
    lines_.pop_front();
    lock.unlock();
    answer(resolver, line);
  }

 private:
  void push(std::string line) {
    std::unique_lock lock(mutex_);
    if (waiting_.empty()) {
      lines_.push_back(std::move(line));
      return;
    }
    auto resolver = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    answer(resolver, line);
  }
  static void answer(const shell::Resolver& resolver, const std::string& line) {
    auto task = Json::parse(line, nullptr, false);
    if (task.is_discarded()) resolver.reject("the task is not JSON: " + line);
    else resolver.resolve(std::move(task));
  }

  std::mutex mutex_;
  std::deque<std::string> lines_;
  std::deque<shell::Resolver> waiting_;
};

// The bytes the page receives: a fixed pattern, copied in blocks so that making them costs little
// beside carrying them.
const shell::Bytes& block() {
  static const shell::Bytes b = [] {
    shell::Bytes b(64 * 1024);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
  }();
  return b;
}

shell::Bytes pattern(std::size_t size) {
  shell::Bytes out(size);
  for (std::size_t at = 0; at < size; at += block().size())
    std::memcpy(out.data() + at, block().data(), std::min(block().size(), size - at));
  return out;
}

base::Result<std::shared_ptr<const shell::ReplyFile>> pattern_file(std::size_t size) {
  auto writer = shell::ReplyFileWriter::open();
  if (!writer.ok()) return std::move(writer).take_error();
  for (std::size_t at = 0; at < size; at += block().size()) {
    auto st = writer->write(std::span(block()).first(std::min(block().size(), size - at)));
    if (!st.ok()) return std::move(st).take_error();
  }
  return writer->finish();
}

class BenchPlugin final : public shell::Plugin {
 public:
  std::string name() const override { return "bench"; }
  base::Status setup(shell::App&) override {
    tasks_.start();
    return {};
  }
  bool handle(shell::App&, shell::Invoke& call, std::string_view command) override {
    if (command == "next") {
      tasks_.take(call.resolver);
      return true;
    }
    if (command == "report") {
      if (call.raw()) {
        call.resolver.reject("report takes JSON");
        return true;
      }
      const char* path = std::getenv("KORVANE_BENCH_RESULTS");
      std::lock_guard lock(report_mutex_);
      std::ofstream out(path ? path : "/dev/stderr", std::ios::app);
      out << base::json::dump(std::get<Json>(call.body)) << "\n";
      call.resolver.resolve(nullptr);
      return true;
    }
    if (command == "sink") {
      if (!call.raw()) {
        call.resolver.reject("sink takes a raw body");
        return true;
      }
      call.resolver.resolve(Json{{"received", std::get<shell::Bytes>(call.body).size()}});
      return true;
    }
    if (command == "source") {
      std::uint64_t size = 0;
      bool whole = false;
      if (call.raw()) {
        auto header = call.headers.get("Bench-Size");
        size = header ? std::strtoull(header->c_str(), nullptr, 10) : 0;
      } else {
        auto n = shell::Args(call).u64("size");
        if (!n.ok()) {
          call.resolver.reject(n.error());
          return true;
        }
        size = *n;
        const auto& args = std::get<Json>(call.body);
        auto it = args.is_object() ? args.find("whole") : args.end();
        whole = it != args.end() && *it == true;
      }
      if (whole) {
        call.resolver.resolve_raw(pattern(size));
        return true;
      }
      auto file = pattern_file(size);
      if (file.ok())
        call.resolver.resolve_file(std::move(*file));
      else
        call.resolver.reject(file.error());
      return true;
    }
    return false;
  }

 private:
  TaskQueue tasks_;
  std::mutex report_mutex_;
};

class BenchPolicy final : public shell::AccessPolicy {
 public:
  explicit BenchPolicy(std::shared_ptr<const shell::AccessPolicy> inner) : inner_(std::move(inner)) {}
  base::Status check(const shell::Invoke& call) const override {
    if (call.command.rfind("plugin:bench|", 0) == 0)
      return call.origin_url.rfind(kOwnPage, 0) == 0 ? base::Status{}
                                                     : base::err("the benchmark plugin answers our own page only");
    return inner_ ? inner_->check(call) : base::Status{};
  }

 private:
  std::shared_ptr<const shell::AccessPolicy> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  hub::start_process();
  hub::RunOptions options;
  if (const char* reference = std::getenv("KORVANE_BENCH_REFERENCE_ORIGIN")) options.deployment.hub_origin = reference;
  options.extra_plugins.push_back(std::make_shared<BenchPlugin>());
  options.page_extension_dir = KORVANE_PAGE_EXTENSION_DIR;
  options.wrap_policy = [](std::shared_ptr<const shell::AccessPolicy> inner) {
    return std::make_shared<BenchPolicy>(std::move(inner));
  };
  return hub::run(argc, argv, hub::embedded_frontend(), std::move(options));
}

#pragma once
// Commands that exist only in the headless harness (--test-plugin), to exercise the shared
// argument and body readers through the real invocation path.
#include "shell/runtime/app.h"

namespace korvane::harness {

class TestPlugin final : public shell::Plugin {
 public:
  std::string name() const override { return "harness"; }
  bool handle(shell::App& app, shell::Invoke& call, std::string_view command) override;
};

}  // namespace korvane::harness

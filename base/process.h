#pragma once
// Runs a program and collects what it prints: argv only (never a shell), found through a search
// path the caller may replace, standard input from /dev/null or the bytes the caller gives, standard output and standard
// error read at the same time so neither pipe can fill up and stall the child, and an optional
// time limit after which the child and everything it started in its process group are killed.
// Reading a tool's output as text goes through base/utf8.h.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace korvane::base {

struct ProcessOptions {
  // Folders separated by ':' where a program name without a '/' is looked up; none: $PATH at
  // the time of the call (or "/usr/local/bin:/usr/bin:/bin" when it is unset).
  std::optional<std::string> search_path;
  // None: wait for as long as the child runs.
  std::optional<std::chrono::milliseconds> time_limit;
  // Fed to the child's standard input, which then ends; none: /dev/null. A child that stops
  // reading early is not an error: the rest is dropped.
  std::optional<std::string> input;
};

struct ProcessResult {
  enum class Outcome {
    Exited,       // exit_code holds the child's exit status
    Signaled,     // the child ended by a signal (`signal`)
    StartFailed,  // the program was not found or could not be started (`error`)
    TimedOut,     // the time limit passed; the child's process group was killed (`error`)
  };
  Outcome outcome = Outcome::StartFailed;
  int exit_code = -1;
  int signal = 0;
  // StartFailed: the system's text ("No such file or directory"); TimedOut: a sentence naming
  // the limit.
  std::string error;
  std::string out;  // bytes as printed, also when the child failed or timed out
  std::string err;

  bool success() const { return outcome == Outcome::Exited && exit_code == 0; }
  bool started() const { return outcome != Outcome::StartFailed; }
};

// `program` is the file name to look up (or a path when it holds a '/'); `args` follow it as
// argv[1..]. argv[0] is `program` as given. The child inherits the environment.
ProcessResult run_process(std::string_view program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// The folder of `search_path` (':'-separated, an empty entry is the current folder) that holds an
// executable regular file `name`; the system's error text when none does.
struct ProgramLookup {
  std::string path;   // empty when not found
  int error = 0;      // errno of the failure
};
ProgramLookup find_program(std::string_view name, std::string_view search_path);

}  // namespace korvane::base

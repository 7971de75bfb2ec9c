#pragma once
// The choice of a folder's newest revision, shared by annotations and printer profiles.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/result.h"
#include "velquist-labels/revision_files.h"

namespace korvane::velquist {

template <typename Record>
struct Newest {
  std::optional<Record> record;         // the newest revision that reads and passes its checks
  std::uint64_t highest_name = 0;       // the highest revision name in the folder, links too (0: none)
  std::optional<std::string> invalid;   // the newest revision cannot be read or fails its checks
  std::uint64_t invalid_revision = 0;
};

// Walks the revision files from the highest number down. A file whose `revision` is not the one
// its name says is skipped with a warning (a save after it would otherwise write a revision that
// stays hidden behind it); the first other file decides. A schema other than 1 is the answer. A
// file that cannot be read or parsed (cut short, a folder of that name) or that fails its checks
// is reported in `invalid` under its name's number, so that a save naming that revision can
// still move past it instead of the recording being locked for good.
template <typename Record, typename Parse, typename Check>
base::Result<Newest<Record>> newest_revision(const RevisionFolder& folder, Parse parse,
                                             std::string_view unsupported_schema, Check check) {
  auto files = revision_files(folder);
  if (!files) return std::move(files).take_error();
  Newest<Record> out;
  const auto& list = *files;
  if (list.empty()) return out;
  // A link counts here too: the next save must take a name above it, or its link step would
  // meet the link's name for ever.
  out.highest_name = list.front().revision;
  for (const RevisionFile& file : list) {
    if (file.link) continue;
    auto text = read_revision_file(folder, file.name);
    base::Result<Record> parsed = text ? parse(*text) : base::Result<Record>(std::move(text).take_error());
    if (!parsed) {
      out.invalid = parsed.error();
      out.invalid_revision = file.revision;
      return out;
    }
    if (parsed->revision != file.revision) {
      base::log::warn(kLogTarget, "Skipping {}: it holds revision {}", (folder.path() / file.name).string(),
                      parsed->revision);
      continue;
    }
    if (parsed->schema != 1) return base::err(std::string(unsupported_schema));
    if (base::Status ok = check(*parsed); !ok) {
      out.invalid = ok.error();
      out.invalid_revision = file.revision;
      return out;
    }
    out.record = std::move(parsed).value();
    return out;
  }
  return out;
}

// The revision a save compares `expectedRevision` with: the newest record's, or that of a
// newest file that failed its checks (which a save may replace), or 0. nullopt: the failed
// check's message is the answer, since the caller did not name that revision.
template <typename Record>
std::optional<std::uint64_t> current_revision(const Newest<Record>& newest, std::uint64_t expected) {
  if (newest.record) return newest.record->revision;
  if (newest.invalid) {
    if (expected == newest.invalid_revision) return newest.invalid_revision;
    return std::nullopt;
  }
  return 0;
}

}  // namespace korvane::velquist

namespace korvane::velquist {

// The same for a folder given by its path: one that cannot be looked at has no record.
template <typename Record, typename Parse, typename Check>
base::Result<Newest<Record>> newest_revision(const std::filesystem::path& path, Parse parse,
                                             std::string_view unsupported_schema, Check check) {
  auto folder = RevisionFolder::open(path);
  if (!folder) return std::move(folder).take_error();
  if (!*folder) return Newest<Record>{};
  return newest_revision<Record>(**folder, parse, unsupported_schema, check);
}

}  // namespace korvane::velquist

/*
 * Keeps each staged upload in its own private folder under a root that is wiped when the store is
 * constructed. open cleans the name, checks the size, creates root/ID and an exclusive 0600 file,
 * then registers an Entry under the mutex. write appends chunks while the announced size is not
 * exceeded, finish closes the handle once every byte has arrived, and discard drops the entry. All
 * map access goes through locked, where an exception poisons the store and every later call is
 * refused. A taken Entry is removed by remove_entry only after the lock is released.
 */
#include "base/utf8.h"
#include "gcode_stage/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/file.h"
#include "base/log.h"
#include "gcode_header/text.h"
#include "lib/paths.h"
#include "platform/folders.h"

namespace korvane::hub::gcode {

namespace fs = std::filesystem;

namespace {

// Turns an errno value into the system's message text, for example "File name too long" for
// ENAMETOOLONG.
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Errors are swallowed, because the caller is already reporting its own failure.
void remove_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

base::Result<std::string> clean_stage_name(std::string_view received) {
  auto last = windows_file_name(received);
  // The trim comes after the last component is taken, so "  ..  " becomes ".." and is refused.
  std::string_view name = last ? base::trim_unicode_space(*last) : std::string_view();
  if (!last || name.empty() || name == "." || name == "..")
    return base::err(fmt::format("Invalid file name: {}", base::utf8_lossy(received)));
  return std::string(name);
}

fs::path gcode_stage_root() {
  auto local = app_local_dir();
  if (local.ok()) return *local / "gcode-stage";
  return platform::private_fallback_dir() / "korvane-gcode-stage";
}

std::string new_stage_id() {
  unsigned char bits[16];
  // The system's random source; without it no id can be made and the process is unfit to run.
  if (RAND_bytes(bits, sizeof bits) != 1) throw std::runtime_error("the random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bits) {
    // Each byte gives two digits, high nibble first: 0xa5 yields "a5", so the 16 bytes make 32
    // characters.
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

// Owns the open descriptor. Destroying it closes the file but leaves the folder, which is removed
// by remove_entry or by the next construction's sweep.
struct GcodeStageStore::Entry {
  fs::path dir;
  fs::path file_path;
  int handle = -1;  // open until finished
  std::uint64_t size = 0;
  std::uint64_t written = 0;

  ~Entry() {
    if (handle >= 0) ::close(handle);
  }
};

GcodeStageStore::GcodeStageStore(fs::path root) : root_(std::move(root)) {
  std::error_code ec;
  fs::remove_all(root_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    base::log::warn(kStageTarget, "Не удалось убрать брошенные G-code из {}: {}", base::utf8_lossy(root_.native()),
                    ec.message());
}

GcodeStageStore::~GcodeStageStore() = default;

template <typename F>
auto GcodeStageStore::locked(F&& fn) -> base::Result<decltype(fn())> {
  std::lock_guard lock(mutex_);
  // Checked before fn runs, so a poisoned store refuses without touching the map.
  if (poisoned_) return base::err("Staging is unavailable");
  try {
    return fn();
  } catch (...) {
    // The exception is rethrown, not turned into an error result.
    poisoned_ = true;
    throw;
  }
}

void GcodeStageStore::poison_for_testing() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

base::Result<std::string> GcodeStageStore::open(std::string_view received, std::uint64_t size) {
  auto name = clean_stage_name(received);
  if (!name.ok()) return name;
  if (size > kStageSizeLimit)
    return base::err(fmt::format("The dropped file is too large: {} bytes, the limit is {}", size, kStageSizeLimit));
  auto cannot = [&](const std::string& why) { return base::err(fmt::format("Cannot stage {}: {}", *name, why)); };

  // The root is made or checked on every open, so a root removed after construction is created
  // again.
  if (auto made = base::create_private_dirs(root_); !made.ok()) return cannot(made.error());
  const std::string id = new_stage_id();
  auto entry = std::make_unique<Entry>();
  entry->dir = root_ / id;
  // Exactly this folder, never one that is already there.
  if (::mkdir(entry->dir.c_str(), 0700) != 0) return cannot(errno_text(errno));
  entry->file_path = entry->dir / *name;
  // A name with a NUL byte would be cut short by the system: refused as the system refuses it.
  if (name->find('\0') != std::string::npos) {
    remove_quietly(entry->dir);
    return cannot(errno_text(EINVAL));
  }
  // O_EXCL and O_NOFOLLOW refuse an existing file or a symbolic link at the path. Because the
  // folder was just made, a failure here comes from the name itself, such as a 300-character name
  // (ENAMETOOLONG).
  entry->handle = ::open(entry->file_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (entry->handle < 0) {
    int e = errno;
    remove_quietly(entry->dir);
    return cannot(errno_text(e));
  }
  entry->size = size;

  auto registered = locked([&] {
    entries_.emplace(id, std::move(entry));
    return true;
  });
  if (!registered.ok()) {
    // When locked refuses (poisoned), the lambda never ran and entry still owns the file, so the
    // freshly made folder is removed again.
    if (entry) {
      fs::path dir = entry->dir;
      entry.reset();  // closes the file
      remove_quietly(dir);
    }
    return std::move(registered).take_error();
  }
  return id;
}

// The caller holds mutex_. The entry leaves the map but stays alive, so the caller can remove its
// folder later, outside the lock.
std::unique_ptr<GcodeStageStore::Entry> GcodeStageStore::take(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  auto entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

void GcodeStageStore::remove_entry(std::unique_ptr<Entry> entry) {
  if (!entry) return;
  fs::path dir = entry->dir;
  entry.reset();
  remove_quietly(dir);
}

base::Status GcodeStageStore::write(const std::string& id, std::span<const std::uint8_t> bytes) {
  std::unique_ptr<Entry> dropped;
  auto answer = locked([&]() -> base::Status {
    auto it = entries_.find(id);
    if (it == entries_.end()) return base::err(fmt::format("Unknown staged file {}", id));
    Entry& e = *it->second;
    if (e.handle < 0) return base::err(fmt::format("The staged file {} is already finished", id));
    // written never exceeds size, so the subtraction cannot wrap. With size 4 and written 4, one
    // more byte gives 1 > 0, and the entry is dropped.
    if (bytes.size() > e.size - e.written) {
      dropped = take(id);
      return base::err("The dropped file is longer than announced");
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(e.handle, bytes.data() + done, bytes.size() - done);
      // An interrupted write is retried with the same remaining range.
      if (n < 0 && errno == EINTR) continue;
      // A write that stores zero bytes is reported as EIO, so the loop cannot spin forever.
      if (n <= 0) {
        std::string why = n < 0 ? errno_text(errno) : errno_text(EIO);
        std::string text = fmt::format("Cannot stage {}: {}", base::utf8_lossy(e.file_path.native()), why);
        dropped = take(id);
        return base::err(std::move(text));
      }
      done += static_cast<std::size_t>(n);
    }
    // Counted only after the whole chunk is on disk; a failed chunk removes the entry instead.
    e.written += bytes.size();
    return {};
  });
  // The folder goes after the lock is released.
  remove_entry(std::move(dropped));
  if (!answer.ok()) return std::move(answer).take_error();
  return *answer;
}

base::Result<fs::path> GcodeStageStore::finish(const std::string& id) {
  auto answer = locked([&]() -> base::Result<fs::path> {
    auto it = entries_.find(id);
    if (it == entries_.end()) return base::err(fmt::format("Unknown staged file {}", id));
    Entry& e = *it->second;
    // An early finish leaves the entry and its open handle in place, so more chunks may still
    // arrive.
    if (e.written != e.size)
      return base::err(fmt::format("The dropped file is incomplete: {} of {} bytes", e.written, e.size));
    // A repeated finish finds the handle already closed and answers the same path.
    if (e.handle >= 0) {
      ::close(e.handle);
      e.handle = -1;
    }
    return e.file_path;
  });
  if (!answer.ok()) return std::move(answer).take_error();
  return std::move(*answer);
}

void GcodeStageStore::discard(const std::string& id) {
  std::unique_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    // When poisoned, discard quietly does nothing and leaves the folder on disk.
    if (poisoned_) return;
    entry = take(id);
  }
  remove_entry(std::move(entry));
}

GcodeStageStore& gcode_stage_store() {
  // Kept for the whole process: blocking-pool tasks may still use it while the process exits.
  static GcodeStageStore* store = new GcodeStageStore(gcode_stage_root());
  return *store;
}

}  // namespace korvane::hub::gcode

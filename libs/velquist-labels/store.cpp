/*
 * Stores annotations per account and per recording. An account folder is named by the SHA-256 of
 * the account key, and inside it each recording folder is named by the SHA-256 of a canonical text
 * built from the recording's source. Each public method first takes the store's Guard and checks
 * it for poison before touching files. Listing enumerates the recording folders, reads each newest
 * revision on a few threads, and sorts the results by update time. Saving compares the caller's
 * expected revision with the stored one and writes the next revision number through
 * write_revision_file, whose link step turns a concurrent save into the conflict text.
 */
#include "velquist-labels/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <openssl/evp.h>

#include "base/log.h"
#include "velquist-labels/json_text.h"
#include "velquist-labels/newest_revision.h"
#include "velquist-labels/revision_files.h"
#include "velquist-labels/store_guard.h"
#include "velquist-labels/validation.h"

namespace korvane::velquist {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSignIn = "Sign in to save annotations";
constexpr std::size_t kListThreads = 4;

// A folder's path, or an open folder.
template <typename Folder>
base::Result<Newest<Annotation>> newest_annotation(const Folder& folder) {
  // The validator runs on each parsed candidate, checking its review and then its recording
  // identity.
  return newest_revision<Annotation>(folder, parse_stored_annotation, "Unsupported annotation schema",
                                     [](const Annotation& a) -> base::Status {
                                       if (auto r = validate_review(a.review); !r) return r;
                                       return check_recording_identity(a.source);
                                     });
}

// Runs work(0..count-1), on a few threads when there is enough of it. A fault in any of them
// is rethrown here once all have stopped.
void for_each_index(std::size_t count, const std::function<void(std::size_t)>& work) {
  // Threads are added only for each 256 items, so fewer than 512 items run on the caller alone.
  constexpr std::size_t kPerThread = 256;
  // For example, 1000 items give min(4, cores, 3) = 3 threads on a machine with at least three
  // cores.
  const std::size_t threads =
      std::min<std::size_t>({kListThreads, std::max(1u, std::thread::hardware_concurrency()), count / kPerThread});
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex fault_mutex;
  std::exception_ptr fault;
  auto run = [&] {
    try {
      // Items are taken from a shared counter, so each index runs exactly once whichever thread
      // claims it.
      for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
    } catch (...) {
      std::lock_guard lock(fault_mutex);
      if (!fault) fault = std::current_exception();
      // Setting next to count makes every thread stop at its next claim; only the first fault is
      // kept.
      next = count;
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running share the rest
    }
  }
  // The calling thread works too, so the work still finishes if no extra thread could be started.
  run();
  for (auto& t : pool) t.join();
  if (fault) std::rethrow_exception(fault);
}

// Milliseconds since 1970 by the store's clock.
base::Result<std::uint64_t> now_ms(const base::Clock& clock) {
  const auto since = clock.wall().time_since_epoch();
  // A clock before 1970 cannot become an unsigned millisecond count, so it is refused.
  if (since.count() < 0) return base::err("second time provided was later than self");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The digest is 32 bytes, so the text is 64 lower-case hex characters; byte 0xAB becomes "ab".
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::string recording_key_text(const Source& source) {
  std::string out = "[";
  // A file source is identified by its content hash alone, with a missing hash written as an empty
  // string; any other kind is identified by kind, printer, recording id and version.
  if (source.kind == "file") {
    append_quoted(out, "file");
    out += ',';
    append_quoted(out, source.sha256.value_or(""));
  } else {
    append_quoted(out, source.kind);
    out += ',';
    append_quoted(out, source.printerId);
    out += ',';
    append_quoted(out, source.recordingId);
    out += ',';
    append_quoted(out, source.version);
  }
  out += ']';
  return out;
}

base::Result<std::string> recording_key(const Source& source) {
  // The identity is checked before hashing, so an incomplete source gives an error instead of a
  // key.
  if (auto ok = check_recording_identity(source); !ok) return std::move(ok).take_error();
  return sha256_hex(recording_key_text(source));
}

base::Result<std::optional<Annotation>> latest_revision_file(const fs::path& folder) {
  auto newest = newest_annotation(folder);
  if (!newest) return std::move(newest).take_error();
  // Unlike listing, a single load reports an invalid newest revision as an error rather than
  // skipping it.
  if (newest->invalid) return base::err(*newest->invalid);
  return std::move(newest->record);
}

VelquistStore::VelquistStore(fs::path root, const base::Clock& clock) : root_(std::move(root)), clock_(clock) {}

base::Result<std::vector<Annotation>> VelquistStore::labels_list(std::string_view account_key) {
  Guard guard(*this);
  if (guard.poisoned()) return base::err(std::string(kPoisonedLock));
  if (account_key.empty()) return base::err(std::string(kSignIn));
  // The account key is hashed, so it never appears in a path.
  const fs::path account_path = root_ / sha256_hex(account_key);
  auto account = RevisionFolder::open(account_path);
  if (!account) return std::move(account).take_error();
  // A missing account folder means nothing has been saved yet, so the list is empty.
  if (!*account) return std::vector<Annotation>{};

  // fdopendir takes ownership of the descriptor it is given and closedir closes it; a second
  // descriptor keeps the account's own one open for open_at below.
  const int enum_fd = ::openat((*account)->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (enum_fd < 0) return base::err(os_error_text(errno));
  DIR* dir = ::fdopendir(enum_fd);
  if (dir == nullptr) {
    const int code = errno;
    ::close(enum_fd);
    return base::err(os_error_text(code));
  }
  std::vector<std::string> folders;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int code = errno;
      ::closedir(dir);
      if (code != 0) return base::err(os_error_text(code));
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // A symbolic link is no folder, whatever it points at.
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat est {};
      is_dir = ::fstatat((*account)->fd(), entry->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
    }
    if (is_dir) folders.emplace_back(name);
  }

  // One file per recording; the reads are spread over a few threads, each result kept at its
  // folder's place in the enumeration.
  std::vector<std::optional<Annotation>> found(folders.size());
  // Each call writes only its own slot of found, so the threads need no lock; a folder that
  // vanished or failed to read is simply left empty.
  auto one = [&](std::size_t i) {
    const fs::path path = account_path / folders[i];
    auto folder = RevisionFolder::open_at((*account)->fd(), folders[i].c_str(), path);
    if (!folder) {
      base::log::warn(kLogTarget, "Skipping unreadable annotation at {}: {}", path.string(), folder.error());
      return;
    }
    if (!*folder) return;
    auto newest = newest_annotation(**folder);
    if (!newest) {
      base::log::warn(kLogTarget, "Skipping unreadable annotation at {}: {}", path.string(), newest.error());
    } else if (newest->invalid) {
      base::log::warn(kLogTarget, "Skipping unreadable annotation at {}: {}", path.string(), *newest->invalid);
    } else if (newest->record) {
      found[i] = std::move(newest->record);
    }
  };
  for_each_index(folders.size(), one);

  std::vector<Annotation> out;
  out.reserve(folders.size());
  for (auto& a : found)
    if (a) out.push_back(std::move(*a));
  // The stable sort keeps enumeration order among equal update times; newest updates come first.
  std::stable_sort(out.begin(), out.end(),
                   [](const Annotation& a, const Annotation& b) { return a.updatedMs > b.updatedMs; });
  return out;
}

base::Result<std::optional<Annotation>> VelquistStore::labels_load(std::string_view account_key,
                                                                   const Source& source) {
  Guard guard(*this);
  if (guard.poisoned()) return base::err(std::string(kPoisonedLock));
  if (account_key.empty()) return base::err(std::string(kSignIn));
  auto key = recording_key(source);
  if (!key) return std::move(key).take_error();
  return latest_revision_file(root_ / sha256_hex(account_key) / *key);
}

base::Result<Annotation> VelquistStore::labels_save(std::string_view account_key, const Source& source,
                                                    const Review& review, std::uint64_t expected_revision) {
  // The review is checked before the lock, so a malformed review costs no file access.
  if (auto ok = validate_review(review); !ok) return std::move(ok).take_error();
  Guard guard(*this);
  if (guard.poisoned()) return base::err(std::string(kPoisonedLock));
  if (account_key.empty()) return base::err(std::string(kSignIn));
  auto key = recording_key(source);
  if (!key) return std::move(key).take_error();
  const fs::path folder = root_ / sha256_hex(account_key) / *key;

  auto newest = newest_annotation(folder);
  if (!newest) return std::move(newest).take_error();
  // When current_revision yields nothing, the folder's invalid text is the answer instead of a
  // revision.
  const auto current = current_revision(*newest, expected_revision);
  if (!current) return base::err(*newest->invalid);
  if (expected_revision != *current) return base::err(std::string(kAnnotationConflict));
  // Above every revision name in the folder, so the new file is the one read next.
  const std::uint64_t base_revision = std::max(*current, newest->highest_name);
  // For example, a stored revision 3 alongside a name for revision 7 gives base 7 and a new
  // revision 8; the maximum value would wrap, so it is refused.
  if (base_revision == std::numeric_limits<std::uint64_t>::max()) return base::err("Revision overflow");
  auto ms = now_ms(clock_);
  if (!ms) return std::move(ms).take_error();

  Annotation record;
  record.schema = 1;
  record.source = source;
  record.review = review;
  record.revision = base_revision + 1;
  record.updatedMs = *ms;
  // If another save linked the same revision name first, this returns the conflict text, and the
  // caller must reload.
  if (auto written = write_revision_file(folder, record.revision, stored_record_text(record)); !written)
    return std::move(written).take_error();
  return record;
}

}  // namespace korvane::velquist

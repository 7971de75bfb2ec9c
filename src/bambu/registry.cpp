/*
 * Keeps the saved printers in one JSON array file, and each registry_ operation runs the same
 * cycle, directly or through registry_control_entries: take Held (process mutex, then file lock),
 * load the whole file into Items, change the vector, and write it all back through write_items.
 * Elements that do not parse into an Entry are carried as raw JSON and written back in key-sorted
 * form, and a raw element still holds its serial against adds. Access codes are plain only inside
 * Entry. Reading accepts a plain or a protected code, and a plain one makes load write the file
 * again with protected codes. A file that is not a JSON array is set aside and the registry starts
 * empty.
 */
#include "bambu/registry.h"

#include <algorithm>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/file_lock.h"
#include "base/log.h"
#include "base/utf8.h"
#include "korvane-bambu/models.h"

namespace korvane::hub::bambu {

namespace fs = std::filesystem;
namespace log = base::log;
using base::json::Json;

namespace {

// The first warning is logged once per element kept raw, the second when the whole file is set
// aside; the tests match these exact texts.
constexpr const char* kSkippedItem = "Пропущена неизвестная или повреждённая запись принтера Bambu";
constexpr const char* kCorruptFile = "Повреждён локальный реестр принтеров Bambu";

base::Error code(const char* text) { return base::err(text); }

// One element of the file: a parsed entry, or a value kept as it was read.
struct Item {
  // Set for a fully parsed element; when empty, raw holds the element as it was read.
  std::optional<Entry> entry;
  Json raw;
  // A control entry whose protected access code no longer opens (the user's key is gone): kept
  // like any raw item, but it can still be removed, and it does not block adding its serial.
  bool locked = false;

  // True only for a raw object whose "serial" member is a string equal to serial; parsed entries
  // are matched through entry instead.
  bool raw_serial_is(std::string_view serial) const {
    if (entry || !raw.is_object()) return false;
    auto it = raw.find("serial");
    return it != raw.end() && it->is_string() && it->get_ref<const std::string&>() == serial;
  }
  // Matches locked items only, so registry_remove can drop a locked control record by id while
  // other raw records stay not_found.
  bool locked_id_is(std::string_view id) const {
    if (!locked) return false;
    auto it = raw.find("id");
    return it != raw.end() && it->is_string() && it->get_ref<const std::string&>() == id;
  }
};

struct Loaded {
  std::vector<Item> items;
};

// The registry lock of this process, and the file's lock against other processes, from the
// read to the rename. Without the file's lock (no folder, say) nothing is written: the lock's
// holder may take any temporary of the file for a dead writer's.
struct Held {
  // The mutex is taken first and the file lock second, and members are destroyed in reverse, so
  // the file lock goes before the mutex. A failed acquire leaves file empty instead of failing:
  // reads still work, and only write_items refuses.
  explicit Held(Registry& registry) : guard(registry.lock) {
    auto taken = base::FileLock::acquire(registry.dir(), kRegistryFile);
    if (taken.ok()) file.emplace(std::move(*taken));
  }
  std::lock_guard<std::mutex> guard;
  std::optional<base::FileLock> file;
};

// ---- reading ----

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A member that may be left out: absent, JSON null or a string; any other type makes the element
// raw.
bool absent_null_or_string(const Json* v) { return v == nullptr || v->is_null() || v->is_string(); }

std::optional<std::string> optional_text(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// from_plain marks a code taken from the clear accessCode member; protected_unreadable marks a
// protected member that was there but would not open.
struct CodeRead {
  std::optional<std::string> code;
  bool from_plain = false;
  bool protected_unreadable = false;
};

// A protected code wins: once accessCodeProtected is a string, accessCode is never looked at, even
// when base64 decoding, unprotect or the UTF-8 check fails.
CodeRead read_access_code(const Json& object, platform::DataProtection& protection) {
  CodeRead out;
  if (const Json* p = member(object, "accessCodeProtected"); p && p->is_string()) {
    auto blob = base::base64_decode(p->get_ref<const std::string&>());
    if (blob.ok()) {
      auto plain = protection.unprotect(*blob);
      if (plain.ok() && base::is_valid_utf8(*plain)) {
        out.code = std::move(*plain);
        return out;
      }
    }
    out.protected_unreadable = true;
    return out;
  }
  if (const Json* a = member(object, "accessCode"); a && a->is_string()) {
    out.code = a->get<std::string>();
    out.from_plain = true;
  }
  return out;
}

// The element as an entry, or the item that keeps it raw. `rewrite` is set when the file must
// be written again so that it holds protected codes only.
Item read_item(Json element, platform::DataProtection& protection, bool& rewrite) {
  Item item;
  // Each rejected element passes through here. It still asks for a rewrite when the object holds a
  // plain accessCode string, so the clear code gets protected even in a record the reader cannot
  // use.
  const auto keep_raw = [&](bool locked) {
    if (element.is_object()) {
      const Json* plain = member(element, "accessCode");
      if (plain && plain->is_string()) rewrite = true;
    }
    item.raw = std::move(element);
    item.locked = locked;
    log::warn(kRegistryTarget, "{}", kSkippedItem);
    return std::move(item);
  };
  if (!element.is_object()) return keep_raw(false);
  const Json& o = element;
  // All five must be strings; one missing or of another type keeps the element raw.
  for (const char* key : {"id", "serial", "modelCode", "name", "addedAt"}) {
    const Json* v = member(o, key);
    if (v == nullptr || !v->is_string()) return keep_raw(false);
  }
  // An absent level means send; a string other than "send" or "control" keeps the element raw.
  Level level = Level::Send;
  if (const Json* l = member(o, "level")) {
    if (!l->is_string()) return keep_raw(false);
    const auto& text = l->get_ref<const std::string&>();
    if (text == "send") level = Level::Send;
    else if (text == "control") level = Level::Control;
    else return keep_raw(false);
  }
  const Json* host = member(o, "host");
  if (!absent_null_or_string(host) || !absent_null_or_string(member(o, "accessCode")) ||
      !absent_null_or_string(member(o, "accessCodeProtected")))
    return keep_raw(false);
  CodeRead code = read_access_code(o, protection);
  // A control entry needs both host and code. It is locked only when a protected code failed to
  // open and a host is there. A control record with a host but no code at all stays plain raw, so
  // it cannot be removed.
  if (level == Level::Control && (!optional_text(host) || !code.code))
    return keep_raw(code.protected_unreadable && optional_text(host).has_value());

  // Only these members are copied, so a parsed element is written back with its known fields
  // alone.
  Entry e;
  e.id = o["id"].get<std::string>();
  e.serial = o["serial"].get<std::string>();
  e.model_code = o["modelCode"].get<std::string>();
  e.name = o["name"].get<std::string>();
  e.level = level;
  e.host = optional_text(host);
  e.access_code = std::move(code.code);
  e.added_at = o["addedAt"].get<std::string>();
  if (code.from_plain) rewrite = true;
  item.entry = std::move(e);
  return item;
}

// ---- writing ----

// A raw item goes back as the value it was, with object members in ascending order of their keys.
Json sorted_members(const Json& v) {
  // Keys compare as std::string, byte by byte, at every depth. For example
  // {"b":1,"a":{"d":2,"c":3}} comes out with a before b, and with c before d inside a. Arrays keep
  // their order.
  if (v.is_object()) {
    std::vector<const std::string*> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
    std::sort(keys.begin(), keys.end(), [](const std::string* x, const std::string* y) { return *x < *y; });
    Json out = Json::object();
    for (const std::string* k : keys) out[*k] = sorted_members(v.at(*k));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted_members(e));
    return out;
  }
  return v;
}

base::Result<std::string> protected_text(platform::DataProtection& protection, std::string_view code) {
  auto blob = protection.protect(code);
  if (!blob.ok()) return std::move(blob).take_error();
  return base::base64_encode(*blob);
}

base::Status write_items(Registry& registry, const Held& held, const std::vector<Item>& items) {
  // Without the file lock nothing is written and the file stays as it was.
  if (!held.file) return code("open_failed");
  Json doc = Json::array();
  // Items go out in vector order, so records keep their places and a new add lands last.
  for (const Item& item : items) {
    if (item.entry) {
      const Entry& e = *item.entry;
      Json o = Json::object();
      o["id"] = e.id;
      o["serial"] = e.serial;
      o["modelCode"] = e.model_code;
      o["name"] = e.name;
      o["level"] = std::string(level_name(e.level));
      // host and accessCodeProtected are left out when absent, not written as null.
      if (e.host) o["host"] = *e.host;
      if (e.access_code) {
        auto text = protected_text(registry.protection(), *e.access_code);
        // One failed protection aborts the whole write before anything reaches the disk.
        if (!text.ok()) return code("open_failed");
        o["accessCodeProtected"] = std::move(*text);
      }
      o["addedAt"] = e.added_at;
      doc.push_back(std::move(o));
      continue;
    }
    // Copied, so the plain code can be swapped for a protected one without touching the loaded
    // item.
    Json raw = item.raw;
    if (raw.is_object()) {
      auto plain = raw.find("accessCode");
      if (plain != raw.end() && plain->is_string()) {
        auto text = protected_text(registry.protection(), plain->get_ref<const std::string&>());
        if (!text.ok()) return code("open_failed");
        raw.erase(plain);
        raw["accessCodeProtected"] = std::move(*text);
      }
    }
    doc.push_back(sorted_members(raw));
  }
  // The document is built in full before the single write; the tests expect a failed write to
  // leave the old content in place.
  if (!base::write_file_atomic(registry.dir(), kRegistryFile, base::json::dump(doc, 2)).ok()) return code("open_failed");
  return {};
}

// ---- loading ----

base::Status set_aside(Registry& registry) {
  log::warn(kRegistryTarget, "{}", kCorruptFile);
  // The suffix is the registry clock's wall time in whole seconds; the tests expect later
  // set-asides in the same second to get -1, -2 and so on.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(registry.clock().wall().time_since_epoch()).count();
  if (!base::set_aside_corrupt(registry.file(), seconds).ok()) return code("open_failed");
  return {};
}

// Runs inside the registry lock.
base::Result<Loaded> load(Registry& registry, const Held& held) {
  Loaded loaded;
  auto bytes = base::read_file(registry.file());
  // A missing file means an empty registry, and nothing is created. Any other read failure, such
  // as a folder where the file should be, is open_failed.
  if (!bytes.ok()) {
    std::error_code ec;
    const auto st = fs::status(registry.file(), ec);
    if (st.type() == fs::file_type::not_found) return loaded;
    return code("open_failed");
  }
  auto doc = base::json::parse_strict(*bytes, kRegistryReading);
  // Unparsable text or a top level other than an array is set aside and the load goes on empty;
  // only a failed set-aside is an error.
  if (!doc.ok() || !doc->is_array()) {
    if (auto st = set_aside(registry); !st.ok()) return std::move(st).take_error();
    return loaded;
  }
  bool rewrite = false;
  for (auto& element : *doc) loaded.items.push_back(read_item(std::move(element), registry.protection(), rewrite));
  // A failed rewrite is tried again by the next load.
  if (rewrite) (void)write_items(registry, held, loaded.items);
  return loaded;
}

// Searches parsed entries only; the pointer stays valid until items is resized.
Entry* find_entry(std::vector<Item>& items, std::string_view id) {
  for (Item& item : items)
    if (item.entry && item.entry->id == id) return &*item.entry;
  return nullptr;
}


}  // namespace

std::string_view level_name(Level level) { return level == Level::Control ? "control" : "send"; }

// host is always present, null when unset; the access code never appears.
Json to_json(const EntryView& view) {
  Json o = Json::object();
  o["id"] = view.id;
  o["serial"] = view.serial;
  o["modelCode"] = view.model_code;
  o["modelName"] = view.model_name;
  o["name"] = view.name;
  o["level"] = std::string(level_name(view.level));
  o["host"] = base::json::or_null(view.host);
  o["addedAt"] = view.added_at;
  return o;
}

// With no clock given, the aliasing constructor with an empty owner points at the process-wide
// system clock without owning it, so it is never deleted.
Registry::Registry(fs::path dir, std::shared_ptr<platform::DataProtection> protection,
                   std::shared_ptr<const base::Clock> clock)
    : dir_(std::move(dir)),
      protection_(std::move(protection)),
      clock_(clock ? std::move(clock) : std::shared_ptr<const base::Clock>(std::shared_ptr<const base::Clock>(),
                                                                            &base::system_clock())) {}

std::string display_model_name(std::string_view model_code) {
  // Other codes go to drv::model_name_for_code; the tests see an unknown code such as Z9 come back
  // unchanged.
  if (model_code.empty()) return "Bambu Lab";
  return std::string(drv::model_name_for_code(model_code));
}

EntryView entry_public_view(const Entry& entry) {
  EntryView v;
  v.id = entry.id;
  v.serial = entry.serial;
  v.model_code = entry.model_code;
  v.model_name = display_model_name(entry.model_code);
  v.name = entry.name;
  v.level = entry.level;
  // A send entry may carry a stored host, but only control entries show one.
  if (entry.level == Level::Control) v.host = entry.host;
  v.added_at = entry.added_at;
  return v;
}

std::optional<drv::SessionTarget> entry_session_target(const Entry& entry) {
  if (!entry.host || !entry.access_code) return std::nullopt;
  return drv::SessionTarget{*entry.host, entry.serial, display_model_name(entry.model_code), *entry.access_code};
}

base::Result<std::string> validate_name(std::string_view name) {
  const std::string_view trimmed = base::trim_unicode_space(name);
  // Scalar values of the (parsed, so valid) text: every byte that continues none starts one.
  std::size_t count = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so counting the rest counts scalar
  // values. A two-byte Cyrillic letter counts once, so 64 of them (128 bytes) pass.
  for (const unsigned char c : trimmed) count += (c & 0xC0) != 0x80;
  if (count < 1 || count > 64) return code("invalid_name");
  return std::string(trimmed);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Splits into seconds and a non-negative fraction. Before the epoch the remainder is negative:
  // -1 ns gives secs 0 and frac -1, which becomes secs -1 and frac 999999999.
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The shortest exact width: 500 ms gives .500, 123456 µs gives .123456, 120000 µs gives .120,
  // and 1 ns gives .000000001.
  if (frac != 0) {
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  out += "+00:00";
  return out;
}

// Raw items are skipped, so locked or unreadable records never show in the list.
base::Result<std::vector<EntryView>> registry_list(Registry& registry) {
  Held held(registry);
  auto loaded = load(registry, held);
  if (!loaded.ok()) return std::move(loaded).take_error();
  std::vector<EntryView> out;
  for (const Item& item : loaded->items)
    if (item.entry) out.push_back(entry_public_view(*item.entry));
  return out;
}

base::Result<std::optional<Entry>> registry_lookup(Registry& registry, std::string_view serial) {
  Held held(registry);
  auto loaded = load(registry, held);
  if (!loaded.ok()) return std::move(loaded).take_error();
  // File order, stopping at the first record that holds the serial; serials compare byte for byte.
  for (Item& item : loaded->items) {
    if (item.entry && item.entry->serial == serial) {
      if (item.entry->level == Level::Control) return code("duplicate");
      return std::optional<Entry>(std::move(*item.entry));
    }
    // An unreadable record (a lost key among them) still holds its serial until it is removed.
    if (item.raw_serial_is(serial)) return code("duplicate");
  }
  return std::optional<Entry>();
}

base::Result<std::vector<Entry>> registry_control_entries(Registry& registry) {
  Held held(registry);
  auto loaded = load(registry, held);
  if (!loaded.ok()) return std::move(loaded).take_error();
  std::vector<Entry> out;
  for (Item& item : loaded->items)
    if (item.entry && item.entry->level == Level::Control) out.push_back(std::move(*item.entry));
  return out;
}

// The lock is taken and released inside registry_control_entries, and the search then runs on the
// copies. A send entry's id and an unknown id both give nullopt.
base::Result<std::optional<drv::SessionTarget>> registry_session_target(Registry& registry, std::string_view id) {
  auto entries = registry_control_entries(registry);
  if (!entries.ok()) return std::move(entries).take_error();
  for (const Entry& e : *entries)
    if (e.id == id) return entry_session_target(e);
  return std::optional<drv::SessionTarget>();
}

base::Result<EntryView> registry_add(Registry& registry, std::string_view serial, std::string_view model_code,
                                     const std::optional<std::string>& name, const std::optional<ControlData>& control) {
  Held held(registry);
  auto loaded = load(registry, held);
  if (!loaded.ok()) return std::move(loaded).take_error();
  auto& items = loaded->items;
  for (Item& item : items) {
    // An existing send entry is upgraded in place when the add brings control data. Level, host
    // and code change, while name, model code and added_at stay as first saved, and the name
    // argument is ignored.
    if (item.entry && item.entry->serial == serial) {
      Entry& e = *item.entry;
      if (!control || e.level == Level::Control) return code("duplicate");
      e.level = Level::Control;
      e.host = control->host;
      e.access_code = control->access_code;
      EntryView view = entry_public_view(e);
      if (auto st = write_items(registry, held, items); !st.ok()) return std::move(st).take_error();
      return view;
    }
    // A record that cannot be read now (a keyring briefly away) is never replaced by an add:
    // it is removed explicitly, or read again once its key is back.
    if (item.raw_serial_is(serial)) return code("duplicate");
  }
  Entry e;
  // The id comes from the serial, so serial S1 gives bambu:S1.
  e.id = fmt::format("bambu:{}", serial);
  e.serial = std::string(serial);
  e.model_code = std::string(model_code);
  // Without a name, the display model name is validated instead, so model code "" gives "Bambu
  // Lab".
  auto display = validate_name(name ? std::string_view(*name) : std::string_view(display_model_name(model_code)));
  if (!display.ok()) return std::move(display).take_error();
  e.name = std::move(*display);
  e.added_at = rfc3339_utc(registry.clock().wall());
  if (control) {
    e.level = Level::Control;
    e.host = control->host;
    e.access_code = control->access_code;
  }
  EntryView view = entry_public_view(e);
  items.push_back(Item{std::move(e), Json(), false});
  if (auto st = write_items(registry, held, items); !st.ok()) return std::move(st).take_error();
  return view;
}

base::Status registry_remove(Registry& registry, std::string_view id) {
  Held held(registry);
  auto loaded = load(registry, held);
  if (!loaded.ok()) return std::move(loaded).take_error();
  auto& items = loaded->items;
  for (auto it = items.begin(); it != items.end(); ++it) {
    // Plain raw items never match, so a damaged record with this id is not_found; only a locked
    // one can be removed.
    if ((it->entry && it->entry->id == id) || it->locked_id_is(id)) {
      // erase invalidates the iterator, hence the write and return right after it.
      items.erase(it);
      return write_items(registry, held, items);
    }
  }
  return code("not_found");
}

base::Result<EntryView> registry_rename(Registry& registry, std::string_view id, std::string_view name) {
  Held held(registry);
  auto loaded = load(registry, held);
  if (!loaded.ok()) return std::move(loaded).take_error();
  Entry* e = find_entry(loaded->items, id);
  // The id is checked before the name, so an unknown id is not_found even with an invalid name.
  if (!e) return code("not_found");
  auto trimmed = validate_name(name);
  if (!trimmed.ok()) return std::move(trimmed).take_error();
  e->name = std::move(*trimmed);
  EntryView view = entry_public_view(*e);
  if (auto st = write_items(registry, held, loaded->items); !st.ok()) return std::move(st).take_error();
  return view;
}

namespace {

template <typename Change>
base::Result<EntryView> change_control_entry(Registry& registry, std::string_view id, Change change) {
  Held held(registry);
  auto loaded = load(registry, held);
  if (!loaded.ok()) return std::move(loaded).take_error();
  Entry* e = find_entry(loaded->items, id);
  if (!e || e->level == Level::Send) return code("not_found");
  change(*e);
  EntryView view = entry_public_view(*e);
  if (auto st = write_items(registry, held, loaded->items); !st.ok()) return std::move(st).take_error();
  return view;
}

}  // namespace

base::Result<EntryView> registry_set_code(Registry& registry, std::string_view id, std::string_view access_code) {
  // The code stays plain in the entry; write_items protects it.
  return change_control_entry(registry, id, [&](Entry& e) { e.access_code = std::string(access_code); });
}

base::Result<EntryView> registry_set_host(Registry& registry, std::string_view id, std::string_view host) {
  return change_control_entry(registry, id, [&](Entry& e) { e.host = std::string(host); });
}

}  // namespace korvane::hub::bambu

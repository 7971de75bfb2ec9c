/*
 * Each of the six annotation commands is a thin public entry that runs its body through guarded,
 * so a thrown std::exception becomes a failure reply instead of escaping. Every body follows the
 * same sequence: fetch the shared VelquistStore managed under "store", read the call's arguments
 * one by one, derive the account key from the optional SignInTokens state, then call the store
 * with that key. The first step that fails ends the body with its error text. So a missing store
 * is reported before bad arguments, bad arguments before a sign-in failure, and the store is only
 * called once all of them have passed.
 */
#include "velquist_commands/commands.h"

#include <memory>
#include <exception>
#include <string>

#include "base/log.h"

#include "shell/runtime/args.h"
#include "velquist-labels/contribution_export.h"
#include "velquist-labels/records.h"
#include "velquist-labels/store.h"
#include "velquist_commands/account_key.h"

namespace korvane::hub::labels {

namespace {

using shell::App;
using shell::Invoke;
using shell::Reply;
using velquist::VelquistStore;

// The command name goes into the lookup so that a failure names both the field and the command, as
// in "state not managed for field `store` on command `velquist_labels_load`".
base::Result<std::shared_ptr<VelquistStore>> store_state(const App& app, const Invoke& call) {
  return app.state_for<VelquistStore>("store", call.command);
}

base::Result<std::string> account_key(const App& app) {
  // try_state gives a null pointer when no SignInTokens is managed; labels_account_key answers the
  // sign-in text for null, so an application without a token store behaves as if nobody were
  // signed in.
  auto tokens = app.try_state<SignInTokens>();
  return labels_account_key(tokens.get());
}

// The record's compact text goes out as written: the general writer would respell its numbers.
template <typename T>
Reply record_reply(const base::Result<T>& r) {
  // A store failure, such as a CONFLICT text, is passed through unchanged as the reply's message.
  if (!r.ok()) return Reply::failure(r.error());
  return Reply::json_text(velquist::compact_text(*r));
}

Reply velquist_labels_list_body(App& app, const Invoke& call) {
  auto store = store_state(app, call);
  if (!store.ok()) return Reply::failure(store.error());
  auto key = account_key(app);
  if (!key.ok()) return Reply::failure(key.error());
  return record_reply((*store)->labels_list(*key));
}

Reply velquist_labels_load_body(App& app, const Invoke& call) {
  auto store = store_state(app, call);
  if (!store.ok()) return Reply::failure(store.error());
  // The source is read before the account key, so a malformed or missing argument is reported even
  // while signed out.
  auto source = shell::Args(call).record<velquist::Source>("source", velquist::source_arg);
  if (!source.ok()) return Reply::failure(source.error());
  auto key = account_key(app);
  if (!key.ok()) return Reply::failure(key.error());
  return record_reply((*store)->labels_load(*key, *source));
}

Reply velquist_labels_save_body(App& app, const Invoke& call) {
  auto store = store_state(app, call);
  if (!store.ok()) return Reply::failure(store.error());
  shell::Args args(call);
  auto source = args.record<velquist::Source>("source", velquist::source_arg);
  if (!source.ok()) return Reply::failure(source.error());
  auto review = args.record<velquist::Review>("review", velquist::review_arg);
  if (!review.ok()) return Reply::failure(review.error());
  // The value must read as an unsigned 64-bit integer; the tests show that -1 and 1.0 both fail
  // with a message naming "expectedRevision".
  auto expected = args.u64("expectedRevision");
  if (!expected.ok()) return Reply::failure(expected.error());
  auto key = account_key(app);
  if (!key.ok()) return Reply::failure(key.error());
  return record_reply((*store)->labels_save(*key, *source, *review, *expected));
}

Reply velquist_labels_export_body(App& app, const Invoke& call) {
  auto store = store_state(app, call);
  if (!store.ok()) return Reply::failure(store.error());
  shell::Args args(call);
  auto source = args.record<velquist::Source>("source", velquist::source_arg);
  if (!source.ok()) return Reply::failure(source.error());
  auto expected = args.u64("expectedRevision");
  if (!expected.ok()) return Reply::failure(expected.error());
  auto consent = args.boolean("consent");
  if (!consent.ok()) return Reply::failure(consent.error());
  auto key = account_key(app);
  if (!key.ok()) return Reply::failure(key.error());
  // Export is a free function that reads the store through a reference rather than a store method;
  // its result is already JSON text, so it skips record_reply's compact_text step.
  auto document = velquist::export_saved_annotation(**store, *key, *source, *expected, *consent);
  if (!document.ok()) return Reply::failure(document.error());
  return Reply::json_text(std::move(*document));
}

Reply velquist_labels_profile_load_body(App& app, const Invoke& call) {
  auto store = store_state(app, call);
  if (!store.ok()) return Reply::failure(store.error());
  auto printer_id = shell::Args(call).string("printerId");
  if (!printer_id.ok()) return Reply::failure(printer_id.error());
  auto key = account_key(app);
  if (!key.ok()) return Reply::failure(key.error());
  return record_reply((*store)->profile_load(*key, *printer_id));
}

Reply velquist_labels_profile_save_body(App& app, const Invoke& call) {
  auto store = store_state(app, call);
  if (!store.ok()) return Reply::failure(store.error());
  shell::Args args(call);
  auto printer_id = args.string("printerId");
  if (!printer_id.ok()) return Reply::failure(printer_id.error());
  auto profile = args.record<velquist::PrinterProfile>("profile", velquist::printer_profile_arg);
  if (!profile.ok()) return Reply::failure(profile.error());
  auto expected = args.u64("expectedRevision");
  if (!expected.ok()) return Reply::failure(expected.error());
  auto key = account_key(app);
  if (!key.ok()) return Reply::failure(key.error());
  return record_reply((*store)->profile_save(*key, *printer_id, *profile, *expected));
}

// An internal fault of the store ends this command only (the store stays poisoned and says so
// to every later command); it never reaches the main loop.
Reply guarded(Reply (*body)(App&, const Invoke&), App& app, const Invoke& call) {
  try {
    return body(app, call);
  } catch (const std::exception& e) {
    // The command name is logged alongside the exception text; the reply carries only e.what().
    base::log::error("korvane_hub_lib", "command {} failed: {}", call.command, e.what());
    return Reply::failure(e.what());
  }
}

}  // namespace

// Each entry hands its body's function pointer to guarded, which keeps the try/catch in one place.
Reply velquist_labels_list(App& app, const Invoke& call) { return guarded(velquist_labels_list_body, app, call); }
Reply velquist_labels_load(App& app, const Invoke& call) { return guarded(velquist_labels_load_body, app, call); }
Reply velquist_labels_save(App& app, const Invoke& call) { return guarded(velquist_labels_save_body, app, call); }
Reply velquist_labels_export(App& app, const Invoke& call) { return guarded(velquist_labels_export_body, app, call); }
Reply velquist_labels_profile_load(App& app, const Invoke& call) { return guarded(velquist_labels_profile_load_body, app, call); }
Reply velquist_labels_profile_save(App& app, const Invoke& call) { return guarded(velquist_labels_profile_save_body, app, call); }

}  // namespace korvane::hub::labels

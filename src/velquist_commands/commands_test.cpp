/*
 * These tests run the six commands end to end against a real VelquistStore rooted in a temporary
 * tree, and a SignInTokens whose two reads are lambdas over the fixture's logged_out and token
 * fields. A test therefore signs out or switches account just by assigning those fields between
 * calls. The helpers build each command's argument object and call through the public entries.
 * value() parses JsonText replies back, and failure() marks a reply that did not fail so that a
 * mismatch shows it. The cases cover revisions and conflicts, the exact spelling of numbers in
 * replies, separation of accounts by issuer and subject, what export requires, and the order in
 * which a missing store, bad arguments and sign-in are reported.
 */
#include "velquist_commands/commands.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/runtime.h"
#include "base/test_support.h"
#include "shell/runtime/main_thread.h"
#include "velquist-labels/store.h"
#include "velquist_commands/account_key.h"

namespace korvane::hub::labels {
namespace {

using shell::Json;
using shell::Reply;

// Only the middle part of the token is decoded for the account key, so the outer parts are single
// letters; the exp of 1 shows that expiry plays no part.
std::string token_for(std::string_view iss, std::string_view sub) {
  Json claims{{"iss", iss}, {"sub", sub}, {"exp", 1}};
  return "h." + base::base64url_encode(claims.dump()) + ".s";
}

// sha256 is null here, which is why the export test expects mediaSha256 to be null; passing
// another recording id gives a source that has never been saved.
Json source_json(std::string recording = "42") {
  return Json{{"kind", "moonraker"}, {"printerId", "p1"}, {"recordingId", std::move(recording)},
              {"version", "3"},      {"title", "Benchy"}, {"sha256", nullptr}};
}

// The note parameter lets two saves of the same source carry different content.
Json review_json(std::string note = "") {
  return Json{{"verdict", "clean"}, {"duration", 30.0}, {"defects", Json::array()}, {"note", std::move(note)},
              {"printerModel", "P1S"}, {"material", "PLA"}, {"camera", "top"}};
}

Json profile_json(std::string model = "P1S") {
  return Json{{"printerModel", std::move(model)}, {"camera", "top"},
              {"cameraPosition", Json{{"xPercent", 50.0}, {"yPercent", 25.0}}}};
}

struct Commands : ::testing::Test {
  base::Runtime runtime{1, 1};
  shell::QueueMainThread main;
  shell::App app{runtime, main};
  base::testing::TempTree tree;
  // The store's directory sits under the temporary root; the sign-out test checks that it never
  // appears, which shows that no refused command writes anything.
  std::shared_ptr<velquist::VelquistStore> store =
      std::make_shared<velquist::VelquistStore>(tree.root() / "velquist-labels");
  std::shared_ptr<SignInTokens> tokens = std::make_shared<SignInTokens>();
  bool logged_out = false;
  // Every test starts signed in as subject 42 at issuer-a unless it reassigns this field.
  std::optional<std::string> token = token_for("issuer-a", "42");

  void SetUp() override {
    // The lambdas capture this, so they read logged_out and token at each command call rather than
    // once here.
    tokens->is_logged_out = [this] { return logged_out; };
    tokens->get_access_token = [this] { return token; };
    // Both states are managed as shared pointers, so the App and the fixture see the same objects.
    app.manage(store);
    app.manage(tokens);
  }
  void TearDown() override { runtime.shutdown(); }

  // The name is stored in the Invoke because failure texts quote it, e.g. "invalid args `source`
  // for command `velquist_labels_load`".
  Reply call(Reply (*command)(shell::App&, const shell::Invoke&), const char* name, Json args = Json::object()) {
    shell::Invoke invoke;
    invoke.command = name;
    invoke.body = std::move(args);
    return command(app, invoke);
  }
  Reply list() { return call(velquist_labels_list, "velquist_labels_list"); }
  Reply load(Json source = source_json()) { return call(velquist_labels_load, "velquist_labels_load", {{"source", source}}); }
  Reply save(std::uint64_t expected, Json review = review_json(), Json source = source_json()) {
    return call(velquist_labels_save, "velquist_labels_save",
                {{"source", source}, {"review", review}, {"expectedRevision", expected}});
  }
  // The trailing underscore is needed because export is a C++ keyword.
  Reply export_(std::uint64_t expected, bool consent) {
    return call(velquist_labels_export, "velquist_labels_export",
                {{"source", source_json()}, {"expectedRevision", expected}, {"consent", consent}});
  }
  Reply profile_load(std::string printer = "p1") {
    return call(velquist_labels_profile_load, "velquist_labels_profile_load", {{"printerId", printer}});
  }
  Reply profile_save(std::uint64_t expected, Json profile = profile_json()) {
    return call(velquist_labels_profile_save, "velquist_labels_profile_save",
                {{"printerId", "p1"}, {"profile", profile}, {"expectedRevision", expected}});
  }
};

// The value of a reply, read back from the text the command wrote.
Json value(const Reply& r) { return r.kind == Reply::Kind::JsonText ? Json::parse(r.text) : r.json; }

// A reply that did not fail comes back prefixed with "(not a failure)" and its value, so EXPECT_EQ
// against a failure text shows what the command actually answered.
std::string failure(const Reply& r) { return r.kind == Reply::Kind::Failure ? r.message : "(not a failure) " + value(r).dump(); }

// Returns the member names in the order the parsed object iterates them; the tests compare that
// sequence with the order in which the reply was written.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Trace: nothing saved gives null and an empty list; save(0) gives revision 1; a second save(0)
// conflicts; save(1) gives revision 2; the list then holds one record, the latest.
TEST_F(Commands, SaveLoadListAndConflict) {
  EXPECT_EQ(value(load()), nullptr);
  EXPECT_EQ(value(list()), Json::array());

  Reply first = save(0);
  ASSERT_EQ(first.kind, Reply::Kind::JsonText) << first.message;
  EXPECT_EQ(value(first)["revision"], 1);
  EXPECT_EQ(value(first)["review"]["camera"], "top");
  // The record's member order as the store writes it.
  EXPECT_EQ(keys_of(value(first)), (std::vector<std::string>{"schema", "source", "review", "revision", "updatedMs"}));

  EXPECT_EQ(value(load()), value(first));
  // A second window still on revision 0 gets the conflict text; nothing changes.
  EXPECT_EQ(failure(save(0, review_json("other window"))), "CONFLICT: annotation changed; reopen to load the saved version");
  Reply second = save(1, review_json("second"));
  ASSERT_EQ(second.kind, Reply::Kind::JsonText) << second.message;
  EXPECT_EQ(value(second)["revision"], 2);
  Reply listed = list();
  ASSERT_EQ(value(listed).size(), 1u);
  EXPECT_EQ(value(listed)[0], value(second));
}

// Formerly the record's text was parsed and written again by the general writer, which spells
// 0.00001 as 1e-05 and 1e-7 as 1e-07.
TEST_F(Commands, RepliesCarryTheRecordsOwnText) {
  // The reply texts are searched as substrings, so the numbers must appear exactly as stored; load
  // must answer the same text as the save, and list the same text in brackets.
  Json review = review_json();
  review["verdict"] = "defect";
  review["duration"] = 0.00001;
  review["defects"] = Json::array({Json{{"start", 1e-7}, {"end", 0.00001}, {"kind", "blob"}}});
  Reply saved = save(0, review);
  ASSERT_EQ(saved.kind, Reply::Kind::JsonText) << saved.message;
  const std::string review_text =
      R"("review":{"verdict":"defect","duration":0.00001,"defects":[{"start":1e-7,"end":0.00001,"kind":"blob"}],)";
  EXPECT_NE(saved.text.find(review_text), std::string::npos) << saved.text;
  EXPECT_EQ(load().text, saved.text);
  EXPECT_EQ(list().text, "[" + saved.text + "]");
  EXPECT_EQ(load(source_json("never saved")).text, "null");

  // Revision 1 is the one just saved; the export lists the defect members as end, kind, start, yet
  // keeps the numbers spelled 0.00001 and 1e-7.
  Reply doc = export_(1, true);
  ASSERT_EQ(doc.kind, Reply::Kind::JsonText) << doc.message;
  EXPECT_NE(doc.text.find(R"("defects":[{"end":0.00001,"kind":"blob","start":1e-7}],"duration":0.00001,)"),
            std::string::npos)
      << doc.text;

  Json profile = profile_json();
  profile["cameraPosition"] = Json{{"xPercent", 1e-7}, {"yPercent", 100.0}};
  // The first save of a profile expects revision 0, as for annotations.
  Reply stored = profile_save(0, profile);
  ASSERT_EQ(stored.kind, Reply::Kind::JsonText) << stored.message;
  EXPECT_NE(stored.text.find(R"("cameraPosition":{"xPercent":1e-7,"yPercent":100.0})"), std::string::npos)
      << stored.text;
  EXPECT_EQ(profile_load().text, stored.text);
}

// Swapping the issuer while keeping subject 42 gives an empty view with its own revision sequence;
// switching back finds the first account's single record again.
TEST_F(Commands, EachAccountSeesOnlyItsOwnAnnotations) {
  ASSERT_EQ(save(0).kind, Reply::Kind::JsonText);
  token = token_for("issuer-b", "42");  // the same subject at another issuer
  EXPECT_EQ(value(load()), nullptr);
  EXPECT_EQ(value(list()), Json::array());
  EXPECT_EQ(value(save(0))["revision"], 1);
  token = token_for("issuer-a", "42");
  EXPECT_EQ(value(list()).size(), 1u);
}

// A stale revision gives the profile conflict text, and a printer id that was never saved loads as
// null.
TEST_F(Commands, ProfilesSaveAndLoad) {
  EXPECT_EQ(value(profile_load()), nullptr);
  Reply saved = profile_save(0);
  ASSERT_EQ(saved.kind, Reply::Kind::JsonText) << saved.message;
  EXPECT_EQ(value(saved)["revision"], 1);
  EXPECT_EQ(value(saved)["profile"]["printerModel"], "P1S");
  EXPECT_EQ(value(profile_load()), value(saved));
  EXPECT_EQ(failure(profile_save(0, profile_json("X1C"))), "CONFLICT: printer profile changed; reopen the recording");
  EXPECT_EQ(value(profile_save(1, profile_json("X1C")))["profile"]["printerModel"], "X1C");
  EXPECT_EQ(value(profile_load("another printer")), nullptr);
}

// Order traced: with nothing saved, the answer is "Save annotation first" even with consent; after
// the save, revision 2 without consent answers the conflict, not the permission text; exporting
// twice gives equal documents.
TEST_F(Commands, ExportNeedsTheOpenRevisionAndConsent) {
  EXPECT_EQ(failure(export_(0, true)), "Save annotation first");
  ASSERT_EQ(save(0).kind, Reply::Kind::JsonText);
  EXPECT_EQ(failure(export_(1, false)), "Explicit permission to share this recording is required");
  EXPECT_EQ(failure(export_(2, false)), "CONFLICT: annotation changed; reopen before exporting");
  Reply doc = export_(1, true);
  ASSERT_EQ(doc.kind, Reply::Kind::JsonText) << doc.message;
  EXPECT_EQ(keys_of(value(doc)), (std::vector<std::string>{"annotation", "consent", "instructions", "mediaSha256", "pointBasis",
                                            "recordingKey", "requiresMediaVerification", "revision", "schema",
                                            "sourceKind", "status", "timebase"}));
  EXPECT_EQ(value(doc)["schema"], "velquist.contribution.v1");
  EXPECT_EQ(value(doc)["revision"], 1);
  EXPECT_EQ(value(doc)["mediaSha256"], nullptr);
  EXPECT_EQ(value(export_(1, true)), value(doc));
}

TEST_F(Commands, SignedOutAnswersTheSignInTextAfterTheArguments) {
  // Every command answers the same sign-in text, and the first command is list, which takes no
  // arguments.
  logged_out = true;  // a token file may still be there
  const std::string sign_in = "Sign in to annotate recordings";
  EXPECT_EQ(failure(list()), sign_in);
  EXPECT_EQ(failure(load()), sign_in);
  EXPECT_EQ(failure(save(0)), sign_in);
  EXPECT_EQ(failure(export_(0, true)), sign_in);
  EXPECT_EQ(failure(profile_load()), sign_in);
  EXPECT_EQ(failure(profile_save(0)), sign_in);
  // The arguments are read first.
  EXPECT_EQ(failure(call(velquist_labels_load, "velquist_labels_load")),
            "invalid args `source` for command `velquist_labels_load`: command velquist_labels_load missing "
            "required key source");
  logged_out = false;
  // A missing token gives the sign-in text, while a token that cannot be parsed gives "Invalid
  // session" instead.
  token.reset();
  EXPECT_EQ(failure(list()), sign_in);
  token = "not-a-token";
  EXPECT_EQ(failure(list()), "Invalid session");
  // Nothing was written by any of them.
  EXPECT_FALSE(std::filesystem::exists(tree.root() / "velquist-labels"));
}

TEST_F(Commands, ArgumentsAreReadInOrder) {
  struct Case {
    Reply (*command)(shell::App&, const shell::Invoke&);
    const char* name;
    Json args;
    // Each case leaves out or mistypes one argument after valid earlier ones, so the argument that
    // fails shows the order in which arguments are read.
    const char* key;  // the argument the failure names
  } cases[] = {
      {velquist_labels_save, "velquist_labels_save", Json::object(), "source"},
      {velquist_labels_save, "velquist_labels_save", {{"source", source_json()}}, "review"},
      {velquist_labels_save, "velquist_labels_save", {{"source", source_json()}, {"review", review_json()}},
       "expectedRevision"},
      {velquist_labels_save, "velquist_labels_save",
       {{"source", source_json()}, {"review", review_json()}, {"expectedRevision", -1}}, "expectedRevision"},
      {velquist_labels_save, "velquist_labels_save",
       {{"source", source_json()}, {"review", review_json()}, {"expectedRevision", 1.0}}, "expectedRevision"},
      {velquist_labels_export, "velquist_labels_export", {{"source", source_json()}, {"consent", true}},
       "expectedRevision"},
      {velquist_labels_export, "velquist_labels_export",
       {{"source", source_json()}, {"expectedRevision", 1}, {"consent", "yes"}}, "consent"},
      {velquist_labels_profile_load, "velquist_labels_profile_load", {{"printerId", nullptr}}, "printerId"},
      {velquist_labels_profile_save, "velquist_labels_profile_save",
       {{"printerId", "p1"}, {"expectedRevision", 0}}, "profile"},
      {velquist_labels_profile_save, "velquist_labels_profile_save",
       {{"printerId", "p1"}, {"profile", 5}, {"expectedRevision", 0}}, "profile"},
  };
  // Signing out here makes any message that names an argument prove that the arguments are read
  // before the account key.
  logged_out = true;  // argument failures come before the sign-in check
  for (const auto& c : cases) {
    auto message = failure(call(c.command, c.name, c.args));
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the prefix naming the argument and the command.
    EXPECT_EQ(message.rfind(fmt::format("invalid args `{}` for command `{}`: ", c.key, c.name), 0), 0u)
        << c.args.dump() << " -> " << message;
  }
}

TEST_F(Commands, WithoutTheStoreNothingIsRead) {
  shell::App bare{runtime, main};
  shell::Invoke invoke;
  // With neither store nor arguments present, the failure names the store, which shows that it is
  // taken before anything else.
  invoke.command = "velquist_labels_load";  // no arguments either: the store is taken first
  auto r = velquist_labels_load(bare, invoke);
  ASSERT_EQ(r.kind, Reply::Kind::Failure);
  EXPECT_NE(r.message.find("state not managed for field `store` on command `velquist_labels_load`"), std::string::npos)
      << r.message;
}

// This app manages the store but no SignInTokens, so the account key is derived from a null
// pointer.
TEST_F(Commands, WithoutATokenStoreNobodyIsSignedIn) {
  shell::App bare{runtime, main};
  bare.manage(store);
  shell::Invoke invoke;
  invoke.command = "velquist_labels_list";
  EXPECT_EQ(failure(velquist_labels_list(bare, invoke)), "Sign in to annotate recordings");
}

}  // namespace
}  // namespace korvane::hub::labels

/*
 * Exercises the channel's GTK-free functions with a fixed 64-character key. It covers the raw
 * gate's routing and refusals, the HTTP answer for each reply kind, which page messages are
 * dropped and which are answered with a refusal, and the exact text of reply items. Expected
 * strings are compared byte for byte, so they pin key order, escaping and number spelling.
 */
#include "shell/gtk/ipc.h"

#include <cmath>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "shell/runtime/reply_file.h"

namespace korvane::shell::gtk {
namespace {

// The wrong-key case differs from this key in content only and the short-key case in length only.
const std::string kSecret(64, 'a');

// Builds a request that passes every check except the key: POST method, window "main" and a page
// URL. Each case then changes one thing.
IpcRequest request(std::string uri, std::vector<std::pair<std::string, std::string>> headers) {
  IpcRequest r;
  r.method = "POST";
  r.uri = std::move(uri);
  r.headers = std::move(headers);
  r.page_url = "korvane://localhost/index.html";
  r.window = "main";
  return r;
}

TEST(IpcGate, RawCallCarriesBytesHeadersWindowAndPage) {
  IpcGate gate(kSecret);
  auto r = request("korvane-ipc://localhost/stage_gcode_chunk",
                   {{"korvane-ipc-secret", kSecret}, {"Gcode-Stage-Id", "abc"}, {"Content-Type", "application/json"}});
  r.body = {'{', '}'};
  auto out = gate.accept(std::move(r));
  ASSERT_TRUE(std::holds_alternative<Invoke>(out));
  auto& call = std::get<Invoke>(out);
  EXPECT_EQ(call.command, "stage_gcode_chunk");
  EXPECT_EQ(call.window, "main");
  EXPECT_EQ(call.origin_url, "korvane://localhost/index.html");
  // A fetch body is always the command's raw body, whatever its content type says.
  ASSERT_TRUE(call.raw());
  EXPECT_EQ(std::get<Bytes>(call.body), (Bytes{'{', '}'}));
  // Looked up by its lowercase name, the header stored as Gcode-Stage-Id is still found.
  EXPECT_EQ(call.headers.get("gcode-stage-id"), "abc");
  EXPECT_FALSE(call.headers.get("Korvane-Ipc-Secret"));
}

TEST(IpcGate, PluginCommandNameIsPercentDecoded) {
  IpcGate gate(kSecret);
  // %3A and %7C decode to ':' and '|', which lets plugin command names use those characters in a
  // URI path.
  auto out =
      gate.accept(request("korvane-ipc://localhost/plugin%3Ahttp%7Cfetch_send", {{"Korvane-Ipc-Secret", kSecret}}));
  ASSERT_TRUE(std::holds_alternative<Invoke>(out));
  EXPECT_EQ(std::get<Invoke>(out).command, "plugin:http|fetch_send");
}

TEST(IpcGate, RefusesBeforeRouting) {
  IpcGate gate(kSecret);
  struct Case {
    const char* what;
    IpcRequest r;
    int status;
  };
  // A request with no window label stands for a web view that is not one of the shell's.
  auto no_window = request("korvane-ipc://localhost/x", {{"Korvane-Ipc-Secret", kSecret}});
  no_window.window.reset();
  auto get = request("korvane-ipc://localhost/x", {{"Korvane-Ipc-Secret", kSecret}});
  get.method = "GET";
  // Each case breaks one condition. Key and window failures give 403, a wrong method 405, and a
  // URI that names no command 404, whether the host is wrong or an escape is bad.
  std::vector<Case> cases = {
      {"no key", request("korvane-ipc://localhost/x", {}), 403},
      {"wrong key", request("korvane-ipc://localhost/x", {{"Korvane-Ipc-Secret", std::string(64, 'b')}}), 403},
      {"short key", request("korvane-ipc://localhost/x", {{"Korvane-Ipc-Secret", "a"}}), 403},
      {"not our web view", no_window, 403},
      {"not a POST", get, 405},
      {"no command", request("korvane-ipc://localhost/", {{"Korvane-Ipc-Secret", kSecret}}), 404},
      {"other host", request("korvane-ipc://evil/x", {{"Korvane-Ipc-Secret", kSecret}}), 404},
      {"bad escape", request("korvane-ipc://localhost/a%zz", {{"Korvane-Ipc-Secret", kSecret}}), 404},
  };
  for (auto& c : cases) {
    auto head = gate.refuse(c.r);
    ASSERT_TRUE(head) << c.what;
    EXPECT_EQ(head->status, c.status) << c.what;
    // accept must refuse the same requests on its own, so routing never depends on refuse having
    // been called first.
    auto out = gate.accept(std::move(c.r));
    ASSERT_TRUE(std::holds_alternative<IpcResponse>(out)) << c.what;
  }
}

TEST(IpcResponse, MapsEachReplyKind) {
  auto json = response_for(Reply::ok(Json{{"a", 1}}));
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.content_type, "application/json");
  EXPECT_EQ(std::string(json.body.begin(), json.body.end()), R"({"a":1})");
  // The bytes 0 and 255 show that raw bodies pass through without any text conversion.
  auto raw = response_for(Reply::bytes({0, 255, 7}));
  EXPECT_EQ(raw.content_type, "application/octet-stream");
  EXPECT_EQ(raw.body, (Bytes{0, 255, 7}));
  // A non-ASCII message comes back as the same UTF-8 bytes under a text/plain charset=utf-8 type.
  auto failure = response_for(Reply::failure("Не найдено"));
  EXPECT_EQ(failure.status, 400);
  EXPECT_EQ(failure.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(std::string(failure.body.begin(), failure.body.end()), "Не найдено");
}

TEST(IpcResponse, AReplyInAMemoryFileGoesOutAsItsBytes) {
  // A sealed reply lives in a memory file; response_for must read it back, and reply_item must
  // base64-encode the same two bytes it would encode for an in-memory reply.
  auto writer = ReplyFileWriter::open();
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->write(std::string_view("hi")).ok());
  auto file = writer->finish();
  ASSERT_TRUE(file.ok());
  auto raw = response_for(Reply::sealed(*file));
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.content_type, "application/octet-stream");
  EXPECT_EQ(raw.body, (Bytes{'h', 'i'}));
  EXPECT_EQ(reply_item(4, Reply::sealed(*file)), R"({"kind":"reply","id":4,"ok":true,"raw":"aGk="})");
}

TEST(PageMessage, ReadsInvokeAndReadyWithTheKeyOnly) {
  auto m = read_page_message(
      R"({"kind":"invoke","id":7,"cmd":"plugin:app|version","args":{"x":[1]},"secret":")" + kSecret + "\"}", kSecret);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, PageMessage::Kind::Invoke);
  EXPECT_EQ(m->id, 7);
  EXPECT_EQ(m->command, "plugin:app|version");
  EXPECT_EQ(m->args, (Json{{"x", {1}}}));

  auto no_args = read_page_message(R"({"kind":"invoke","id":1,"cmd":"a","secret":")" + kSecret + "\"}", kSecret);
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args, Json::object());

  auto ready = read_page_message(R"({"kind":"ready","secret":")" + kSecret + "\"}", kSecret);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->kind, PageMessage::Kind::Ready);

  // Each of these is dropped: no key, wrong key, invoke without an id, unknown kind, text that is
  // not JSON, and a top-level array.
  for (const std::string& text : {
           std::string(R"({"kind":"ready"})"),
           std::string(R"({"kind":"ready","secret":"nope"})"),
           R"({"kind":"invoke","cmd":"a","secret":")" + kSecret + "\"}",
           R"({"kind":"other","secret":")" + kSecret + "\"}",
           std::string("not json"),
           std::string("[]"),
       })
    EXPECT_FALSE(read_page_message(text, kSecret)) << text;
}

TEST(PageMessage, TooDeepArgumentsAreRefusedWithTheCallsId) {
  // 100000 levels is far past the limit, yet the id, read first, is still answered.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto m = read_page_message(R"({"kind":"invoke","id":9,"cmd":"anything","args":{"v":)" + deep +
                                 R"(},"secret":")" + kSecret + "\"}",
                             kSecret);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 9);
  EXPECT_EQ(m->refusal, "Request refused: nesting deeper than 127 levels");
  EXPECT_EQ(reply_item(m->id, Reply::failure(*m->refusal)),
            R"({"kind":"reply","id":9,"ok":false,"error":"Request refused: nesting deeper than 127 levels"})");

  // Up to the limit the arguments arrive whole.
  const std::string deepest = std::string(125, '[') + std::string(125, ']');
  auto fits = read_page_message(R"({"kind":"invoke","id":1,"cmd":"a","args":{"v":)" + deepest + R"(},"secret":")" +
                                    kSecret + "\"}",
                                kSecret);
  ASSERT_TRUE(fits);
  EXPECT_FALSE(fits->refusal);
  EXPECT_EQ(base::json::dump(fits->args["v"]), deepest);

  // A key of our own is still needed before anything is answered.
  EXPECT_FALSE(read_page_message(R"({"kind":"invoke","id":9,"cmd":"a","args":)" + deep + "}", kSecret));
}

// Formerly a message the JSON reader refused was dropped, and the page's call waited for ever.
TEST(PageMessage, ACallThatDoesNotReadIsAnsweredWithItsId) {
  // The key is appended after the arguments, so each failure below lies before it, and the key is
  // read only because parsing continues past the bad value.
  const std::string key = R"(,"secret":")" + kSecret + "\"}";
  const std::string surrogate = "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
  struct Case {
    std::string text;
    int id;
    std::string refusal_start;
    std::string refusal_holds;
  };
  // Each case fails in a different place. The refusal names the argument and command when the
  // failure is under args, or the JSON pointer when it is elsewhere.
  const Case cases[] = {
      // As the client writes a call, the key after the arguments; half an emoji in a record.
      {R"({"kind":"invoke","id":3,"cmd":"save_print_report","args":{"doc":{"title":"t","text":"a\ud800b"},"suggestedName":"x.pdf"})" + key,
       3, "invalid args `doc` for command `save_print_report`: [json.exception.parse_error.101] parse error at line 1, column 29",
       surrogate},
      {R"({"kind":"invoke","id":4,"cmd":"stage_gcode_open","args":{"size":1e400})" + key, 4,
       "invalid args `size` for command `stage_gcode_open`: ", "number overflow parsing '1e400'"},
      {R"({"kind":"invoke","id":5,"cmd":"a\udfff","args":{})" + key, 5, "request does not read at `/cmd`: ",
       "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {R"({"kind":"invoke","id":6,"cmd":"a","args":"\ud800")" + key, 6, "request does not read at `/args`: ", surrogate},
      {R"({"kind":"invoke","id":7,"cmd":5,"args":{})" + key, 7, "request names no command: `cmd` is not a string", ""},
      // The text stops being JSON after the key: what was read of it still names the call.
      {R"({"kind":"invoke","id":8,"cmd":"a","secret":")" + kSecret + R"(","args":{"a":[1,}})", 8,
       "request does not read: [json.exception.parse_error.101] parse error at line 1", ""},
  };
  for (const auto& c : cases) {
    auto m = read_page_message(c.text, kSecret);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->kind, PageMessage::Kind::Invoke);
    EXPECT_EQ(m->id, c.id);
    ASSERT_TRUE(m->refusal) << c.text;
    EXPECT_EQ(m->refusal->substr(0, c.refusal_start.size()), c.refusal_start) << *m->refusal;
    EXPECT_NE(m->refusal->find(c.refusal_holds), std::string::npos) << *m->refusal;
  }
  // The overflow case's reply shows the refusal text JSON-escaped inside a complete error item
  // with id 4.
  auto m = read_page_message(cases[1].text, kSecret);
  EXPECT_EQ(reply_item(m->id, Reply::failure(*m->refusal)),
            R"({"kind":"reply","id":4,"ok":false,"error":"invalid args `size` for command `stage_gcode_open`: )"
            R"([json.exception.out_of_range.406] number overflow parsing '1e400'"})");

  // Only what has no id to answer, or is not of our page, is dropped; ours with a log line.
  base::log::Capture capture;
  // Dropped in turn: an overflowing id, an unreadable id, no id at all, no key, and a key written
  // after the point where parsing stopped. Only the first three log the drop reason.
  for (const std::string& text : {
           R"({"kind":"invoke","id":1e400,"cmd":"a","args":{})" + key,
           R"({"kind":"invoke","id":"\ud800","cmd":"a","args":{})" + key,
           R"({"kind":"invoke","cmd":"a","args":{"x":"\ud800"})" + key,
           std::string(R"({"kind":"invoke","id":9,"cmd":"a","args":{"x":"\ud800"}})"),
           std::string(R"({"kind":"invoke","id":9,"cmd":"a","args":{"x":[1,}},"secret":")") + kSecret + "\"}",
       })
    EXPECT_FALSE(read_page_message(text, kSecret)) << text;
  EXPECT_TRUE(capture.contains("page message dropped: a call without a readable id"));
}

TEST(PageMessage, RepeatedArgumentKeysAreNotedUnderTheArguments) {
  // A repeated key keeps its last value, both at the top level (id 3) and under args ("b"), but
  // only the repeat under args is reported.
  auto m = read_page_message(R"({"kind":"invoke","id":2,"id":3,"cmd":"a","args":{"upload":{"id":"a","id":"b"}},"secret":")" +
                                 kSecret + "\"}",
                             kSecret);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 3);
  EXPECT_EQ(m->args, (Json{{"upload", {{"id", "b"}}}}));
  EXPECT_EQ(m->repeated_keys, std::vector<std::string>{"/upload/id"});
}

TEST(PageMessage, ReplyItemsInTheClientsShape) {
  EXPECT_EQ(reply_item(3, Reply::ok("1.0.245")), R"({"kind":"reply","id":3,"ok":true,"value":"1.0.245"})");
  EXPECT_EQ(reply_item(4, Reply::bytes({'h', 'i'})), R"({"kind":"reply","id":4,"ok":true,"raw":"aGk="})");
  EXPECT_EQ(reply_item(5, Reply::failure("Command x not allowed by ACL")),
            R"({"kind":"reply","id":5,"ok":false,"error":"Command x not allowed by ACL"})");
  // Members keep their insertion order, serial, host then accessCode, both in the reply item and
  // in the raw channel's body.
  const auto ordered = Reply::ok(Json{{"serial", "S"}, {"host", "h"}, {"accessCode", 1}});
  EXPECT_EQ(reply_item(7, ordered),
            R"({"kind":"reply","id":7,"ok":true,"value":{"serial":"S","host":"h","accessCode":1}})");
  auto raw_channel = response_for(ordered);
  EXPECT_EQ(std::string(raw_channel.body.begin(), raw_channel.body.end()), R"({"serial":"S","host":"h","accessCode":1})");
  EXPECT_EQ(reply_token_item(8, 42), R"({"kind":"reply","id":8,"ok":true,"rawToken":42})");
  EXPECT_EQ(reply_location_item(6, "http://127.0.0.1:4100/reply/ab"),
            R"({"kind":"reply","id":6,"ok":true,"rawUrl":"http://127.0.0.1:4100/reply/ab"})");
}

// Formerly a command's own JSON text could only travel as a parsed value, written again by the
// general writer (0.00001 came out as 1e-05, 1e-7 as 1e-07).
TEST(PageMessage, ACommandsJsonTextGoesOutByteForByte) {
  // These numbers and the escape would be spelled differently by the general writer, so this text
  // proves it goes out untouched.
  const std::string text = R"({"z":0.00001,"a":[1e-7,1.25e+16,600.0],"s":"/\u00e9"})";
  const Reply reply = Reply::json_text(text);
  ASSERT_EQ(reply.kind, Reply::Kind::JsonText) << reply.message;
  EXPECT_EQ(reply_item(9, reply), R"({"kind":"reply","id":9,"ok":true,"value":)" + text + "}");
  // The id may be a string; it is echoed back as one.
  EXPECT_EQ(reply_item("a", Reply::json_text("null")), R"({"kind":"reply","id":"a","ok":true,"value":null})");
  auto response = response_for(reply);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "application/json");
  EXPECT_EQ(std::string(response.body.begin(), response.body.end()), text);
}

TEST(PageMessage, MinusZeroIsNoUnsignedInteger) {
  // -0 must be read as a float with its sign bit set so it stays distinct from 0. Plain 0 is
  // unsigned and -1 stays an integer.
  auto m = read_page_message(
      R"({"kind":"invoke","id":1,"cmd":"a","args":{"n":-0,"z":0,"m":-1,"f":-0.0,"b":[-0]},"secret":")" + kSecret + "\"}",
      kSecret);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->args["n"].is_number_float());
  EXPECT_TRUE(std::signbit(m->args["n"].get<double>()));
  EXPECT_TRUE(m->args["z"].is_number_unsigned());
  EXPECT_EQ(m->args["m"], -1);
  EXPECT_TRUE(m->args["f"].is_number_float());
  EXPECT_TRUE(m->args["b"][0].is_number_float());
}

TEST(IpcGate, ReplyLocationIsItsOwnKindOfAnswer) {
  // Location and token answers are told apart only by their content type; the body carries the URL
  // or the decimal token.
  auto r = reply_location_response("http://127.0.0.1:4100/reply/ab");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/x-korvane-reply-location");
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "http://127.0.0.1:4100/reply/ab");
  auto t = reply_token_response(42);
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.content_type, "application/x-korvane-reply-token");
  EXPECT_EQ(std::string(t.body.begin(), t.body.end()), "42");
}

}  // namespace
}  // namespace korvane::shell::gtk

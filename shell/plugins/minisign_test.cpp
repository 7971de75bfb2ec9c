/*
 * Checks the verifier against signatures made by the minisign command-line tool and skips every
 * test when the tool is missing. Keys makes a fresh key pair in a temporary tree and signs with
 * the tool. The tests then verify with our code, and they also edit single lines of a real
 * signature file so that each error message is reached.
 */
#include "shell/plugins/minisign.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/test_support.h"
#include "shell/plugins/test_support.h"

using namespace korvane;
using namespace korvane::shell::plugins;
using shell::plugins::testing::have_tool;
using shell::plugins::testing::run_tool;

namespace {

// Each instance owns its own temporary tree, so two Keys in one test hold unrelated key pairs.
struct Keys {
  base::testing::TempTree tree;
  std::string pub_file, sec_file;
  Keys() {
    pub_file = (tree.root() / "key.pub").string();
    sec_file = (tree.root() / "key.sec").string();
    run_tool({"minisign", "-G", "-W", "-p", pub_file, "-s", sec_file});
  }
  // Signs `message` and answers the signature file's text.
  std::string sign(const std::string& message, bool legacy, const std::string& trusted = "release") {
    auto file = tree.write("message.bin", message).string();
    std::vector<std::string> argv = {"minisign", "-S", "-s", sec_file, "-m", file, "-t", trusted};
    if (legacy) argv.push_back("-l");
    EXPECT_EQ(run_tool(argv), 0);
    // The tool writes its signature next to the message as message.bin.minisig. Each call
    // overwrites message.bin in the same tree.
    return *base::read_file(file + ".minisig");
  }
  // Reads and parses the public-key file again on each call.
  MinisignKey key() { return *parse_minisign_key(*base::read_file(pub_file)); }
};

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool("minisign")) GTEST_SKIP() << "minisign is not installed";
  }
};

// Rebuilds the text with "\n" after every line, so the result always ends in a newline. An index
// past the last line throws through at().
std::string replace_line(const std::string& text, int index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

TEST_F(MinisignTest, VerifiesWhatTheToolSigns) {
  Keys keys;
  // 300000 bytes of i*7 mod 256, NUL bytes included, so the message is not plain text.
  std::string message(300000, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  for (bool legacy : {false, true}) {
    auto sig = keys.sign(message, legacy);
    EXPECT_TRUE(minisign_verify(keys.key(), sig, message).ok()) << (legacy ? "legacy" : "prehashed");
  }
}

TEST_F(MinisignTest, RefusesWhatWasNotSigned) {
  Keys keys, other;
  const std::string message = "the package";
  auto sig = keys.sign(message, false);
  auto lines_of = [](const std::string& s) {
    std::vector<std::string> l;
    std::size_t a = 0;
    while (a < s.size()) {
      auto nl = s.find('\n', a);
      l.push_back(s.substr(a, nl - a));
      a = nl + 1;
    }
    return l;
  };
  auto lines = lines_of(sig);
  ASSERT_EQ(lines.size(), 4u);
  auto other_sig = lines_of(other.sign(message, false));
  // The same signature bytes under the right key id: only the Ed25519 check can catch it.
  auto forged = *base::base64_decode(other_sig[1]);
  auto ours = *base::base64_decode(lines[1]);
  forged.replace(2, 8, ours.substr(2, 8));

  // Each case names the first check it should fail and the exact message expected from it.
  struct Case {
    const char* name;
    std::string signature;
    std::string message;
    const char* error;
  } cases[] = {
      {"changed message", sig, "the packagE", "signature verification failed"},
      {"changed trusted comment", replace_line(sig, 2, "trusted comment: another release"), message,
       "trusted comment signature verification failed"},
      {"another key's signature", other.sign(message, false), message, "signature made with another key"},
      {"forged key id", replace_line(sig, 1, base::base64_encode(forged)), message, "signature verification failed"},
      {"global signature of another file", replace_line(sig, 3, other_sig[3]), message,
       "trusted comment signature verification failed"},
      {"empty", "", message, "not a minisign signature"},
      {"three lines", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n", message, "not a minisign signature"},
      {"not base64", replace_line(sig, 1, "@@@@"), message, "not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto st = minisign_verify(keys.key(), c.signature, c.message);
    // ASSERT stops at the first case that wrongly verifies, so the error() call below is never
    // reached on success.
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error(), c.error) << c.name;
  }
}

TEST_F(MinisignTest, ConfiguredKeyIsTheBase64OfTheKeyFile) {
  Keys keys;
  auto file = *base::read_file(keys.pub_file);
  // Round trip: base64 of the whole key file, exactly as a configured update key would be given.
  auto decoded = decode_minisign_key(base::base64_encode(file));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->key_id, keys.key().key_id);
  EXPECT_EQ(decoded->public_key, keys.key().public_key);
  // The key line alone is a key too.
  auto second_line = file.substr(file.find('\n') + 1);
  EXPECT_TRUE(parse_minisign_key(second_line).ok());

  EXPECT_FALSE(decode_minisign_key("not base64!").ok());
  // "AAAA" decodes to 3 bytes, not 42, so the two-line file is refused even though its first line
  // is a valid untrusted comment.
  EXPECT_FALSE(decode_minisign_key(base::base64_encode("untrusted comment: x\nAAAA\n")).ok());
}

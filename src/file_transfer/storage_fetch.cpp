/*
 * Fetches a file from an https storage URL into memory and accepts it only if its SHA-256 matches
 * the expected one. fetch_storage_bytes validates both arguments with check_storage_url and
 * normalize_sha256, sends one GET, refuses a non-2xx status or a declared length over the limit,
 * then streams the body into a buffer while feeding an OpenSSL digest. The finished digest, turned
 * into text by hex_digest, is compared with the normalised expectation, and the bytes are returned
 * only on a match.
 */
#include "file_transfer/storage_fetch.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/log.h"
#include "file_transfer/transfer_common.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::hub::transfer {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "korvane_hub_lib::storage_fetch";

// Frees the digest context on every co_return path, the early error returns included.
struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

}  // namespace

base::Result<base::Url> check_storage_url(std::string_view text) {
  auto url = base::parse_url(text);
  // A parse failure keeps the parser's reason after a fixed prefix.
  if (!url.ok()) return base::err(fmt::format("Invalid storage URL: {}", url.error()));
  // Any parsed scheme other than https, http included, is refused.
  if (url->scheme != "https") return base::err("Storage URL is not https");
  return url;
}

base::Result<std::string> normalize_sha256(std::string_view text) {
  std::string lower(text);
  // Only ASCII A to Z is folded; other bytes stay as they are and then fail the hex check.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Sixty-four digits, two for each of the 32 digest bytes.
  const bool hex = lower.size() == 64 && std::all_of(lower.begin(), lower.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  // The message quotes the text as passed, not the lower-cased copy.
  if (!hex) return base::err(fmt::format("Invalid SHA-256: {}", text));
  return lower;
}

std::string hex_digest(const unsigned char* digest, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high nibble comes first: 0xa0 gives 'a' then '0'.
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0x0F];
  }
  return out;
}

asio::awaitable<base::Result<shell::Bytes>> fetch_storage_bytes(shell::App& app, std::string url_text,
                                                                std::string sha256, std::uint64_t max_bytes) {
  auto url = check_storage_url(url_text);
  if (!url.ok()) co_return std::move(url).take_error();
  auto expected = normalize_sha256(sha256);
  if (!expected.ok()) co_return std::move(expected).take_error();
  const TransferSettings settings = settings_of(app);
  // The smaller limit wins: a caller's 100 MiB against the default 32ULL << 20 (33554432 bytes)
  // gives 32 MiB.
  const std::uint64_t limit = std::min(max_bytes, settings.storage_max_bytes);
  auto too_large = [limit] { return base::err(fmt::format("File too large: over {} bytes", limit)); };

  auto client = net::Client::create(app.runtime().executor());
  if (!client.ok()) co_return std::move(client).take_error();
  auto sent = co_await (*client)->send(plain_get(*url, settings, settings.storage_timeout, deployment_of(app)));
  if (!sent.ok()) co_return base::err(fmt::format("Download failed: {}", sent.error.message));
  net::Response& reply = *sent.response;
  const int status = reply.head().status;
  if (status < 200 || status > 299) co_return base::err(fmt::format("HTTP {}", status));
  // Refused before a byte of the body is read.
  const auto length = reply.head().content_length();
  // With no Content-Length the per-piece check in the loop is the only bound.
  if (length && *length > limit) co_return too_large();

  Digest ctx(EVP_MD_CTX_new());
  // A missing or failing SHA-256 stops the fetch before any body byte is read.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) co_return base::err("SHA-256 is not available");
  shell::Bytes body;
  // Reserving is bounded, because a larger declared length has already been refused.
  if (length) body.reserve(static_cast<std::size_t>(*length));
  for (;;) {
    net::Piece piece = co_await reply.next();
    if (piece.kind == net::Piece::Kind::End) break;
    if (piece.kind == net::Piece::Kind::Error)
      co_return base::err(fmt::format("Download interrupted: {}", piece.error ? piece.error->message : "unknown error"));
    // Measured before it joins the buffer, so the buffer never holds more than the limit.
    if (piece.data.size() > limit - body.size()) co_return too_large();
    // The size check just above keeps body.size() at or under the limit, so limit minus
    // body.size() cannot wrap, and a piece is hashed only once it has passed that check.
    EVP_DigestUpdate(ctx.get(), piece.data.data(), piece.data.size());
    // The first piece is moved in whole when nothing larger was reserved, which saves copying it;
    // later pieces are appended.
    if (body.empty() && body.capacity() < piece.data.size()) body = std::move(piece.data);
    else body.insert(body.end(), piece.data.begin(), piece.data.end());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // For SHA-256 the size comes back as 32, so the text below has 64 digits.
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  const std::string actual = hex_digest(digest, size);
  // hex_digest writes lower case and the expectation was lower-cased, so the case of the caller's
  // hash never matters.
  if (actual != *expected) {
    // Both values are logged for diagnosis, while the caller gets only the short error.
    base::log::warn(kTarget, "Файл хранилища: SHA-256 не совпал, ждали {}, получили {}", *expected, actual);
    co_return base::err("SHA-256 mismatch");
  }
  // The body is returned only after the digest matched.
  co_return body;
}

}  // namespace korvane::hub::transfer

/*
 * Checks that replies reach their memory file intact and sealed, whether they are built by
 * `ReplyFileWriter` or moved by `ReplyFile::take`. One helper compares the descriptor, `read` and
 * `view` against the expected bytes and checks all four seals. Other tests cover the writer's
 * buffering at sizes around `kBuffer`, spent and moved writers, and descriptor duplication. Page
 * release in `move_into` is measured with mincore, and its failure paths are checked to leave the
 * vector whole. The last tests check `raw_bytes`, `Reply::sealed` and `Resolver::resolve_file`.
 */
#include "shell/runtime/reply_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "base/test_support.h"
#include "shell/runtime/invoke.h"

namespace korvane::shell {
namespace {

// The pattern depends on position, so shifted, missing or zeroed bytes show up as mismatches.
Bytes pattern(std::size_t size, unsigned salt = 0) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7919 + (i >> 9) + salt);
  return out;
}

// What any holder of a descriptor of the file reads.
using base::testing::read_fd;

// The mask makes the check ignore any other seals the file carries.
constexpr int kAllSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// The same bytes are checked through the descriptor, the in-memory copy and the mapping.
void expect_sealed_with(const ReplyFile& file, const Bytes& bytes) {
  EXPECT_EQ(file.size(), bytes.size());
  EXPECT_EQ(::fcntl(file.fd(), F_GET_SEALS) & kAllSeals, kAllSeals);
  EXPECT_EQ(read_fd(file.fd()), bytes);
  auto copy = file.read();
  ASSERT_TRUE(copy.ok()) << copy.error();
  EXPECT_EQ(*copy, bytes);
  auto view = file.view();
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_TRUE(std::equal(view->begin(), view->end(), bytes.begin(), bytes.end()));
}

TEST(ReplyFileWriter, GathersSmallWritesAndPassesLargeOnesStraight) {
  // Pieces on both sides of the buffer's size, and one that just fills what is left of it.
  Bytes expected;
  auto writer = ReplyFileWriter::open();
  ASSERT_TRUE(writer.ok()) << writer.error();
  // Trace: 1 and 100 are buffered, making 101. Then kBuffer-101 fills the buffer exactly without
  // flushing. kBuffer flushes and goes direct, as does 3 MiB. 7 is buffered, kBuffer+1 flushes it
  // and goes direct, and 0 changes nothing.
  for (std::size_t n : {std::size_t{1}, std::size_t{100}, ReplyFileWriter::kBuffer - 101, ReplyFileWriter::kBuffer,
                        std::size_t{3} << 20, std::size_t{7}, ReplyFileWriter::kBuffer + 1, std::size_t{0}}) {
    // Salting with the bytes so far makes pieces of equal size differ.
    auto piece = pattern(n, static_cast<unsigned>(expected.size()));
    ASSERT_TRUE(writer->write(piece).ok());
    expected.insert(expected.end(), piece.begin(), piece.end());
    EXPECT_EQ(writer->size(), expected.size());
  }
  ASSERT_TRUE(writer->write(std::string_view("tail")).ok());
  expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
  auto file = writer->finish();
  ASSERT_TRUE(file.ok()) << file.error();
  expect_sealed_with(**file, expected);
}

TEST(ReplyFileWriter, AnEmptyReplyIsAnEmptyFile) {
  auto writer = ReplyFileWriter::open();
  ASSERT_TRUE(writer.ok());
  auto file = writer->finish();
  ASSERT_TRUE(file.ok()) << file.error();
  expect_sealed_with(**file, {});
  // Size 0 is answered without a mapping.
  EXPECT_TRUE((*file)->view()->empty());
}

TEST(ReplyFileWriter, IsSpentOnceFinished) {
  auto writer = ReplyFileWriter::open();
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->write(std::string_view("a")).ok());
  ASSERT_TRUE(writer->finish().ok());
  auto late = writer->write(std::string_view("b"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "the reply's memory file is finished");
  // A second `finish` fails as well.
  EXPECT_FALSE(writer->finish().ok());
}

TEST(ReplyFileWriter, AMovedWriterCarriesOn) {
  auto opened = ReplyFileWriter::open();
  ASSERT_TRUE(opened.ok());
  ReplyFileWriter first = std::move(*opened);
  ASSERT_TRUE(first.write(std::string_view("ab")).ok());
  ReplyFileWriter second = std::move(first);
  ASSERT_TRUE(second.write(std::string_view("c")).ok());
  // Moving left `first` with fd_ -1, so it answers "finished".
  EXPECT_FALSE(first.finish().ok());  // NOLINT(bugprone-use-after-move): spent, not broken
  auto file = second.finish();
  ASSERT_TRUE(file.ok());
  expect_sealed_with(**file, {'a', 'b', 'c'});
}

TEST(ReplyFile, DuplicateIsADescriptorOfItsOwn) {
  auto writer = ReplyFileWriter::open();
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->write(std::string_view("shared")).ok());
  auto file = writer->finish();
  ASSERT_TRUE(file.ok());
  int fd = (*file)->duplicate();
  ASSERT_GE(fd, 0);
  EXPECT_NE(fd, (*file)->fd());
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  // Dropping the last owner closes `fd()`; the duplicate still reaches the file.
  file->reset();  // the descriptor keeps the file
  EXPECT_EQ(read_fd(fd), Bytes({'s', 'h', 'a', 'r', 'e', 'd'}));
  ::close(fd);
}

TEST(ReplyFile, TakeMovesTheBytesAndEmptiesTheirVector) {
  // Sizes below, at and across the pieces it copies in, and an empty reply.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4} << 20,
                           (std::size_t{9} << 20) + 123}) {
    SCOPED_TRACE(size);
    auto bytes = pattern(size);
    const auto expected = bytes;
    auto file = ReplyFile::take(bytes);
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_TRUE(bytes.empty());
    // Zero capacity shows the memory was freed, not only cleared.
    EXPECT_EQ(bytes.capacity(), 0u);
    expect_sealed_with(**file, expected);
  }
}

// Pages of the range that are resident, by mincore().
std::size_t resident_pages(const std::uint8_t* from, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Start rounds down and end up, so every page the range touches is counted.
  auto start = reinterpret_cast<std::uintptr_t>(from) & ~(page - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(from) + size + page - 1) & ~(page - 1);
  std::vector<unsigned char> map((end - start) / page);
  if (::mincore(reinterpret_cast<void*>(start), end - start, map.data()) != 0) return SIZE_MAX;
  std::size_t n = 0;
  // mincore gives one byte per page, and its low bit means resident.
  for (auto v : map) n += v & 1;
  return n;
}

TEST(ReplyFileMove, GivesBackThePagesOfWhatIsInTheFile) {
  constexpr std::size_t kSize = 48 << 20;  // allocated on a mapping of its own
  auto bytes = pattern(kSize);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The pattern touched every byte, so all pages are resident before the move.
  ASSERT_GE(resident_pages(bytes.data(), kSize), kSize / page);
  // No sealing flag is needed because `move_into` never seals.
  int fd = ::memfd_create("reply-move-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(detail::move_into(fd, bytes).ok());
  // At most the two pages it shares with whatever lies around it.
  EXPECT_LE(resident_pages(bytes.data(), kSize), 2u);
  // The file holds every byte although the vector's pages were given back.
  EXPECT_EQ(read_fd(fd), pattern(kSize));
  ::close(fd);
}

TEST(ReplyFileMove, AFailurePartWayLeavesTheBytesWhole) {
  // A file that cannot grow past 6 MiB: the second piece fails part of the way, after the first
  // one's pages were given back.
  constexpr std::size_t kLimit = 6 << 20;
  int fd = ::memfd_create("reply-move-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kLimit), 0);
  ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW), 0);
  auto bytes = pattern(16 << 20);
  const auto expected = bytes;
  // The first 4 MiB piece fits and its pages are released. The second writes up to 6 MiB and then
  // fails, so 4 MiB is read back over the released pages.
  auto moved = detail::move_into(fd, bytes);
  ASSERT_FALSE(moved.ok());
  // The single-error message means the read back itself succeeded.
  EXPECT_EQ(moved.error().rfind("the reply could not be moved into its memory file: ", 0), 0u) << moved.error();
  EXPECT_EQ(bytes, expected);
  ::close(fd);
}

TEST(ReplyFileMove, AFileThatTakesNothingLeavesTheBytesAlone) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // every write fails at once
  ASSERT_GE(fd, 0);
  auto bytes = pattern(5 << 20);
  const auto expected = bytes;
  // The first write fails with `at` 0, so nothing was released and nothing is read back.
  EXPECT_FALSE(detail::move_into(fd, bytes).ok());
  EXPECT_EQ(bytes, expected);
  ::close(fd);
}

TEST(Reply, RawSizeAndBytesWhereverTheBytesAre) {
  auto in_memory = Reply::bytes({1, 2, 3});
  EXPECT_EQ(in_memory.raw_size(), 3u);
  auto bytes = raw_bytes(in_memory);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), Bytes({1, 2, 3}));

  Bytes source = pattern(300000);
  const auto expected = source;
  auto file = ReplyFile::take(source);
  ASSERT_TRUE(file.ok());
  // The reply keeps the file: `raw` stays empty, yet `raw_size` and `raw_bytes` report the file's
  // bytes.
  auto sealed = Reply::sealed(*file);
  EXPECT_EQ(sealed.kind, Reply::Kind::Raw);
  EXPECT_TRUE(sealed.raw.empty());
  EXPECT_EQ(sealed.raw_size(), expected.size());
  bytes = raw_bytes(sealed);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), expected);
}

TEST(Resolver, ResolveFileSendsTheSealedFile) {
  std::optional<Reply> got;
  Resolver resolver([&](Reply r) { got = std::move(r); });
  auto writer = ReplyFileWriter::open();
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->write(std::string_view("xyz")).ok());
  auto file = writer->finish();
  ASSERT_TRUE(file.ok());
  resolver.resolve_file(*file);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, Reply::Kind::Raw);
  // The reply carries the same shared file, not a copy of its bytes.
  EXPECT_EQ(got->file, *file);
  EXPECT_EQ(got->raw_size(), 3u);
}

}  // namespace
}  // namespace korvane::shell

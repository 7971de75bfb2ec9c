// Writing PDFs against reading them: each case runs in a child process so its peak memory is its
// own, then pdftoppm rasterises the same file at 72 dpi in the same run. Prints the figures and
// the ratios; a 40,000-rectangle page is expected to render in well under a second.
//
//   korvane_pdf_bench [folder for the files, default: a temporary folder]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "label_pdf/render.h"
#include "report_pdf/render.h"
#include "report_pdf/test_images.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace korvane::hub;
using Clock = std::chrono::steady_clock;

namespace {

struct Measured {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = false;
};

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs `work` in a child; its time comes back through a pipe, its peak memory from wait4.
template <typename F>
Measured in_child(F work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto start = Clock::now();
    bool ok = work();
    double s = since(start);
    double message[2] = {s, ok ? 1.0 : 0.0};
    (void)!::write(fds[1], message, sizeof message);
    ::_exit(0);
  }
  ::close(fds[1]);
  double message[2] = {0, 0};
  (void)!::read(fds[0], message, sizeof message);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {message[0], usage.ru_maxrss / 1024.0, message[1] == 1.0 && WIFEXITED(status)};
}

Measured pdftoppm(const fs::path& pdf, const fs::path& out_root) {
  std::vector<std::string> argv = {"pdftoppm", "-r", "72", "-gray", pdf.string(), out_root.string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "pdftoppm", nullptr, nullptr, args.data(), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {since(start), usage.ru_maxrss / 1024.0, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

label_pdf::LabelSheetDoc label_sheet(std::size_t pages) {
  label_pdf::LabelSheetDoc doc;
  doc.page_width_mm = 210;
  doc.page_height_mm = 297;
  label_pdf::LabelPage page;
  // A dense code: 200 × 200 runs of 0.9 mm on a 0.85 mm grid, each overlapping its neighbours.
  for (int row = 0; row < 200; ++row)
    for (int col = 0; col < 200; ++col) page.rects.push_back({10 + col * 0.85f, 10 + row * 0.85f, 0.9f, 0.9f});
  page.texts.push_back({10, 200, 10, "PLA 1,75 мм — катушка №17"});
  doc.pages.assign(pages, page);
  return doc;
}

report_pdf::ReportDoc big_report() {
  report_pdf::ReportDoc doc;
  doc.page_width_mm = 210;
  doc.page_height_mm = 297;
  using report_pdf::ImageFormat;
  namespace img = report_pdf::test_images;
  doc.images = {
      {ImageFormat::Jpeg, korvane::base::base64_encode(img::jpeg_image(4000, 4000, 85, 60))},
      {ImageFormat::Jpeg, korvane::base::base64_encode(img::jpeg_image(4000, 4000, 85, 120))},
      {ImageFormat::Png, korvane::base::base64_encode(img::png_image(4000, 4000, 90, 200))},
      {ImageFormat::Png, korvane::base::base64_encode(img::png_image(4000, 4000, 40, 160))},
  };
  report_pdf::ReportPage page;
  for (int i = 0; i < 4; ++i)
    page.images.push_back({10.0f + (i % 2) * 100, 20.0f + (i / 2) * 130, 90, 120, static_cast<std::uint64_t>(i)});
  for (int i = 0; i < 40; ++i) page.texts.push_back({10, 280.0f + (i % 3) * 5, 8, "Протокол печати, слой " + std::to_string(i), 0});
  for (int i = 0; i < 20; ++i) page.rules.push_back({10, 275.0f - i * 0.1f, 200, 275.0f - i * 0.1f, 0.2f, 0.5f});
  doc.pages.assign(10, page);
  return doc;
}

// A PNG of 41 bytes: signature, IHDR, and the head of a text chunk that claims 2^31 - 1 bytes.
report_pdf::ReportDoc damaged_png_report() {
  report_pdf::ReportDoc doc;
  doc.page_width_mm = 210;
  doc.page_height_mm = 297;
  std::string png = report_pdf::test_images::png_image(1, 1, 0).substr(0, 33) + std::string("\x7f\xff\xff\xff", 4) + "tEXt";
  doc.images = {{report_pdf::ImageFormat::Png, korvane::base::base64_encode(png)}};
  report_pdf::ReportPage page;
  page.images.push_back({10, 10, 50, 50, 0});
  doc.pages = {page};
  return doc;
}

bool write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("korvane-pdf-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const auto labels_pdf = folder / "labels.pdf";
  const auto report_pdf = folder / "report.pdf";

  // One page first: the figure the front end waits for when it prints a single sheet.
  auto one = in_child([] {
    auto doc = label_sheet(1);
    return render_label_sheet_pdf(doc).ok();
  });
  auto labels = in_child([&] {
    auto doc = label_sheet(20);
    auto start = Clock::now();
    auto pdf = render_label_sheet_pdf(doc);
    std::fprintf(stderr, "  (label sheet rendered in %.3f s without building the document)\n", since(start));
    return pdf.ok() && write_file(labels_pdf, *pdf);
  });
  auto labels_read = pdftoppm(labels_pdf, folder / "labels");

  auto report = in_child([&] {
    auto doc = big_report();
    auto start = Clock::now();
    auto pdf = render_report_pdf(doc);
    std::fprintf(stderr, "  (report rendered in %.3f s after its pictures were encoded)\n", since(start));
    if (!pdf.ok()) std::fprintf(stderr, "  report failed: %s\n", pdf.error().c_str());
    return pdf.ok() && write_file(report_pdf, *pdf);
  });
  auto report_read = pdftoppm(report_pdf, folder / "report");

  // Refused before decoding: its memory is the process's own, not the 2 GiB it claims.
  auto baseline = in_child([] { return true; });
  auto damaged = in_child([] {
    auto doc = damaged_png_report();
    return !render_report_pdf(doc).ok();
  });

  std::error_code ec;
  auto labels_size = fs::file_size(labels_pdf, ec);
  auto report_size = fs::file_size(report_pdf, ec);
  std::printf("label page, 40,000 rectangles:        %8.3f s  (one-page sheet, in its own process)\n", one.seconds);
  std::printf("label sheet, 20 x 40,000 rectangles:  %8.3f s  %8.3f s/page  %8.1f MiB peak  %8.1f KiB file\n",
              labels.seconds, labels.seconds / 20, labels.peak_mib, labels_size / 1024.0);
  std::printf("  pdftoppm -r 72 of the same file:    %8.3f s  %8.3f s/page  %8.1f MiB peak   ratio write/read %.2f\n",
              labels_read.seconds, labels_read.seconds / 20, labels_read.peak_mib,
              labels_read.seconds > 0 ? labels.seconds / labels_read.seconds : 0.0);
  std::printf("report, 10 pages, 4 pictures of 16 MP: %8.3f s  %8.1f MiB peak  %8.1f KiB file (incl. making the pictures)\n",
              report.seconds, report.peak_mib, report_size / 1024.0);
  std::printf("  pdftoppm -r 72 of the same file:    %8.3f s  %8.1f MiB peak   ratio write/read %.2f\n",
              report_read.seconds, report_read.peak_mib,
              report_read.seconds > 0 ? report.seconds / report_read.seconds : 0.0);
  // Four 4000 x 4000 pictures at four bytes a pixel.
  const double decoded_mib = 4.0 * 4000 * 4000 * 4 / (1024.0 * 1024.0);
  std::printf("  peak / decoded size of its pictures (%.0f MiB): %.2f\n", decoded_mib, report.peak_mib / decoded_mib);
  std::printf("damaged PNG, chunk claiming 2 GiB:     %8.3f s  %8.1f MiB peak  (%.1f MiB for an empty child)\n",
              damaged.seconds, damaged.peak_mib, baseline.peak_mib);
  std::printf("files in %s\n", folder.c_str());
  bool ok = one.ok && labels.ok && report.ok && labels_read.ok && report_read.ok && damaged.ok;
  if (!ok) std::printf("a case failed\n");
  return ok ? 0 : 1;
}

#pragma once
// The job summary of a G-code file from the comments slicers write: header comments near the
// start, statistics near the end and the configuration block between "CONFIG_BLOCK_START" and
// "CONFIG_BLOCK_END". Only a window at each end of a large file is read; anything missing or not
// understood is null, never an error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

#include "base/result.h"

namespace korvane::hub::gcode {

inline constexpr std::uint64_t kWholeFileLimit = 0x210000;  // 2,162,688
inline constexpr std::uint64_t kHeadWindow = 0x10000;       // 65,536
inline constexpr std::uint64_t kTailWindow = 0x200000;      // 2,097,152

struct GcodeHeaderSummary {
  std::string file_name;
  std::uint64_t size = 0;
  std::optional<std::string> printer_model;
  std::optional<double> nozzle_mm;
  std::optional<double> layer_height_mm;
  std::optional<std::string> filament_type;
  std::optional<std::string> filament_colour;
  std::optional<double> est_grams;
  std::optional<std::uint64_t> est_print_secs;
  std::optional<std::uint64_t> layer_count;
};

// The command's answer: ten members in this order, absent values as null.
base::json::Json gcode_header_summary_json(const GcodeHeaderSummary& summary);

struct CommentLine {
  std::size_t index;      // over all lines read, the head window's first
  std::string_view text;  // after the ";", trimmed
};

// Lines [begin, end) of the configuration block.
struct ConfigRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The comment lines of the decoded windows and the block they give.
struct GcodeLines {
  std::vector<CommentLine> comments;
  std::size_t head_lines = 0;   // H
  std::size_t total_lines = 0;  // T
  std::optional<ConfigRange> config;
};

// `head` is the whole text of a small file; `tail` is empty then.
GcodeLines gcode_lines(std::string_view head, std::string_view tail);

std::optional<std::string_view> gcode_config_lookup(const std::vector<CommentLine>& comments,
                                                    const std::optional<ConfigRange>& range, std::string_view key);
std::optional<std::string_view> gcode_text_lookup(const std::vector<CommentLine>& comments, std::string_view key);

// A decimal floating-point number: optional sign, digits with an optional point, optional exponent.
std::optional<double> parse_decimal(std::string_view text);
// The sum of the comma-separated numbers; nothing when any piece is not a number.
std::optional<double> sum_f64_list(std::string_view value);
// Tokens such as "1d 2h 3m 4s" in seconds; nothing when a token is malformed or the sum overflows.
std::optional<std::uint64_t> parse_print_secs(std::string_view value);

// Fills every field but file_name and size from the decoded windows.
void summarize_gcode(std::string_view head, std::string_view tail, GcodeHeaderSummary& out);

// The raw windows as read from a file of `size` bytes, trimmed to whole lines.
struct GcodeWindows {
  std::string head;
  std::string tail;
};
GcodeWindows trim_windows(std::string head, std::string tail, bool whole_file);

// Opens and reads `path`: "Invalid file path: {}", "Cannot read {}: {}",
// "Cannot read {}: not a regular file".
base::Result<GcodeHeaderSummary> read_gcode_header(const std::string& path);

}  // namespace korvane::hub::gcode

/*
 * Inline readers of unsigned 8-, 16-, 24- and 32-bit integers at an offset into a byte string,
 * big- or little-endian, with no bounds check.
 */
#pragma once
// Fixed-width numbers read from picture file bytes; callers check the bounds first.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane::hub::report_pdf::bytes {

inline std::uint32_t byte(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }
inline std::uint32_t be16(std::string_view b, std::size_t i) { return byte(b, i) << 8 | byte(b, i + 1); }
inline std::uint32_t le16(std::string_view b, std::size_t i) { return byte(b, i) | byte(b, i + 1) << 8; }
// For the bytes 12 34 56 78, be32 gives 0x12345678 and le32 gives 0x78563412.
inline std::uint32_t be32(std::string_view b, std::size_t i) { return be16(b, i) << 16 | be16(b, i + 2); }
inline std::uint32_t le32(std::string_view b, std::size_t i) { return le16(b, i) | le16(b, i + 2) << 16; }
inline std::uint32_t le24(std::string_view b, std::size_t i) { return le16(b, i) | byte(b, i + 2) << 16; }

}  // namespace korvane::hub::report_pdf::bytes

#include "korvane-bambu/roots.h"

namespace korvane::bambu {

namespace detail {
// Generated at build time from data/*.pem (see data/embed_roots.cmake).
std::span<const std::span<const std::uint8_t>> embedded_root_ders();
}  // namespace detail

RootCerts bambu_root_certs() {
  const auto roots = detail::embedded_root_ders();
  return RootCerts(roots.begin(), roots.end());
}

}  // namespace korvane::bambu

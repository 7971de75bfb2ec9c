#pragma once
// The printer vendor's root certificates, compiled into the library as DER.
#include <cstdint>
#include <span>
#include <vector>

namespace korvane::bambu {

// One certificate in DER. A view: the bytes must outlive whoever holds it (the built-in roots are
// static).
using Der = std::span<const std::uint8_t>;

// The trust roots of a printer certificate check, in the order they are tried.
using RootCerts = std::vector<Der>;

// BBL CA, BBL CA2 RSA and BBL CA2 ECC, in this order.
RootCerts bambu_root_certs();

}  // namespace korvane::bambu

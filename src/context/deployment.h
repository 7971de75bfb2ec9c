#pragma once
// Where this build of the hub talks to: one value with the production settings, passed to
// whoever needs them. Tests pass their own.
#include <string>

namespace korvane::hub {

struct Deployment {
  // The maker's hub API host, the only https host a printer upload or download may reach.
  std::string hub_host = "hub.korvane.tech";
};

}  // namespace korvane::hub

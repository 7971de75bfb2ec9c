/*
 * Applies a JSON object of string overrides to a Deployment value. A table pairs each member's
 * text name with a pointer to that member, and deployment_with looks up every key in it and
 * assigns through the pointer. The input arrives by value, so the caller's value never changes,
 * and the first bad key or value returns an error that drops any edits made so far.
 */
#include "context/deployment.h"

#include <fmt/format.h>

namespace korvane::hub {

namespace {

// Pairing a name with a pointer-to-member lets one assignment serve every string field.
struct Member {
  const char* name;
  std::string Deployment::*field;
};

// A string member of Deployment with no entry here is refused as unknown; keys must match these
// names exactly, case included.
constexpr Member kMembers[] = {
    {"hub_host", &Deployment::hub_host},
    {"hub_origin", &Deployment::hub_origin},
    {"identity_server_origin", &Deployment::identity_server_origin},
    {"identity_client_id", &Deployment::identity_client_id},
    {"update_origin", &Deployment::update_origin},
    {"update_pubkey", &Deployment::update_pubkey},
    {"font_stylesheet_origin", &Deployment::font_stylesheet_origin},
    {"font_file_origin", &Deployment::font_file_origin},
    {"website_origin", &Deployment::website_origin},
    {"web_slicer_origin", &Deployment::web_slicer_origin},
    {"vendor_wiki_origin", &Deployment::vendor_wiki_origin},
    {"tls_ca_file", &Deployment::tls_ca_file},
};

}  // namespace

base::Result<Deployment> deployment_with(Deployment deployment, const base::json::Json& overrides) {
  // An array, string or null fails here, before any key is read.
  if (!overrides.is_object()) return base::err("deployment: not a JSON object");
  for (const auto& [key, value] : overrides.items()) {
    const Member* member = nullptr;
    for (const auto& m : kMembers)
      if (key == m.name) member = &m;
    // The error names the key, e.g. "deployment: unknown member hub".
    if (!member) return base::err(fmt::format("deployment: unknown member {}", key));
    if (!value.is_string()) return base::err(fmt::format("deployment: {} is not a string", key));
    deployment.*(member->field) = value.get<std::string>();
  }
  return deployment;
}

}  // namespace korvane::hub

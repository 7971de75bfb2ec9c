#pragma once
// Where this build of the hub talks to: one value with the production settings, passed to
// whoever needs them. Tests pass their own.
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace korvane::hub {

struct Deployment {
  // The maker's hub API host, the only https host a printer upload or download may reach.
  std::string hub_host = "hub.korvane.tech";
  // The hub's base address: scheme and host (the host is hub_host), no trailing slash.
  std::string hub_origin = "https://hub.korvane.tech";
  // The identity server's base address and this application's public OAuth client id.
  std::string identity_server_origin = "https://id.korvane.tech";
  std::string identity_client_id = "c4TUy8JV1ors6BhbZvR5tesdD4lhoKruQGn7arzJ";
  // The update server's base address; the manifest path is fixed by the application.
  std::string update_origin = "https://updates.korvane.tech";
  // Base64 of the minisign public-key file that update packages must verify against.
  std::string update_pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkUzMjMyMzNFQ0M3RTdEOQpSV1RaNThmc016SXlMaFBtWDNKVkQvSjlaeTVi"
      "ZzJLZktZQ1VGTUlyelAvZ3p6SHh6eVJUcmtPMQo=";
  // The public web-font hosts the page's stylesheet and fonts come from.
  std::string font_stylesheet_origin = "https://fonts.googleapis.com";
  std::string font_file_origin = "https://fonts.gstatic.com";
  // Web sites the page may hand to the system browser.
  std::string website_origin = "https://korvane.tech";
  std::string web_slicer_origin = "https://slicer.korvane.tech";
  // A CA bundle trusted instead of the system's for the hub's and the identity server's TLS
  // (tests point it at their own authority); empty: the system's store.
  std::string tls_ca_file;
  // The printer vendor's wiki, which serves the help page about its desktop connector.
  std::string vendor_wiki_origin = "https://wiki.bambulab.com";
};

// `deployment` with the members `overrides` names replaced (tests point the hub at their stand-ins).
// An unknown member or a value that is no string is an error.
base::Result<Deployment> deployment_with(Deployment deployment, const base::json::Json& overrides);

}  // namespace korvane::hub

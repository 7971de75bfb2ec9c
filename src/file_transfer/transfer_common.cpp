/*
 * Reads the transfer settings and deployment from the application's state, falling back to default
 * values, and builds the bare GET request the transfer commands start from.
 */
#include "file_transfer/transfer_common.h"

namespace korvane::hub::transfer {

TransferSettings settings_of(const shell::App& app) {
  if (auto own = app.try_state<TransferSettings>()) return *own;
  return {};
}

Deployment deployment_of(const shell::App& app) {
  if (auto own = app.try_state<Deployment>()) return *own;
  return {};
}

net::Request plain_get(const base::Url& url, const TransferSettings& settings, std::chrono::milliseconds total,
                       const Deployment& deployment) {
  net::Request r;
  r.method = "GET";
  r.url = url;
  r.options.limits.connect = settings.connect_timeout;
  r.options.limits.total = total;
  r.options.redirects.follow = false;
  // Needs https and a domain host, so plain http or an address literal for the same name keeps the
  // system's trust; an empty CA path leaves the option unset.
  if (url.scheme == "https" && url.host_type == base::HostType::Domain && url.host == deployment.hub_host &&
      !deployment.tls_ca_file.empty())
    r.options.ca_file = deployment.tls_ca_file;
  return r;
}

}  // namespace korvane::hub::transfer

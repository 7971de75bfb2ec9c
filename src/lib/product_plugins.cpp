/*
 * Builds the product's three plugins from a deployment. The device plugin takes no settings, while
 * the sign-in and vpn plugins get settings copied from the deployment's origins and TLS CA file.
 * Both share the single process-wide user data protection.
 */
#include "lib/product_plugins.h"

#include "lib/paths.h"
#include "platform/opener.h"
#include "plugins/auth/plugin.h"
#include "plugins/device/plugin.h"
#include "plugins/vpn/plugin.h"

namespace korvane::hub {

namespace {

plugins::auth::AuthPluginSettings auth_settings(const Deployment& deployment) {
  plugins::auth::AuthPluginSettings s;
  s.identity.origin = deployment.identity_server_origin;
  s.identity.client_id = deployment.identity_client_id;
  // An empty CA file leaves the identity setting at its default instead of setting an empty path.
  if (!deployment.tls_ca_file.empty()) s.identity.ca_file = deployment.tls_ca_file;
  s.protection = user_data_protection();
  s.opener = platform::make_system_opener();
  return s;
}

// The key file under the one user protection; the device API at the deployment's hub.
plugins::vpn::VpnPluginSettings vpn_settings(const Deployment& deployment) {
  // Starts from the vpn plugin's defaults, so only the protection and hub fields below are
  // overridden.
  auto s = plugins::vpn::default_vpn_plugin_settings();
  s.protection = user_data_protection();
  s.hub.base_address = deployment.hub_origin;
  s.hub.ca_file = deployment.tls_ca_file;
  return s;
}

}  // namespace

std::vector<std::shared_ptr<shell::Plugin>> product_plugins(const Deployment& deployment) {
  return {plugins::device::make_device_plugin(), plugins::auth::make_auth_plugin(auth_settings(deployment)),
          plugins::vpn::make_vpn_plugin(vpn_settings(deployment))};
}

}  // namespace korvane::hub

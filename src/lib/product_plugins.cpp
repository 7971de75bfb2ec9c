#include "lib/product_plugins.h"

#include "plugins/device/plugin.h"
#include "plugins/vpn/plugin.h"

namespace korvane::hub {

std::vector<std::shared_ptr<shell::Plugin>> product_plugins([[maybe_unused]] const Deployment& deployment) {
  return {plugins::device::make_device_plugin(), plugins::vpn::make_vpn_plugin()};
}

}  // namespace korvane::hub

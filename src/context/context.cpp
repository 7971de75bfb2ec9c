/*
 * Assembles the AppContext in a fixed order: the configuration, then the package information read
 * from it, the compiled-in window icon, and the asset table. Last comes a permission authority
 * built from the manifests and the main window's resolved capabilities. Each failing step returns
 * its error at once, so no partly built context is returned.
 */
#include "context/context.h"

#include "context/acl.h"

namespace korvane::hub {

namespace {

// The default window icon: a "K" on a rounded dark square, drawn at compile time.
constexpr std::array<std::uint8_t, 32 * 32 * 4> draw_icon() {
  // Zero-initialized, so pixels left out of the rounded square keep alpha 0 and stay transparent.
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  // Returns the squared distance from (x, y) to segment a–b. The projection t is clamped to [0,
  // 1], so points beyond an end are measured to that end.
  auto dist_to_segment = [](double x, double y, double ax, double ay, double bx, double by) {
    double dx = bx - ax, dy = by - ay;
    double t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy);
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    double ex = ax + t * dx - x, ey = ay + t * dy - y;
    return ex * ex + ey * ey;
  };
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      auto* p = &px[(y * 32 + x) * 4];
      double cx = x + 0.5, cy = y + 0.5;
      // Rounded corners of radius 6.
      double qx = cx < 7 ? 7 - cx : (cx > 25 ? cx - 25 : 0);
      double qy = cy < 7 ? 7 - cy : (cy > 25 ? cy - 25 : 0);
      if (qx * qx + qy * qy > 36) continue;
      // A vertical bar plus two diagonal strokes; the squared limit 2.6 makes each stroke about
      // 1.6 pixels wide on each side of its axis.
      bool stroke = (cx >= 9 && cx <= 12.5 && cy >= 7 && cy <= 25) || dist_to_segment(cx, cy, 12, 16, 22, 7.5) < 2.6 ||
                    dist_to_segment(cx, cy, 13.5, 15, 22.5, 24.5) < 2.6;
      if (stroke) {
        p[0] = 0x4F, p[1] = 0xD1, p[2] = 0xC5;
      } else {
        p[0] = 0x1C, p[1] = 0x1C, p[2] = 0x24;
      }
      p[3] = 0xFF;
    }
  }
  return px;
}

// A namespace-scope variable lives for the whole program, so the pointer stored in
// default_window_icon stays valid.
constexpr auto kIcon = draw_icon();

}  // namespace

base::Result<AppContext> build_context(const shell::EmbeddedAssets& assets, const Deployment& deployment,
                                       const ShellOrigins& origins) {
  AppContext ctx;
  auto config = build_config(deployment, origins);
  if (!config.ok()) return std::move(config).take_error();
  ctx.config = std::move(*config);
  auto package = build_package_info(ctx.config);
  if (!package.ok()) return std::move(package).take_error();
  ctx.package = std::move(*package);
  ctx.default_window_icon.rgba = &kIcon;
  ctx.assets = shell::AssetTable(assets);

  auto manifests = build_manifests();
  // resolve_capabilities reads the manifests before they are moved into the authority; swapping
  // these steps would resolve against a moved-from table.
  auto acl = shell::resolve_capabilities(manifests, main_window_capabilities(deployment));
  if (!acl.ok()) return std::move(acl).take_error();
  auto authority = shell::PermissionAuthority::make(std::move(manifests), std::move(*acl));
  if (!authority.ok()) return std::move(authority).take_error();
  ctx.authority = std::move(*authority);
  return ctx;
}

}  // namespace korvane::hub

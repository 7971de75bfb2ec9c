#pragma once
// The front end the build embeds. Defined by the library that korvane_embed_assets makes:
// korvane_dist_assets for the product (dist/), korvane_fixture_assets for the end-to-end test
// (tests/fixture_frontend/). Link exactly one of them into a program.
#include "shell/runtime/assets.h"

namespace korvane::hub {

const shell::EmbeddedAssets& embedded_frontend();

}  // namespace korvane::hub

#pragma once
// upload_gcode_asset and cancel_gcode_upload: a file hashed, registered with the hub by its
// digest, encrypted under a fresh key while it streams into the storage's PUT, then finalized
// with the key. Nothing is written to the local disk on the way.
#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "base/runtime.h"
#include "context/deployment.h"
#include "gcode_library/hub_api.h"
#include "shell/runtime/app.h"

namespace korvane::hub::gcode {

// The upload's limits; an application may manage its own (tests shorten them).
struct GcodeUploadSettings {
  std::chrono::milliseconds connect_timeout{15'000};
  // Each request (register, upload, finalize), from connecting until its answer has been read.
  std::chrono::milliseconds request_deadline{1'800'000};
  // How often an encryption blocked on a full channel looks at the cancel marks again.
  std::chrono::milliseconds cancel_recheck{100};
};

struct UploadContext {
  base::Runtime& runtime;
  Deployment deployment;
  GcodeUploadSettings settings;
  // Called from the run's task and the blocking pool's threads; never fails the upload.
  std::function<void(const GcodeUploadProgress&)> progress;
};

boost::asio::awaitable<base::Result<GcodeUploadResult>> gcode_upload_run(UploadContext context, std::string path,
                                                                        std::string api_base, std::string auth_token);

// The command: the app's deployment and settings (defaults where it manages none), progress
// emitted as gcode-upload://progress.
boost::asio::awaitable<base::Result<GcodeUploadResult>> upload_gcode_asset(shell::App& app, std::string path,
                                                                          std::string api_base, std::string auth_token);

void cancel_gcode_upload(const std::string& sha256);

}  // namespace korvane::hub::gcode

/*
 * Serializes printer snapshots and state events into JSON objects for the front end. The json_name
 * overloads map each enum to its wire string. to_json for a snapshot builds nested objects for the
 * job, the temperatures and the errors, and uses the local helpers for each temperature pair. The
 * event form wraps that snapshot with the registry id.
 */
#include "bambu/state_json.h"

#include <cmath>

namespace korvane::hub::bambu {

using base::json::Json;

namespace {

// NaN or infinite readings become JSON null, since JSON has no literal for them; finite values go
// through float_for_json.
Json temperature(float value) {
  if (!std::isfinite(value)) return nullptr;
  return base::json::float_for_json(value);
}

// Both keys are always written, so a pair whose target is not finite reads {"current": 21.5,
// "target": null}.
Json to_json(const drv::TempPair& pair) {
  Json o = Json::object();
  o["current"] = temperature(pair.current);
  o["target"] = temperature(pair.target);
  return o;
}

}  // namespace

std::string_view json_name(drv::PrinterConnection connection) {
  switch (connection) {
    case drv::PrinterConnection::Online: return "online";
    case drv::PrinterConnection::Offline: return "offline";
    case drv::PrinterConnection::Unauthorized: return "unauthorized";
    case drv::PrinterConnection::DeveloperModeOff: return "developer_mode_off";
    case drv::PrinterConnection::HostUnavailable: return "host_unavailable";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer; it
  // is reported as offline, and the other two json_name overloads fall back the same way.
  return "offline";
}

std::string_view json_name(drv::PrinterActivity activity) {
  switch (activity) {
    case drv::PrinterActivity::Idle: return "idle";
    case drv::PrinterActivity::Printing: return "printing";
    case drv::PrinterActivity::Paused: return "paused";
    case drv::PrinterActivity::Error: return "error";
    case drv::PrinterActivity::Finished: return "finished";
    case drv::PrinterActivity::Unknown: return "unknown";
  }
  return "unknown";
}

std::string_view json_name(drv::ErrorSeverity severity) {
  switch (severity) {
    case drv::ErrorSeverity::Info: return "info";
    case drv::ErrorSeverity::Warning: return "warning";
    case drv::ErrorSeverity::Fatal: return "fatal";
  }
  return "warning";
}

Json to_json(const drv::PrinterSnapshot& s) {
  Json o = Json::object();
  o["id"] = s.id;
  o["serial"] = s.serial;
  o["model"] = s.model;
  o["vendor"] = s.vendor;
  o["connection"] = std::string(json_name(s.connection));
  o["activity"] = std::string(json_name(s.activity));
  // The job object is absent when there is no job; when present, name and progress are always
  // written, while layer and remaining_sec appear only when known.
  if (s.job) {
    Json job = Json::object();
    job["name"] = s.job->name;
    job["progress"] = s.job->progress;
    if (s.job->layer) {
      Json layer = Json::object();
      layer["current"] = s.job->layer->current;
      layer["total"] = s.job->layer->total;
      job["layer"] = std::move(layer);
    }
    if (s.job->remaining_sec) job["remaining_sec"] = *s.job->remaining_sec;
    o["job"] = std::move(job);
  }
  Json temps = Json::object();
  temps["nozzle"] = to_json(s.temps.nozzle);
  temps["bed"] = to_json(s.temps.bed);
  if (s.temps.chamber) temps["chamber"] = to_json(*s.temps.chamber);
  o["temps"] = std::move(temps);
  // Always written, as an empty array when there are no errors, so readers need not test for the
  // key.
  Json errors = Json::array();
  for (const auto& e : s.errors) {
    Json error = Json::object();
    error["code"] = e.code;
    error["severity"] = std::string(json_name(e.severity));
    error["text"] = e.text;
    errors.push_back(std::move(error));
  }
  o["errors"] = std::move(errors);
  // Cast so the JSON always holds a signed 64-bit integer, whatever integer type the snapshot
  // stores.
  o["observed_at"] = static_cast<std::int64_t>(s.observed_at);
  return o;
}

Json to_json(const PrinterStateEvent& event) {
  Json o = Json::object();
  o["id"] = event.id;
  o["state"] = to_json(event.state);
  return o;
}

}  // namespace korvane::hub::bambu

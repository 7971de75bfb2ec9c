#pragma once
// The VPN plugin's error: its kind decides what the commands do next, its text is what the front
// end sees.
#include <string>
#include <utility>
#include <variant>

namespace korvane::plugins::vpn {

struct VpnError {
  enum class Kind { ConnectionFailed, NetworkError, AuthRequired };
  Kind kind = Kind::ConnectionFailed;
  std::string message;  // empty for AuthRequired

  static VpnError connection_failed(std::string message) { return {Kind::ConnectionFailed, std::move(message)}; }
  static VpnError network_error(std::string message) { return {Kind::NetworkError, std::move(message)}; }
  static VpnError auth_required() { return {Kind::AuthRequired, {}}; }

  // "Connection failed: {}", "Network error: {}", "Auth required".
  std::string text() const;
};

template <typename T>
class [[nodiscard]] VpnResult {
 public:
  VpnResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  VpnResult(VpnError error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const VpnError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, VpnError> v_;
};

template <>
class [[nodiscard]] VpnResult<void> {
 public:
  VpnResult() = default;
  VpnResult(VpnError error) : error_(std::move(error)), failed_(true) {}
  bool ok() const { return !failed_; }
  const VpnError& error() const { return error_; }

 private:
  VpnError error_;
  bool failed_ = false;
};

}  // namespace korvane::plugins::vpn

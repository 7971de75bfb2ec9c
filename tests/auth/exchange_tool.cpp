// Signs in the way every sign-in flow ends: the code exchange, with the program's own token
// store and user data protection. The end-to-end test mints a code at the stand-in and runs
// this, then checks the session through the headless runner.
//   korvane-auth-exchange DEPLOYMENT-FILE CODE VERIFIER   prints {"status":…} or {"error":…}
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.h"
#include "context/deployment.h"
#include "lib/paths.h"
#include "plugins/auth/identity.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace korvane;
using plugins::auth::AuthResult;
using plugins::auth::AuthStatus;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: korvane-auth-exchange DEPLOYMENT-FILE CODE VERIFIER\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  auto overrides = base::json::Json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  auto deployment = hub::deployment_with(hub::Deployment{}, overrides);
  if (!deployment.ok()) {
    std::fprintf(stderr, "%s\n", deployment.error().c_str());
    return 2;
  }
  base::Runtime rt(2, 1);
  plugins::auth::IdentitySettings settings;
  settings.origin = deployment->identity_server_origin;
  settings.client_id = deployment->identity_client_id;
  if (!deployment->tls_ca_file.empty()) settings.ca_file = deployment->tls_ca_file;
  auto store = std::make_shared<plugins::auth::TokenStore>(plugins::auth::TokenStore::default_dir(),
                                                            hub::user_data_protection());
  auto engine = net::Client::create(rt.executor());
  if (!engine.ok()) return 1;
  plugins::auth::Identity identity(settings, *engine, store, {}, base::system_clock());
  auto f = boost::asio::co_spawn(rt.executor(), identity.exchange_code(argv[2], argv[3]), boost::asio::use_future);
  AuthResult<AuthStatus> r = f.get();
  base::json::Json out = r.ok() ? plugins::auth::auth_status_json(*r) : base::json::Json{{"error", r.error().display()}};
  std::printf("%s\n", base::json::dump(out).c_str());
  engine->reset();
  rt.shutdown();
  return r.ok() ? 0 : 1;
}

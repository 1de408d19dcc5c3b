#pragma once
// The access guard of the central's web server: it runs around every route
// and the fallback, before any handler, and decides from the peer, the Host
// header and the session cookie whether the request may go on.

#include <memory>

#include "net/router.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

net::Guard access_guard(std::shared_ptr<hub::CentralState> state);

}  // namespace tvm::server

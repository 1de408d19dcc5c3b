#pragma once
// The completion token of the network code: an awaited operation gives its
// error code (and result) as a tuple instead of throwing, so each failure is
// handled where it happens.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tvm::net {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tvm::net

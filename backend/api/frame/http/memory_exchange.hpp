#pragma once
// A connection without a socket: the bytes a client sent, in, and the bytes the server would
// have written back, out. Runs the server's own connection steps over a stream in memory, so that
// tests and the request-path fuzz target reach the whole road of a request in memory.
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "frame/exchange/handler_chain.hpp"

namespace vemra::frame {

// Serves the requests in `bytes` one after another, as one connection whose client sent them all
// and then closed its sending side, and gives every byte written back: interim 100 replies,
// replies, and the fixed refusals (431, 400). Stops where the server would close the connection.
// The input arrives in pieces of at most `piece` bytes, as TCP may cut it. Handlers run on the
// calling thread, their home, until the connection ends.
std::string serve_bytes(const HandlerChain& chain, std::string_view bytes,
                        std::size_t piece = std::numeric_limits<std::size_t>::max());

}  // namespace vemra::frame

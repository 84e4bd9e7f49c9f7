# What a handler sees: the request and its reply, replies, cookies, the route table, path cleaning
# and the cross-origin layer.
add_library(vemra_exchange STATIC
  backend/api/frame/exchange/exchange.cpp
  backend/api/frame/exchange/packed_fields.cpp
  backend/api/frame/exchange/replies.cpp
  backend/api/frame/exchange/cookies.cpp
  backend/api/frame/exchange/clean_path.cpp
  backend/api/frame/exchange/route_table.cpp
  backend/api/frame/exchange/cross_origin.cpp
  backend/api/frame/exchange/handler_chain.cpp
)
target_link_libraries(vemra_exchange PUBLIC vemra_base)

add_library(vemra_accounts STATIC
  backend/api/accounts/user.cpp
  backend/api/accounts/password_hash.cpp
  backend/api/accounts/registration.cpp
  backend/api/accounts/users_listing.cpp
)
target_link_libraries(vemra_accounts PUBLIC vemra_exchange vemra_json vemra_storage vemra_metrics PkgConfig::SODIUM)

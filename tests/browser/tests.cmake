# Browser tests: headless Chromium (Debian's chromium on PATH) driven by playwright-core, pinned in
# tests/browser/package-lock.json and installed there by run.sh on first use. They fail, not skip,
# when node or chromium is missing.
set(vemra_browser_env
  "VEMRA_API_BINARY=$<TARGET_FILE:vemra-api>"
  "VEMRA_PAYMENTS_BINARY=$<TARGET_FILE:vemra-payments>"
  "VEMRA_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/browser-screenshots")

add_test(NAME browser_storefront COMMAND ${CMAKE_SOURCE_DIR}/tests/browser/run.sh storefront.test.mjs)
set_tests_properties(browser_storefront PROPERTIES ENVIRONMENT "${vemra_browser_env}" TIMEOUT 180)

add_test(NAME browser_payment_page COMMAND ${CMAKE_SOURCE_DIR}/tests/browser/run.sh payment_page.test.mjs)
set_tests_properties(browser_payment_page PROPERTIES
  ENVIRONMENT "${vemra_browser_env}" TIMEOUT 180 RESOURCE_LOCK payment_port_5000)

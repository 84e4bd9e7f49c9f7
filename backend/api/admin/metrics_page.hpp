#pragma once
// The counts of frame/metrics as the admin port's GET /metrics gives them: the Prometheus text
// exposition format, summed over every thread's shard at the moment of the scrape.
#include <string>
#include <string_view>

namespace vemra::admin {

// What a Prometheus server expects of the text format, version 0.0.4.
inline constexpr std::string_view metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

// The page, with the build's version for vemra_build_info.
std::string metrics_page(std::string_view version);

}  // namespace vemra::admin

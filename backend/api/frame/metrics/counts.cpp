#include "frame/metrics/counts.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

namespace vemra::metrics {

namespace {

// The shards of every thread that has recorded. A thread's shard outlives the thread: what it
// counted stays counted. The process runs a fixed set of threads, so the list stays short.
struct ShardList {
  std::mutex lock;
  std::vector<std::unique_ptr<Shard>> shards;
};

ShardList& shard_list() {
  static ShardList* list = new ShardList();  // lives as long as the process, past every thread
  return *list;
}

std::vector<std::string>& routes() {
  static std::vector<std::string>* names = new std::vector<std::string>();
  return *names;
}

double started_at = 0;

}  // namespace

Shard& detail::make_shard_for_this_thread() {
  ShardList& list = shard_list();
  std::lock_guard guard(list.lock);
  list.shards.push_back(std::make_unique<Shard>());
  this_thread_shard = list.shards.back().get();
  return *this_thread_shard;
}

void start_counting(std::vector<std::string> route_paths) {
  if (route_paths.size() > max_routes) route_paths.resize(max_routes);
  routes() = std::move(route_paths);
  started_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  detail::counting.store(true);
}

const std::vector<std::string>& route_names() { return routes(); }

double start_time_seconds() { return started_at; }

std::size_t route_slot(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  const auto& names = routes();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == path) return i;
  return max_routes;
}

MethodClass method_class(std::string_view method) {
  if (method == "GET") return MethodClass::get;
  if (method == "POST") return MethodClass::post;
  if (method == "OPTIONS") return MethodClass::options;
  if (method == "HEAD") return MethodClass::head;
  return MethodClass::other;
}

std::size_t status_slot(int status) {
  const auto found = std::find(known_statuses.begin(), known_statuses.end(), status);
  return found == known_statuses.end() ? other_status : static_cast<std::size_t>(found - known_statuses.begin());
}

void for_each_shard(const std::function<void(const Shard&)>& visit) {
  ShardList& list = shard_list();
  std::lock_guard guard(list.lock);
  for (const auto& s : list.shards) visit(*s);
}

}  // namespace vemra::metrics

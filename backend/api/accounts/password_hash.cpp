#include "accounts/password_hash.hpp"

#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "frame/metrics/counts.hpp"

namespace vemra::accounts {

namespace {

// libsodium must be set up once before first use; this runs the first time any hash is needed.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A niceness above that of the I/O threads: hashing takes whole cores for a while, and the requests
// that wait for nothing but the CPU (listings, payments) should not queue behind it.
constexpr int hash_thread_niceness = 10;

// The threads that hash, started at the first hash, and the queue of hashes waiting for one.
class HashThreads {
 public:
  HashThreads() {
    for (std::size_t i = 0; i < hash_slot_count(); ++i) std::thread([this] { work(); }).detach();
  }

  void post(std::function<void()> job) {
    metrics::add(metrics::Count::hashes_queued);
    {
      std::lock_guard guard(lock_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void work() {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), hash_thread_niceness);
    std::unique_lock guard(lock_);
    for (;;) {
      ready_.wait(guard, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      guard.unlock();
      metrics::add(metrics::Count::hashes_begun);
      job();
      metrics::add(metrics::Count::hashes_ended);
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

struct StoredCost {
  std::uint64_t memory_kib = 0;
  std::uint64_t passes = 0;
};

std::optional<std::uint64_t> number_after(std::string_view text, std::string_view label) {
  const std::size_t at = text.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = text.data() + at + label.size();
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
  if (ec != std::errc{} || end == first) return std::nullopt;
  return value;
}

// The "m=<KiB>,t=<passes>" parameters of an Argon2 text that libsodium has already decoded.
std::optional<StoredCost> stored_cost(std::string_view stored) {
  const auto memory = number_after(stored, "$m=");
  const auto passes = number_after(stored, ",t=");
  if (!memory || !passes) return std::nullopt;
  return StoredCost{*memory, *passes};
}

// Whether libsodium can verify `stored` within our bounds. The text must be free of NUL bytes,
// since libsodium reads it as a C string.
bool verifiable(const std::string& stored) {
  if (stored.find('\0') != std::string::npos) return false;
  // needs_rehash decodes the text without hashing: -1 means it is no Argon2 text libsodium reads.
  if (crypto_pwhash_str_needs_rehash(stored.c_str(), hash_passes, hash_memory_bytes) == -1) return false;
  const auto cost = stored_cost(stored);
  return cost && cost->memory_kib <= max_stored_memory_kib && cost->passes <= max_stored_passes;
}

// Clear passwords are compared through fixed-size digests, so the time taken says nothing about
// where the two texts first differ.
bool clear_text_equal(std::string_view stored, std::string_view password) {
  unsigned char a[crypto_generichash_BYTES];
  unsigned char b[crypto_generichash_BYTES];
  crypto_generichash(a, sizeof a, reinterpret_cast<const unsigned char*>(stored.data()), stored.size(), nullptr, 0);
  crypto_generichash(b, sizeof b, reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                     nullptr, 0);
  return sodium_memcmp(a, b, sizeof a) == 0;
}

}  // namespace

// Argon2id over 19 MiB is bound by memory bandwidth, not by cores: on the 15-core machine of the
// benchmarks two hashes at once give as many logins per second as fifteen (95/s against 91/s), and
// fifteen starve every other request of memory (a listing's p99 went from 3 ms to over a second).
// One hash thread per six cores, at least one.
std::size_t hash_slot_count() { return std::max(1u, std::thread::hardware_concurrency() / 6); }

void detail::post_to_hash_threads(std::function<void()> job) {
  // Lives as long as the process: its threads never end.
  static HashThreads* threads = new HashThreads();
  threads->post(std::move(job));
}

bool is_hash_form(std::string_view stored) { return stored.starts_with("$argon2"); }

Result<std::string, HashError> hash_password(std::string_view password) {
  if (!sodium_ready()) return fail(HashError{"libsodium could not be initialised"});
  char out[crypto_pwhash_STRBYTES];
  const int rc = crypto_pwhash_str_alg(out, password.data(), password.size(), hash_passes, hash_memory_bytes,
                                       crypto_pwhash_ALG_ARGON2ID13);
  if (rc != 0) return fail(HashError{"password hashing failed (out of memory)"});
  return std::string(out);
}

bool password_matches(std::string_view stored, std::string_view password) {
  if (!sodium_ready()) return false;
  if (!is_hash_form(stored)) return clear_text_equal(stored, password);
  const std::string text(stored);
  if (!verifiable(text)) return false;
  return crypto_pwhash_str_verify(text.c_str(), password.data(), password.size()) == 0;
}

}  // namespace vemra::accounts

#pragma once
// Stored password values. New passwords are stored as libsodium's self-describing Argon2id text
// ("$argon2id$v=19$m=...,t=...,p=...$salt$hash", a fresh random salt each time); accounts from
// earlier data may still hold a password in clear, and those keep logging in with exactly it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <string>
#include <string_view>

#include "frame/base/result.hpp"
#include "frame/base/task.hpp"

namespace vemra::accounts {

// Cost of every new hash: 2 passes over 19 MiB, the Argon2id setting recommended for interactive
// logins. Argon2 is bound by memory bandwidth, so a larger area buys little strength per second of
// login: 64 MiB (libsodium's own interactive setting) gives a quarter of the logins per second on the
// same machine and three times the peak memory.
inline constexpr std::uint64_t hash_passes = 2;
inline constexpr std::size_t hash_memory_bytes = std::size_t{19} << 20;

// A stored value chooses its own cost, and one written by hand could ask for more memory or time than
// the machine can give a login. Values above these bounds (four times our own cost, room for a later
// raise) are refused without being computed.
inline constexpr std::uint64_t max_stored_passes = 4 * hash_passes;
inline constexpr std::uint64_t max_stored_memory_kib = 4 * hash_memory_bytes / 1024;

struct HashError {
  std::string message;
};

// The stored form of a new password. Fails only when the hash cannot get its memory.
Result<std::string, HashError> hash_password(std::string_view password);

// Whether `password` logs in against a stored value. A value in the hash form is verified by
// Argon2; a value the hash code cannot read (malformed, an unsupported variant, a cost above the
// bounds) logs in with nothing, and is never taken for a clear password. Any other value is a clear
// password and must equal `password` byte for byte.
bool password_matches(std::string_view stored, std::string_view password);

// Every value that starts with libsodium's "$argon2" prefix ("$argon2id$", "$argon2i$") is meant as a
// hash. Such text is never compared in clear: otherwise the hash text itself would be a password.
bool is_hash_form(std::string_view stored);

// Each hash holds its memory while it runs, so at most this many run at once, each on a hash thread
// of its own; the others wait their turn, none is refused.
std::size_t hash_slot_count();

namespace detail {
// Queues `job` for the next free hash thread.
void post_to_hash_threads(std::function<void()> job);
}  // namespace detail

// Runs `work` (a hash, or a password's check) on a hash thread and gives its result. The awaiting
// coroutine holds no thread while `work` waits for its turn, and goes on at home: a hash thread
// runs at a lower priority, and must never hold what an I/O thread waits for.
template <class Work>
Task<std::invoke_result_t<Work&>> on_hash_thread(Work work) {
  using R = std::invoke_result_t<Work&>;
  co_return co_await suspend_until<R>(
      [&work](Completion<R> done) { detail::post_to_hash_threads([&work, done] { done(work()); }); },
      Resume::at_home);
}

}  // namespace vemra::accounts

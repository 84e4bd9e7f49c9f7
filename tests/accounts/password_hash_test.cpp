/*
 * Checks how passwords become stored text and how a stored value is compared with a given
 * password. A stored value is either an Argon2 hash text or, from older data, the password in
 * clear; is_hash_form decides which rule password_matches applies, and a value in the hash form is
 * never compared as plain text. Some tests make hashes with libsodium directly, so that costs
 * other than those of hash_password are covered too. The last two tests cover resources: a hash
 * that cannot get its memory, and the limit on how many jobs run on the hash threads at once.
 */
#include "accounts/password_hash.hpp"

#include <gtest/gtest.h>

#include "frame/base/wait.hpp"
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <string>
#include <thread>
#include <vector>

#include "accounts/address_space_limit.hpp"

namespace vemra::accounts {
namespace {

// Reads the decimal number right behind the first occurrence of the label. In "$m=65536,t=2" the
// label "$m=" gives 65536, as parsing stops at the comma. A missing label or missing digits give
// 0, which fails the lower bounds it is compared with.
std::uint64_t number_after(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return 0;
  std::uint64_t value = 0;
  std::from_chars(text.data() + at + label.size(), text.data() + text.size(), value);
  return value;
}

// A genuine libsodium hash text made with the given cost, as other code or an older setting would make it.
std::string argon2id_text(std::string_view password, std::uint64_t passes, std::size_t memory_bytes) {
  char out[crypto_pwhash_STRBYTES];
  EXPECT_EQ(crypto_pwhash_str_alg(out, password.data(), password.size(), passes, memory_bytes,
                                  crypto_pwhash_ALG_ARGON2ID13),
            0);
  // libsodium ends the text with a NUL inside the buffer, so the returned string stops there and
  // not at the buffer's full size.
  return out;
}

// The costs are checked as lower bounds, so raising them keeps this test passing; lowering memory
// below 19456 KiB or passes below 2 does not.
TEST(PasswordHash, NewHashesUseArgon2idAtInteractiveCostOrAbove) {
  const auto stored = hash_password("correct horse");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->rfind("$argon2id$v=19$", 0), 0u) << *stored;
  EXPECT_GE(number_after(*stored, "$m="), 19u * 1024) << *stored;  // KiB
  EXPECT_GE(number_after(*stored, ",t="), 2u) << *stored;
  EXPECT_TRUE(is_hash_form(*stored));
}

// Both texts must still verify although they differ, which works because the salt is part of the
// stored text.
TEST(PasswordHash, TheSamePasswordGetsADifferentSaltEachTime) {
  const auto a = hash_password("same");
  const auto b = hash_password("same");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(password_matches(*a, "same"));
  EXPECT_TRUE(password_matches(*b, "same"));
}

TEST(PasswordHash, AHashAcceptsOnlyItsOwnPassword) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL. Hashing that stopped at the NUL would treat this
  // password as "pa", the first wrong candidate below.
  const std::string password = "pa\0ss wörd"s;
  const auto stored = hash_password(password);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(password_matches(*stored, password));
  // The last candidate is the hash text itself: knowing the stored value must not be enough to
  // match it.
  for (const std::string& other : {"pa"s, "pa\0ss"s, "Pa\0ss wörd"s, password + " "s, *stored})
    EXPECT_FALSE(password_matches(*stored, other)) << other;
}

// Comparison in clear is by bytes, with no trimming or case folding. "$argon" and "argon2id" come
// close to the hash form but lack the full "$argon2" start, so they still count as clear text.
TEST(PasswordHash, AClearValueMatchesExactlyItself) {
  const struct {
    std::string stored;
    std::string given;
    bool matches;
  } cases[] = {
      {"hunter2", "hunter2", true},    {"hunter2", "Hunter2", false}, {"hunter2", "hunter2 ", false},
      {"hunter2", "hunter", false},    {"hunter2", "", false},        {"пароль", "пароль", true},
      {"пароль", "ПАРОЛЬ", false},     {"$argon", "$argon", true},    {"argon2id", "argon2id", true},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(is_hash_form(c.stored)) << c.stored;
    EXPECT_EQ(password_matches(c.stored, c.given), c.matches) << c.stored << " / " << c.given;
  }
}

// Falling back to plain comparison for a damaged hash would let its own text match, hence each
// value is also tried against itself.
TEST(PasswordHash, AValueInTheHashFormThatCannotBeReadMatchesNothing) {
  using namespace std::string_literals;
  const auto good = hash_password("pw");
  ASSERT_TRUE(good.ok());
  std::string cut = good->substr(0, good->size() - 4);
  // A reader that stops at the NUL would see an intact hash of "pw" here and accept it; the whole
  // value has to be judged.
  std::string with_nul = *good + "\0x"s;
  const std::string values[] = {
      "$argon2",
      "$argon2id$",
      "$argon2id$v=19$m=65536,t=2,p=1$broken",
      "$argon2d$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$c29tZWhhc2g",
      cut,
      with_nul,
  };
  for (const auto& value : values) {
    EXPECT_TRUE(is_hash_form(value)) << value;
    EXPECT_FALSE(password_matches(value, value)) << value;
    EXPECT_FALSE(password_matches(value, "pw")) << value;
  }
}

TEST(PasswordHash, HashesOfOtherCostsAndArgon2iStillVerify) {
  // The costs are read from the stored text, so a hash of one pass over 8 MiB verifies whatever
  // cost new hashes use.
  for (const std::string& other : {argon2id_text("pw", 1, std::size_t{8} << 20),
                                   argon2id_text("pw", crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
                                                 crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE)}) {
    EXPECT_TRUE(password_matches(other, "pw")) << other;
    EXPECT_FALSE(password_matches(other, "wp")) << other;
  }

  char argon2i[crypto_pwhash_argon2i_STRBYTES];
  ASSERT_EQ(crypto_pwhash_argon2i_str(argon2i, "pw", 2, crypto_pwhash_argon2i_OPSLIMIT_INTERACTIVE,
                                      crypto_pwhash_argon2i_MEMLIMIT_INTERACTIVE),
            0);
  EXPECT_EQ(std::string(argon2i).rfind("$argon2i$", 0), 0u);
  EXPECT_TRUE(password_matches(argon2i, "pw"));
}

// Every text here is a genuine hash of "pw", so a refusal can only come from its cost. Each pair
// goes just past one bound, by 1 KiB of memory or by one pass, and keeps the other cost low.
TEST(PasswordHash, StoredCostsAboveTheBoundsAreRefusedUncomputed) {
  const std::size_t memory_bound = max_stored_memory_kib * 1024;
  constexpr std::size_t min_memory = crypto_pwhash_argon2id_MEMLIMIT_MIN;
  EXPECT_TRUE(password_matches(argon2id_text("pw", 1, memory_bound), "pw"));
  EXPECT_FALSE(password_matches(argon2id_text("pw", 1, memory_bound + 1024), "pw"));
  EXPECT_TRUE(password_matches(argon2id_text("pw", max_stored_passes, min_memory), "pw"));
  EXPECT_FALSE(password_matches(argon2id_text("pw", max_stored_passes + 1, min_memory), "pw"));
}

TEST(PasswordHash, AHashThatCannotGetItsMemoryFails) {
  constexpr std::size_t headroom = std::size_t{16} << 20;  // far below the hash's working area
  // The lowered limit holds until the end of the test, so the hash has to fail while it is in
  // force.
  testing::AddressSpaceLimit limit(headroom);
  EXPECT_FALSE(hash_password("pw").ok());
}

TEST(PasswordHash, AtMostOneHashPerHashThreadRunsAndTheRestWait) {
  const std::size_t jobs = 4 * hash_slot_count();
  std::atomic<std::size_t> running{0}, most{0}, done{0};
  {
    // The enclosing block matters: leaving it joins every thread, so the counters are final when
    // they are checked.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < jobs; ++i) {
      threads.emplace_back([&] {
        wait_for(on_hash_thread([&] {
          const std::size_t now = ++running;
          std::size_t seen = most.load();
          // Raises the recorded maximum without a lock. A failed exchange reloads seen, and the
          // loop ends once the maximum is at least this job's count.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Long enough for the others to pile up at the hash threads.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          --running;
          ++done;
          return true;
        }));
      });
    }
  }
  EXPECT_EQ(done, jobs);  // every job ran: waiting, not refusing
  EXPECT_LE(most, hash_slot_count());
  // With two or more slots some jobs must have overlapped, so a pool that ran everything one by
  // one would fail here. With a single slot the expected minimum is 1.
  EXPECT_GE(most, std::min<std::size_t>(2, hash_slot_count()));
}

}  // namespace
}  // namespace vemra::accounts

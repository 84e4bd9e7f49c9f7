/*
 * Runs clean_path over a table of received paths, each row becoming a test of its own that
 * compares the result with the expected clean form.
 */
#include "frame/exchange/clean_path.hpp"

#include <gtest/gtest.h>

namespace vemra::frame {
namespace {

struct PathCase {
  const char* received;
  const char* clean;
};

class CleanPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(CleanPath, BringsThePathIntoCleanForm) { EXPECT_EQ(clean_path(GetParam().received), GetParam().clean); }

// Each ".." removes the segment before it, so "/a/b/../../c/" loses b, then a, and ends as "/c/";
// at the root there is nothing to remove. A final slash is kept, but a final "." leaves none.
// Escaped dots count as ordinary text.
INSTANTIATE_TEST_SUITE_P(Cases, CleanPath,
                         ::testing::Values(PathCase{"", "/"}, PathCase{"/", "/"}, PathCase{"api/users", "/api/users"},
                                           PathCase{"/api//users", "/api/users"}, PathCase{"//nothing", "/nothing"},
                                           PathCase{"/x/../api/users", "/api/users"},
                                           PathCase{"/api/./users", "/api/users"}, PathCase{"/..", "/"},
                                           PathCase{"/../a", "/a"}, PathCase{"/a/b/../../c/", "/c/"},
                                           PathCase{"/api/users/", "/api/users/"}, PathCase{"/a/.", "/a"},
                                           PathCase{"/a/./", "/a/"}, PathCase{"///", "/"},
                                           PathCase{"/a/%2e%2e/b", "/a/%2e%2e/b"}));

}  // namespace
}  // namespace vemra::frame

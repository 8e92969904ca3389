/*
 * Checks that errnoText describes the current errno, or the error number it is given.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "TeskEngineCore/Foundation/ErrnoText.hpp"

namespace tesk {
namespace {

TEST(ErrnoText, DescribesErrno) {
    errno = ENOENT;
    EXPECT_EQ(errnoText(), "No such file or directory");
    EXPECT_EQ(errnoText(EACCES), "Permission denied");
}

}  // namespace
}  // namespace tesk

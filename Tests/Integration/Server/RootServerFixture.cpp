/*
 * Brings up a root server whose runners become a temporary user. The constructor only prepares
 * homes and environment; start() launches the server, then takes its directories into the path
 * fields and imports one image, so those fields stay empty until the launch succeeds.
 */
#include "RootServerFixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "Support/BundleFiles.hpp"

namespace tesk::test {

void AsRootTest::SetUp() {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
}

// Members initialise in declaration order, so dir and user exist before h reads them.
RootServerWithUser::RootServerWithUser(const std::string& dirPrefix, const std::string& userPrefix)
    : dir(dirPrefix),
      user(userPrefix),
      h(dir.path(), {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()},
                     {"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "3"},
                     {"TESK_ENGINE_STOP_TIMEOUT", "1"}}) {
    ::chmod(dir.path().c_str(), 0755);  // the machine user walks into the homes
}

::testing::AssertionResult RootServerWithUser::start() {
    if (!user.ok()) return ::testing::AssertionFailure() << "cannot create the machine user";
    if (!h.start()) return ::testing::AssertionFailure() << h.log();
    images = h.server().imageDir();
    tmp = h.server().tmpDir();
    base = images / "Base_Image";
    importImage(h.server(), writeBundle(dir / "Base_Image", BundleFiles::image()), "Base_Image");
    return ::testing::AssertionSuccess();
}

}  // namespace tesk::test

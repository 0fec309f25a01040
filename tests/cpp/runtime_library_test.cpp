// Opening a runtime's library and binding its functions.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <zlib.h>

#include <string>
#include <variant>

#include "media/effects/runtime_library.hpp"

using namespace vorn::media;

namespace {

// Finds the file the loaded zlib came from through dladdr on zlibVersion, so the test opens a
// library that is surely present and known to export that symbol.
std::string zlib_path() {
  Dl_info info{};
  EXPECT_NE(::dladdr(reinterpret_cast<void*>(&zlibVersion), &info), 0);
  return info.dli_fname;
}

}  // namespace

TEST(RuntimeLibrary, BindsAllOrNothingAndNamesEveryMissingSymbol) {
  auto lib = RuntimeLibrary::open(zlib_path());
  ASSERT_TRUE(lib.ok()) << lib.error().message();

  using VersionFn = const char* (*)();
  using OtherFn = int (*)(int);
  VersionFn version = nullptr;
  OtherFn first = nullptr, second = nullptr;
  // Binds name-reference pairs in one call; zlibVersion exists, while the other two names do not
  // exist in zlib.
  auto missing = lib->bind({{"zlibVersion", version}, {"df_create", first}, {"rnnoise_create", second}});
  ASSERT_FALSE(missing.ok());
  // The error lists every missing name, comma-separated and in request order, after the library
  // path.
  EXPECT_EQ(missing.error().message(), zlib_path() + " lacks df_create, rnnoise_create");
  EXPECT_EQ(version, nullptr) << "a failed bind assigns nothing";

  // A request holding only present names succeeds and assigns the pointer.
  ASSERT_TRUE(lib->bind({{"zlibVersion", version}}).ok());
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version(), zlibVersion());
}

// The loader's own text is kept as the reason, and message() wraps it as "cannot load <path>:
// <reason>".
TEST(RuntimeLibrary, OpenFailureCarriesTheLoadersText) {
  auto lib = RuntimeLibrary::open("/nonexistent/libruntime.so");
  ASSERT_FALSE(lib.ok());
  EXPECT_EQ(lib.error().path, "/nonexistent/libruntime.so");
  const auto* open = std::get_if<RuntimeLibraryError::OpenFailed>(&lib.error().error);
  ASSERT_NE(open, nullptr);
  EXPECT_NE(open->reason.find("No such file"), std::string::npos) << open->reason;
  EXPECT_EQ(lib.error().message(), "cannot load /nonexistent/libruntime.so: " + open->reason);
}

// The installed package: the program, the UI files, and a host program built
// against the installed libraries and headers with find_package.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "process.hpp"

namespace vasmid::cli::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Package, HostProgramBuildsAgainstTheInstalledPackage) {
  std::string tmpl = (fs::temp_directory_path() / "vasmid-package-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  const fs::path prefix = root / "prefix";
  const Env env{{"HOME", root.string()}, {"VASMID_SERVER_HOME", (root / "home").string()}};
  const auto step = [&](std::vector<std::string> args, std::chrono::seconds limit) {
    const Outcome o = run(args, env, "", limit);
    EXPECT_FALSE(o.timed_out) << args[1];
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    return o;
  };

  step({VASMID_CMAKE, "--install", VASMID_BUILD_DIR, "--prefix", prefix.string()}, 120s);
  EXPECT_TRUE(fs::exists(prefix / "share/vasmid-server/static/index.html"));
  EXPECT_TRUE(fs::exists(prefix / "include/vasmid_server/vasmid_server.hpp"));
  // Only the headers that the public one needs: none of the network layer's internals.
  EXPECT_FALSE(fs::exists(prefix / "include/vasmid_server/net/detail"));
  const Outcome help = run({(prefix / "bin/vasmid-server").string()}, env);
  EXPECT_EQ(help.status, 1);
  EXPECT_NE(help.out.find("Server starten"), std::string::npos);

  // The compiler and flags of this build: a sanitizer build's libraries link
  // only into a program built the same way.
  const fs::path build = root / "build";
  step({VASMID_CMAKE, "-S", VASMID_HOST_SOURCE, "-B", build.string(), "-DCMAKE_PREFIX_PATH=" + prefix.string(),
        "-DCMAKE_CXX_COMPILER=" VASMID_CXX, "-DCMAKE_CXX_FLAGS=" VASMID_CXX_FLAGS,
        "-DCMAKE_EXE_LINKER_FLAGS=" VASMID_LINKER_FLAGS, "-DCMAKE_BUILD_TYPE=Debug"},
       120s);
  step({VASMID_CMAKE, "--build", build.string()}, 240s);
  const Outcome host = step({(build / "vasmid-host").string(), (root / "config.json").string()}, 60s);
  EXPECT_EQ(host.out, "0.22.0 served\n");

  std::error_code ec;
  if (!HasFailure()) fs::remove_all(root, ec);
}

}  // namespace
}  // namespace vasmid::cli::test

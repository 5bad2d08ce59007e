// The updater end to end through the real `vornalith`, run as an installed release in a home
// folder of its own, against a release host on loopback HTTPS that it trusts through
// SSL_CERT_FILE: the check for a newer release, bad catalogs and archives, and `install` and
// `verify`. After every refusal the installation is read back: the same entries with the same
// hashes, the command links where they were.
#include <gtest/gtest.h>

#include "client/update/tests/support.hpp"

namespace vornalith::client::update::testing {
namespace {

TEST(UpdateProgram, SaysWhetherANewerReleaseIsOut) {
  ReleaseHost host;
  Home home(host);
  struct Case {
    std::string catalog;
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;  // what standard error starts with
  } cases[] = {
      {R"({"version":"0.4.11","assets":[]})",
       {"update", "--check"},
       0,
       "vornalith 0.4.11 is out; this is 0.4.10. Run `vornalith update`.\n",
       ""},
      {R"({"version":"0.4.11","assets":[]})",
       {"update", "--check", "--json"},
       0,
       "{\"latest\":\"0.4.11\",\"update\":true,\"version\":\"0.4.10\"}\n",
       ""},
      // Not newer: the prepared version is ignored, nothing is locked or installed.
      {R"(["0.4.10-nightly.7",[]])",
       {"update", "--prepared", "0.4.10-nightly.7"},
       0,
       "vornalith 0.4.10 is the newest.\n",
       ""},
      {R"({"version":"latest","assets":[]})",
       {"update"},
       1,
       "",
       "Error: the release catalog names no version: \"latest\"\n"},
      {R"({"version":"0.4.11","assets":[]} x)",
       {"update"},
       1,
       "",
       "Error: read the release catalog\n"},
      {R"({"version":"0.4.11"})", {"update"}, 1, "", "Error: read the release catalog\n"},
      {R"({"version":"0.4.11","assets":[]})" + std::string(2 * 1024 * 1024, ' '),
       {"update"},
       1,
       "",
       "Error: read the release catalog\n"},
      {R"({"version":"0.4.11","assets":[{"name":"vornalith-aarch64-apple-darwin.zip","sha256":"00","url":"x"}]})",
       {"update"},
       1,
       "",
       "Error: the release has no vornalith-x86_64-unknown-linux-gnu.zip\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.catalog.substr(0, 80));
    host.catalog(c.catalog);
    Ran ran = home.vornalith(c.arguments);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_EQ(ran.out, c.out);
    EXPECT_TRUE(ran.err.starts_with(c.err)) << ran.err;
  }
  // The causes say what was wrong with the catalog.
  host.catalog(R"({"version":"0.4.11"})");
  EXPECT_NE(home.vornalith({"update"}).err.find("missing field `assets`"), std::string::npos);
  host.catalog(R"({"version":"0.4.11","assets":[]})" + std::string(2 * 1024 * 1024, ' '));
  EXPECT_NE(home.vornalith({"update"}).err.find("exceeds"), std::string::npos);
}

TEST(UpdateProgram, BadReleasesLeaveTheRunningOneAlone) {
  ReleaseHost host;
  Home home(host);
  Ran installed = home.vornalith({"install"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, (home.running() / "vornalith").string() + "\n");
  const auto before = home.snapshot();
  EXPECT_EQ(before.at("bin/vornalith"), (home.running() / "vornalith").string());
  EXPECT_EQ(before.at("bin/kest"), (home.running() / "kest").string());

  TempDir dir;
  const fs::path archive = dir.path() / "release.zip";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* name;
    std::vector<Entry> entries;  // empty: not a zip at all
    std::string digest;          // empty: the archive's own
    std::string path;            // empty: the whole archive
    std::string err;             // a part of standard error
  };
  auto upper = [](std::string text) {
    for (char& c : text)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  std::vector<Entry> good = release_entries("0.4.11");
  std::vector<Entry> with_dotdot = good;
  with_dotdot.push_back({"../escaped", "x"});
  std::vector<Entry> through_link = good;
  through_link.push_back({"lib", outside.string(), 0777, "link"});
  through_link.push_back({"lib/planted", "x"});
  std::vector<Entry> absolute = good;
  absolute.push_back({"/tmp/planted-by-an-archive", "x"});
  const std::vector<Case> cases = {
      {"not a zip", {}, "", "", "unpack the release"},
      {"a wrong digest", good, std::string(64, '0'), "",
       "vornalith-x86_64-unknown-linux-gnu.zip does not match the catalog's checksum"},
      {"an upper-case digest", good, "upper", "",
       "vornalith-x86_64-unknown-linux-gnu.zip does not match the catalog's checksum"},
      {"a ../ entry", with_dotdot, "", "", "\"../escaped\" leaves the release"},
      {"an absolute entry", absolute, "", "", "leaves the release"},
      {"a link, then a file through it", through_link, "", "", "the archive holds a link, lib"},
      {"a truncated download", good, "", "/short/releases/archive.zip", "download https://"},
      {"a lying --version", release_entries("0.4.12"), "", "",
       "the new version reports vornalith 0.4.12"},
      {"a bridge that cannot run", release_entries("0.4.11", 1), "", "",
       "its bridge cannot run here: no display here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.entries.empty()) {
      write_file(archive, "PK\x03\x04 this is no archive");
    } else {
      make_zip(archive, c.entries);
    }
    std::string digest = c.digest;
    if (digest == "upper") digest = upper(sha256_hex(read_file(archive)));
    host.publish("0.4.11", archive, digest,
                 c.path.empty() ? "/files/releases/archive.zip" : c.path);
    Ran ran = home.vornalith({"update"});
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_TRUE(ran.err.starts_with("Downloading vornalith 0.4.11\u2026\nError: ")) << ran.err;
    EXPECT_NE(ran.err.find(c.err), std::string::npos) << ran.err;
    EXPECT_EQ(home.snapshot(), before);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists("/tmp/planted-by-an-archive"));
  }

  // Two updaters at once: the second does not wait for the first.
  make_zip(archive, good);
  host.publish("0.4.11", archive);
  const fs::path lock = home.versions().parent_path() / "update.lock";
  const int held = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  Ran second = home.vornalith({"update"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Error: another update is running\n");
  Ran installer = home.vornalith({"install"});
  EXPECT_EQ(installer.err, "Error: another update is running\n");
  ::close(held);
  EXPECT_EQ(home.snapshot(), before);
}

TEST(UpdateProgram, InstallAndVerify) {
  ReleaseHost host;
  Home home(host);
  TempDir dir;
  // An archive of this very version installs as the running release, which is already there
  // and is taken as it is.
  const fs::path archive = dir.path() / "release.zip";
  make_zip(archive, release_entries("0.4.10"));
  Ran from_archive = home.vornalith({"install", archive.string()});
  EXPECT_EQ(from_archive.status, 0) << from_archive.err;
  EXPECT_EQ(from_archive.out, (home.running() / "vornalith").string() + "\n");
  EXPECT_EQ(fs::read_symlink(home.bin() / "vornalith"), home.running() / "vornalith");
  EXPECT_EQ(read_file(home.running() / "vornalith"), read_file(VORNALITH_EXE));

  // A program outside the versions folder is no release.
  Ran outside = run_program({VORNALITH_EXE, "--config", home.config().string(), "install"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.err, "Error: " + fs::path(VORNALITH_EXE).parent_path().string() +
                             " is not an installed release\n");

  Ran verified = home.vornalith({"verify", home.running().string()});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, home.running().string() +
                              " holds no links and every file reads; its signatures were not "
                              "checked.\n");
  const fs::path linked = dir.path() / "linked";
  fs::create_directories(linked);
  fs::create_symlink("/etc/passwd", linked / "kest");
  Ran refused = home.vornalith({"verify", linked.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: the release holds a link, " + (linked / "kest").string() + "\n");
}

}  // namespace
}  // namespace vornalith::client::update::testing

#include "bridge/media/openh264_library.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "bridge/media/tests/media_testing.hpp"
#include "peer/tests/signaling_support.hpp"
#include "proto/tests/source_folder.hpp"

namespace vornalith::bridge::openh264 {
namespace {

namespace fs = std::filesystem;
using peer::testing::Child;

constexpr const char* kFile = "libopenh264-test.so";

// The codec host double over TLS, serving a bz2 of Debian's library, and a release that trusts
// its certificate.
class Provisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::temp_dir("codec_host");
    auto cert = peer::testing::loopback_certificate("codec_host_tls");
    ASSERT_FALSE(cert.cert.empty()) << "openssl could not make a certificate";
    ca_ = cert.cert;
    library_ = testing::read_all(testing::kDebianOpenH264);
    {
      std::ofstream out(dir_ / kFile, std::ios::binary);
      out << library_;
    }
    auto zipped = testing::shell("bzip2 -kf " + (dir_ / kFile).string());
    ASSERT_EQ(zipped.status, 0);
    compressed_ = testing::read_all(dir_ / (std::string(kFile) + ".bz2"));
    host_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", (test_files::source_folder(__FILE__) / "codec_host.py").string(),
        dir_.string(), cert.cert, cert.key});
    auto port = host_->line();
    ASSERT_TRUE(port) << "the codec host did not start";
    base_ = "https://127.0.0.1:" + *port;
    cache_ = dir_ / "cache" / "vornalith" / kFile;
    fs::remove_all(dir_ / "cache");
  }

  Release release(const std::string& prefix) const {
    return Release{base_ + prefix, kFile, sha256(compressed_), sha256(library_), ca_};
  }

  int requests(const std::string& path) {
    auto body = fetch(base_ + "/count" + path, ca_);
    return body.ok() ? std::stoi(body.value()) : -1;
  }

  fs::path dir_, cache_;
  std::string ca_, base_, library_, compressed_;
  std::unique_ptr<Child> host_;
};

TEST_F(Provisioning, DownloadsChecksAndInstallsOnce) {
  auto done = install(release("/ok"), cache_);
  ASSERT_TRUE(done.ok()) << done.error().joined();
  EXPECT_TRUE(done.value());
  EXPECT_EQ(testing::read_all(cache_), library_);
  EXPECT_FALSE(fs::exists(fs::path(cache_).replace_extension("partial")));
  // A good cached file is kept without asking the host again.
  auto again = install(release("/ok"), cache_);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value());
  EXPECT_EQ(requests(std::string("/ok/") + kFile + ".bz2"), 1);

  auto lib = load(cache_, sha256(library_));
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->layout(), Layout::kV2_3);
  EXPECT_EQ(lib->version(), "2.3.1");
  EXPECT_TRUE(lib->symbol("WelsCreateSVCEncoder").ok());
  EXPECT_FALSE(lib->symbol("NoSuchFunction").ok());
}

TEST_F(Provisioning, RetriesServerErrorsOnly) {
  struct Case {
    std::string prefix;
    bool ok;
    int attempts;
    std::string error;
  };
  const std::string bz = std::string(kFile) + ".bz2";
  const Case cases[] = {
      {"/flaky/2", true, 3, ""},
      {"/status/404", false, 1, base_ + "/status/404/" + bz + " answered 404"},
      {"/flaky/5", false, 3, base_ + "/flaky/5/" + bz + " answered 503"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "cache");
    auto done = install(release(c.prefix), cache_);
    EXPECT_EQ(done.ok(), c.ok) << c.prefix;
    if (!done.ok()) {
      EXPECT_EQ(done.error().joined(), c.error);
    }
    EXPECT_EQ(requests(c.prefix + "/" + bz), c.attempts) << c.prefix;
    EXPECT_EQ(fs::exists(cache_), c.ok) << c.prefix;
  }
}

TEST_F(Provisioning, RefusesADownloadThatDoesNotMatch) {
  Release forged = release("/ok");
  forged.download_sha256 = sha256("something else");
  auto done = install(forged, cache_);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().joined(),
            base_ + "/ok/" + kFile + ".bz2 does not match its known checksum");
  EXPECT_FALSE(fs::exists(cache_));
  EXPECT_FALSE(fs::exists(fs::path(cache_).replace_extension("partial")));

  Release unknown = release("/ok");
  unknown.library_sha256.clear();
  done = install(unknown, cache_);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().joined(), std::string("this build knows no checksum for ") + kFile);
}

TEST_F(Provisioning, ACorruptCachedFileIsRefusedAndDownloadedAgain) {
  fs::create_directories(cache_.parent_path());
  {
    std::ofstream out(cache_, std::ios::binary);
    out << "not a library";
  }
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(load(cache_, sha256(library_)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "OpenH264 unavailable: " + cache_.string() + " does not match its known checksum\n");

  auto done = install(release("/ok"), cache_);
  ASSERT_TRUE(done.ok()) << done.error().joined();
  EXPECT_TRUE(done.value());
  EXPECT_TRUE(load(cache_, sha256(library_)));
  // A missing file is simply not there: no message.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(load(dir_ / "absent.so", sha256(library_)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(OpenH264Files, CachePathAndDigest) {
  const char* old = std::getenv("XDG_CACHE_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_CACHE_HOME", "/tmp/xdg-cache", 1);
  EXPECT_EQ(path("lib.so"), fs::path("/tmp/xdg-cache/vornalith/lib.so"));
  if (old) {
    setenv("XDG_CACHE_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_CACHE_HOME");
  }
  EXPECT_EQ(sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vornalith::bridge::openh264

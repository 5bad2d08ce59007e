// The desktop's signalling link against the real `vornalith-cloud` program on loopback: presence
// as a controller sees it, signals both ways, the link's state and lines, and a cloud that is
// killed and started again on the same port and store.
#include <mutex>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "client/desktop/link.hpp"
#include "client/desktop/tests/cloud/cloud_program.hpp"
#include "client/detail/base64.hpp"
#include "client/preview/keys.hpp"
#include "client/tests/support.hpp"
#include "rt/select.hpp"
#include "rt/task_set.hpp"

#include <thread>

namespace vornalith::client::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using Bytes = std::vector<std::uint8_t>;
namespace asio = boost::asio;

// A browser's side of the previews: its own P-256 key pair, and the opening of a "preview"
// signal with the desktop's public key from it.
class Browser {
 public:
  Browser() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free) {}

  std::string public_key() const {
    Bytes point(preview::kPointBytes);
    std::size_t size = 0;
    EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                    point.size(), &size);
    point.resize(size);
    return client::detail::base64_encode(point);
  }

  // The image, or none when the signal does not open under this key and its session.
  std::optional<Bytes> open(const signalling::Preview& preview) const {
    Bytes theirs = client::detail::base64_decode(preview.key).value();
    Bytes nonce = client::detail::base64_decode(preview.nonce).value();
    Bytes frame = client::detail::base64_decode(preview.frame).value();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                         const_cast<char*>("prime256v1"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, theirs.data(), theirs.size()),
        OSSL_PARAM_construct_end()};
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> from(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* peer = nullptr;
    if (EVP_PKEY_fromdata_init(from.get()) <= 0 ||
        EVP_PKEY_fromdata(from.get(), &peer, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
      return std::nullopt;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> desktop(peer, EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> derive(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), EVP_PKEY_CTX_free);
    unsigned char secret[32];
    std::size_t secret_size = sizeof secret;
    unsigned char cipher[32];
    unsigned int cipher_size = 0;
    if (EVP_PKEY_derive_init(derive.get()) <= 0 ||
        EVP_PKEY_derive_set_peer(derive.get(), desktop.get()) <= 0 ||
        EVP_PKEY_derive(derive.get(), secret, &secret_size) <= 0 ||
        EVP_Digest(secret, secret_size, cipher, &cipher_size, EVP_sha256(), nullptr) != 1 ||
        frame.size() < preview::kTagBytes) {
      return std::nullopt;
    }
    const std::size_t size = frame.size() - preview::kTagBytes;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> aes(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Bytes plain(size + 1);
    int n = 0;
    int last = 0;
    if (EVP_DecryptInit_ex2(aes.get(), EVP_aes_256_gcm(), cipher, nonce.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(aes.get(), nullptr, &n,
                          reinterpret_cast<const unsigned char*>(preview.session.data()),
                          static_cast<int>(preview.session.size())) != 1 ||
        EVP_DecryptUpdate(aes.get(), plain.data(), &n, frame.data(), static_cast<int>(size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(aes.get(), EVP_CTRL_GCM_SET_TAG, preview::kTagBytes,
                            frame.data() + size) != 1 ||
        EVP_DecryptFinal_ex(aes.get(), plain.data() + n, &last) != 1) {
      return std::nullopt;
    }
    plain.resize(static_cast<std::size_t>(n + last));
    return plain;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// The cloud's port, kept across its restarts, and one where nobody listens.
const std::uint16_t kPort = ::vornalith::testing::free_port();
const std::uint16_t kClosedPort = ::vornalith::testing::free_port();

// Records what the link hands to sessions.
class Recorded final : public Sessions {
 public:
  void offer(signalling::Offer offer, std::vector<IceServer> servers) override {
    std::lock_guard hold(lock_);
    offers_.push_back(std::move(offer));
    servers_.push_back(std::move(servers));
  }
  void forward(Signal signal) override {
    std::lock_guard hold(lock_);
    forwarded_.push_back(std::move(signal));
  }
  std::vector<signalling::Offer> offers() const {
    std::lock_guard hold(lock_);
    return offers_;
  }
  std::vector<std::vector<IceServer>> servers() const {
    std::lock_guard hold(lock_);
    return servers_;
  }
  std::vector<Signal> forwarded() const {
    std::lock_guard hold(lock_);
    return forwarded_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<signalling::Offer> offers_;
  std::vector<std::vector<IceServer>> servers_;
  std::vector<Signal> forwarded_;
};

bridge::State screen(std::uint32_t width, std::uint32_t height) {
  bridge::State state;
  state.screen = bridge::Screen{1, width, height, width * 2, height * 2};
  state.encoders = {Encoder{Codec::kAv1, "svt-av1", false}, Encoder{Codec::kH264, "x264", false},
                    Encoder{Codec::kH264, "vaapi", true}};
  state.missing = {bridge::Permission::accessibility};
  return state;
}

class CloudLink : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = testing::redeem(cloud_->url(), cloud_->admin_code());
    ASSERT_FALSE(admin_.empty());
    config_.cloud = cloud_->url() + "/";
    config_.name = "office-pc";
    config_.video.codec = Codec::kH264;
    config_.token = testing::pair(cloud_->url(), admin_, "desktop", "office-pc");
    ASSERT_FALSE(config_.token.empty());
  }

  // Starts the link with a fresh bridge state watch.
  void start(LinkOptions options = {}) {
    options.say = [this](std::string_view line) {
      std::lock_guard hold(lock_);
      said_.emplace_back(line);
    };
    // A thumbnail that tells the size it was asked for.
    PreviewJob thumbnail = [this](std::uint32_t width,
                                  std::uint32_t height) -> asio::awaitable<Result<Bytes>> {
      std::lock_guard hold(lock_);
      jobs_.push_back({width, height});
      co_return Bytes{0xff,
                      0xd8,
                      static_cast<std::uint8_t>(width >> 8),
                      static_cast<std::uint8_t>(width),
                      static_cast<std::uint8_t>(height >> 8),
                      static_cast<std::uint8_t>(height)};
    };
    LinkParts parts{config_, bridge_.subscribe(), link_, outbound_, sessions_, thumbnail};
    task_.emplace(rt::spawn_task(runtime_.executor(), keep_link(std::move(parts), options)));
  }

  // Aborts the link and waits until it has ended, so that nothing of it runs on.
  void stop() {
    if (!task_) return;
    task_->abort();
    EXPECT_TRUE(eventually([&] { return task_->is_finished(); }));
    task_.reset();
  }

  Link link() const { return link_.borrow(); }
  std::vector<std::string> said() const {
    std::lock_guard hold(lock_);
    return said_;
  }
  bool has_outbound() const { return outbound_.borrow().has_value(); }
  std::vector<preview::Size> jobs() const {
    std::lock_guard hold(lock_);
    return jobs_;
  }

  // A controller's own signalling link.
  peer::Signaling controller(const std::string& token) {
    auto opened = testing::wait_on(runtime_, peer::signal::connect(cloud_->url(), token));
    if (!opened.ok()) throw std::runtime_error(opened.error().joined());
    return std::move(opened).value();
  }
  std::optional<Signal> next(peer::Signaling& link) {
    return runtime_.block_on(rt::with_timeout(link.receiver.recv(), 10s));
  }
  // The next signal that is not a ping or pong.
  std::optional<Signal> next_routed(peer::Signaling& link) {
    for (;;) {
      auto signal = next(link);
      if (!signal || (!std::holds_alternative<signalling::Ping>(*signal) &&
                      !std::holds_alternative<signalling::Pong>(*signal) &&
                      !std::holds_alternative<signalling::IceServers>(*signal))) {
        return signal;
      }
    }
  }
  void send(peer::Signaling& link, Signal signal) {
    ASSERT_TRUE(runtime_.block_on(link.sender.send(std::move(signal))));
  }

  testing::TempDir dir_;
  std::optional<testing::CloudProgram> cloud_{std::in_place, dir_.path() / "cloud", kPort};
  std::string admin_;
  Config config_;
  rt::WatchSender<std::optional<bridge::State>> bridge_ =
      rt::watch(std::optional(screen(1920, 1080))).first;
  rt::WatchSender<Link> link_ = rt::watch(Link{}).first;
  Outbound outbound_ = rt::watch(std::optional<rt::Sender<Signal>>()).first;
  Recorded sessions_;
  mutable std::mutex lock_;
  std::vector<std::string> said_;
  std::vector<preview::Size> jobs_;
  rt::Runtime runtime_{2};
  std::optional<rt::Task<void>> task_;
};

TEST_F(CloudLink, AnnouncesItselfAndCarriesSignals) {
  start();
  ASSERT_TRUE(eventually([&] { return link().connected; }));
  EXPECT_EQ(link().error, std::nullopt);
  EXPECT_TRUE(has_outbound());
  EXPECT_EQ(said(), std::vector<std::string>{"connected to " + config_.cloud + " as office-pc"});

  // The presence as a controller of the account sees it: the configured codec's encoders only.
  std::vector<Desktop> listed;
  ASSERT_TRUE(eventually([&] {
    listed = testing::desktops(cloud_->url(), admin_);
    return listed.size() == 1;
  }));
  Desktop expected = presence(config_, screen(1920, 1080), listed[0].id);
  EXPECT_EQ(listed[0], expected);
  EXPECT_EQ(expected.encoders.size(), 2u);
  EXPECT_EQ(expected.os, "linux");
  EXPECT_EQ(expected.version, "0.4.10");

  // A change of the bridge's state announces the desktop again.
  bridge_.send(screen(1280, 800));
  ASSERT_TRUE(eventually([&] {
    auto now = testing::desktops(cloud_->url(), admin_);
    return now.size() == 1 && now[0].width == 1280 && now[0].pixel_height == 1600;
  }));

  // An offer reaches the sessions with its caller and the ICE servers the cloud named with it;
  // the session's candidate and close follow it; a preview request is refused.
  auto viewer = controller(admin_);
  send(viewer, signalling::Offer{"s-1", listed[0].id, "v=0 offer", std::nullopt});
  ASSERT_TRUE(eventually([&] { return sessions_.offers().size() == 1; }));
  auto offer = sessions_.offers()[0];
  EXPECT_EQ(offer.session, "s-1");
  EXPECT_EQ(offer.sdp, "v=0 offer");
  ASSERT_TRUE(offer.from.has_value());
  EXPECT_EQ(offer.from->name, "admin");
  EXPECT_FALSE(offer.from->token.empty());
  ASSERT_EQ(sessions_.servers().size(), 1u);
  EXPECT_FALSE(sessions_.servers()[0].empty());

  // What a session sends goes out through the watch of the current link.
  auto out = outbound_.borrow();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->try_send(signalling::Answer{"s-1", "v=0 answer"}), rt::SendResult::kSent);
  auto answer = next_routed(viewer);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, Signal(signalling::Answer{"s-1", "v=0 answer"}));

  send(viewer, signalling::Candidate{"s-1", "candidate:1 1 udp 1 127.0.0.1 9 typ host"});
  send(viewer, signalling::Close{"s-1", "bye"});
  ASSERT_TRUE(eventually([&] { return sessions_.forwarded().size() == 2; }));
  EXPECT_EQ(sessions_.forwarded()[1], Signal(signalling::Close{"s-1", "bye"}));

  send(viewer, signalling::PreviewRequest{"p-1", listed[0].id, "key", std::nullopt});
  auto refused = next_routed(viewer);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, Signal(signalling::Close{"p-1", "invalid preview key"}));
}

// The cloud killed and started again on the same port and store: the link goes down with its
// error, sessions' signals are dropped meanwhile, and it comes back by itself.
TEST_F(CloudLink, ComesBackWhenTheCloudReturns) {
  start();
  ASSERT_TRUE(eventually([&] { return link().connected; }));
  std::vector<Desktop> listed;
  ASSERT_TRUE(eventually([&] {
    listed = testing::desktops(cloud_->url(), admin_);
    return listed.size() == 1;
  }));
  const std::string id = listed[0].id;
  auto before = outbound_.borrow();

  cloud_->stop();
  ASSERT_TRUE(eventually([&] { return !link().connected; }));
  EXPECT_EQ(link().error, "disconnected from " + config_.cloud);
  EXPECT_FALSE(has_outbound());
  // The old connection's queue is closed: nothing a session sends now goes anywhere.
  EXPECT_NE(before->try_send(signalling::Close{"s", "x"}), rt::SendResult::kSent);

  cloud_->start();
  ASSERT_TRUE(eventually([&] { return link().connected; }, 20s));
  EXPECT_EQ(link().error, std::nullopt);
  EXPECT_TRUE(has_outbound());
  ASSERT_TRUE(eventually([&] { return testing::desktops(cloud_->url(), admin_).size() == 1; }));

  // Signals reach the same sessions over the new connection.
  auto viewer = controller(admin_);
  send(viewer, signalling::Offer{"s-2", id, "v=0", std::nullopt});
  ASSERT_TRUE(eventually([&] { return sessions_.offers().size() == 1; }));

  auto lines = said();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "disconnected from " + config_.cloud);
  EXPECT_EQ(lines.back(), "connected to " + config_.cloud + " as office-pc");
}

// A browser asks for previews through the cloud: it gets thumbnails of the screen's size that only
// its key opens, every kPreviewInterval while it asks, and none after its "close"; a bridge without
// the screen recording permission makes none.
TEST_F(CloudLink, SendsEncryptedPreviewsToTheBrowsersThatAsk) {
  start();
  std::vector<Desktop> listed;
  ASSERT_TRUE(eventually([&] {
    listed = testing::desktops(cloud_->url(), admin_);
    return listed.size() == 1;
  }));
  const std::string id = listed[0].id;
  auto viewer = controller(admin_);
  Browser browser;
  // The screen is 1920 × 1080: thumbnails of 480 × 270.
  const Bytes expected = {0xff, 0xd8, 480 >> 8, 480 & 0xff, 270 >> 8, 270 & 0xff};

  send(viewer, signalling::PreviewRequest{"p-1", id, browser.public_key(), std::nullopt});
  std::vector<signalling::Preview> got;
  while (got.size() < 2) {
    auto signal = next_routed(viewer);
    ASSERT_TRUE(signal.has_value());
    auto* preview = std::get_if<signalling::Preview>(&*signal);
    ASSERT_NE(preview, nullptr) << json::to_string(*signal);
    got.push_back(*preview);
  }
  EXPECT_EQ(got[0].session, "p-1");
  EXPECT_EQ(got[0].key, got[1].key);
  EXPECT_NE(got[0].nonce, got[1].nonce);
  EXPECT_EQ(browser.open(got[0]), expected);
  EXPECT_EQ(browser.open(got[1]), expected);
  // Another browser's key does not open them.
  EXPECT_EQ(Browser().open(got[0]), std::nullopt);
  EXPECT_EQ(jobs()[0], (preview::Size{480, 270}));

  // After the close, no more jobs: none on the next ticks. A job that started just before the
  // close may still be on its way.
  send(viewer, signalling::Close{"p-1", "done"});
  ASSERT_TRUE(eventually([&] { return sessions_.forwarded().size() == 1; }));
  std::this_thread::sleep_for(kPreviewInterval);
  const std::size_t made = jobs().size();
  std::this_thread::sleep_for(2 * kPreviewInterval + 500ms);
  EXPECT_EQ(jobs().size(), made);

  // Without screen recording the keys are held but no thumbnail is made.
  bridge::State blind = screen(1920, 1080);
  blind.missing = {bridge::Permission::screen_recording};
  bridge_.send(blind);
  send(viewer, signalling::PreviewRequest{"p-2", id, browser.public_key(), std::nullopt});
  std::this_thread::sleep_for(2 * kPreviewInterval + 500ms);
  EXPECT_EQ(jobs().size(), made);
  // Once it is granted, the next tick makes one.
  bridge_.send(screen(1920, 1080));
  ASSERT_TRUE(eventually([&] { return jobs().size() > made; }));
}

// A failure that repeats at every attempt is said once; the link's record keeps its text.
TEST_F(CloudLink, SaysARepeatedFailureOnce) {
  struct Case {
    std::string what;
    std::string cloud;
    std::string token;
    std::string error;  // the start of the link's error
  };
  const std::vector<Case> cases = {
      {"refused token", cloud_->url(), "vlt_unknown",
       "connect to ws://127.0.0.1:" + std::to_string(kPort) + "/signal"},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(kClosedPort), config_.token,
       "connect to ws://127.0.0.1:" + std::to_string(kClosedPort) + "/signal"},
      {"a token that is no header value", cloud_->url(), "vlt_\x01", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard hold(lock_);
      said_.clear();
    }
    link_.send(Link{});
    config_.cloud = c.cloud;
    config_.token = c.token;
    auto watched = link_.subscribe();
    LinkOptions options;
    options.reconnect_delay = 50ms;
    start(options);
    // Three attempts, each publishing the same record.
    int attempts = 0;
    ASSERT_TRUE(eventually([&] {
      if (watched.has_changed()) {
        (void)watched.borrow_and_update();
        ++attempts;
      }
      return attempts >= 3;
    }));
    stop();
    Link now = link();
    EXPECT_FALSE(now.connected);
    ASSERT_TRUE(now.error.has_value());
    EXPECT_TRUE(now.error->starts_with(c.error)) << *now.error;
    EXPECT_EQ(said(), std::vector<std::string>{*now.error});
  }
}

// A cloud that does not begin with its ICE servers ends the connection before anything is
// announced or published.
TEST_F(CloudLink, TheCloudBeginsWithItsIceServers) {
  struct Case {
    std::string scenario;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"echo", "expected ICE servers first"},
      {"hangup", "the cloud closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    testing::SignalServer server(c.scenario);
    config_.cloud = server.url();
    LinkParts parts{config_, bridge_.subscribe(), link_, outbound_, sessions_};
    LinkOptions options;
    options.say = [](std::string_view) {};
    Error ended = runtime_.block_on(serve(parts, options));
    EXPECT_EQ(ended.joined(), c.error);
    EXPECT_FALSE(link().connected);
    EXPECT_FALSE(has_outbound());
  }
}

}  // namespace
}  // namespace vornalith::client::desktop

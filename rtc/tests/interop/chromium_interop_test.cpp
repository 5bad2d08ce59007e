// The engine against headless Chromium, driven by a small page: the browser offers receive-only
// video and audio with a data channel, receives and decodes our H.264 and Opus, and its
// transport-wide feedback drives our bandwidth estimate; data channels of every reliability kind,
// opened from either side, carry messages of 0 bytes to 256 KiB both ways.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rtc/tests/interop/engine_driver.hpp"
#include "rtc/tests/interop/test_data.hpp"

namespace vornalith::rtc::interop::chromium {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Bounds one step of the test; starting the browser takes seconds on a loaded machine.
const Duration kBrowserStepLimit = test_time::limit(30s);
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kNode = "/usr/bin/node";

// The browser gathers candidates on the machine's interfaces but never on loopback while another
// one is up: our socket takes the first IPv4 address the browser will use.
uint32_t browser_reachable_ipv4() {
  uint32_t found = 0x7f000001;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    found = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    break;
  }
  freeifaddrs(list);
  return found;
}

std::string browser_script() {
  return std::string(VORNALITH_INTEROP_DIR) + "/chromium_peer.mjs";
}

bool browser_available() {
  fs::path driver =
      fs::path(VORNALITH_INTEROP_DIR) / "../../../tests/browser/node_modules/playwright-core";
  return access(kChromium, X_OK) == 0 && access(kNode, X_OK) == 0 && fs::exists(driver);
}

struct Kind {
  const char* name;
  const char* browser_options;  // JSON members of the W3C options
  ChannelOptions ours;
  bool reliable;
};

const Kind kKinds[] = {
    {"reliable", "", {}, true},
    {"unordered", ", \"ordered\": false", {false, std::nullopt, std::nullopt}, true},
    {"no-retransmits", ", \"maxRetransmits\": 0", {true, uint16_t{0}, std::nullopt}, false},
    {"lifetime",
     ", \"ordered\": false, \"maxPacketLifeTime\": 1000",
     {false, std::nullopt, std::chrono::milliseconds(1000)},
     false},
};

struct Message {
  bool binary;
  size_t size;
};
const Message kMessages[] = {{true, 0},    {false, 0},    {false, 100},      {true, 1},
                             {true, 1200}, {true, 65536}, {true, 256 * 1024}};

bool is_pattern(const ChannelData& m) {
  return m.bytes == (m.binary ? binary_pattern(m.bytes.size()) : text_pattern(m.bytes.size()));
}

std::string describe(const std::vector<std::string>& lines, size_t limit = 40) {
  std::string all;
  size_t from = lines.size() > limit ? lines.size() - limit : 0;
  for (size_t i = from; i < lines.size(); ++i)
    all += lines[i].substr(0, 300) + "\n";
  return all;
}

TEST(ChromiumInterop, ReceivesOurMediaAndCarriesEveryKindOfChannel) {
  if (!browser_available()) GTEST_SKIP() << "chromium, node and the browser driver are needed";
  Samples samples;
  auto video = samples.h264();
  auto audio = samples.opus();
  if (video.empty() || audio.empty()) GTEST_SKIP() << "ffmpeg with libx264 and libopus needed";

  EngineDriver d(PeerCommand{{kNode, browser_script()}}, browser_reachable_ipv4());
  auto offer = d.peer_line("type", "offer", kBrowserStepLimit);
  ASSERT_TRUE(offer) << "the browser made no offer\n" << describe(d.peer_lines);
  auto answer = d.engine().accept_offer(*json_field(*offer, "sdp"));
  ASSERT_TRUE(std::holds_alternative<std::string>(answer)) << std::get<Error>(answer).message;
  d.peer().send("{\"type\": \"answer\", \"sdp\": " + json_string(std::get<std::string>(answer)) +
                "}");
  d.engine().set_desired_bitrate(5'000'000);

  std::string video_mid, audio_mid;
  std::map<ChannelId, std::string> labels;  // our open channels
  auto connected = [&] {
    for (const Event& e : d.events)
      if (std::holds_alternative<Connected>(e)) return true;
    return false;
  };
  auto estimated = [&] {
    for (const Event& e : d.events)
      if (std::holds_alternative<EgressBitrate>(e)) return true;
    return false;
  };
  auto scan = [&] {
    for (const Event& e : d.events) {
      if (auto* added = std::get_if<MediaAdded>(&e)) {
        EXPECT_EQ(added->direction, Direction::kSendOnly);
        (added->kind == MediaKind::kVideo ? video_mid : audio_mid) = added->mid;
      } else if (auto* open = std::get_if<ChannelOpen>(&e)) {
        labels[open->id] = open->label;
      }
    }
  };
  ASSERT_TRUE(d.pump(
      [&] {
        scan();
        return connected() && !video_mid.empty() && !audio_mid.empty() && labels.size() == 1;
      },
      kBrowserStepLimit))
      << "not connected\n"
      << describe(d.peer_lines) << std::get<std::string>(answer);
  EXPECT_EQ(labels.begin()->second, "control");

  uint8_t h264 = 0, opus = 0;
  for (const PayloadParams& p : d.engine().payload_params(video_mid))
    if (p.codec == Codec::kH264 && h264 == 0) h264 = p.pt;
  for (const PayloadParams& p : d.engine().payload_params(audio_mid))
    if (p.codec == Codec::kOpus) opus = p.pt;
  ASSERT_NE(h264, 0);
  ASSERT_NE(opus, 0);

  // Channels of every kind from both sides.
  for (const Kind& k : kKinds) {
    d.engine().create_channel(std::string("ours-") + k.name, {}, k.ours);
    d.peer().send(std::string("{\"cmd\": \"open\", \"label\": \"theirs-") + k.name + "\"" +
                  k.browser_options + "}");
  }
  auto browser_events = [&](const std::string& event) {
    std::vector<std::string> out;
    for (const std::string& line : d.peer_lines)
      if (json_field(line, "event") == event) out.push_back(line);
    return out;
  };
  ASSERT_TRUE(d.pump(
      [&] {
        scan();
        return labels.size() == 1 + 2 * std::size(kKinds) &&
               browser_events("open").size() == 1 + 2 * std::size(kKinds);
      },
      kBrowserStepLimit))
      << labels.size() << " channels open here\n"
      << describe(d.peer_lines);
  for (const std::string& line : browser_events("open")) {
    // The browser sees the reliability each channel was opened with, whichever side opened it.
    std::string label = json_field(line, "label").value_or("");
    for (const Kind& k : kKinds) {
      if (label.ends_with(std::string("-") + k.name)) {
        SCOPED_TRACE(label);
        EXPECT_EQ(json_field(line, "ordered"), k.ours.ordered ? "true" : "false");
        if (k.ours.max_retransmits) {
          EXPECT_EQ(json_field(line, "maxRetransmits"), "0");
        }
        if (k.ours.max_packet_life_time) {
          EXPECT_EQ(json_field(line, "maxPacketLifeTime"), "1000");
        }
      }
    }
  }

  // Every message from both sides on every channel but "control"; ours are written as the
  // shared send buffer takes them, the browser's sent at once.
  struct Write {
    ChannelId id;
    Message message;
  };
  std::vector<Write> pending;
  for (const auto& [id, label] : labels) {
    if (label == "control") continue;
    for (const Message& m : kMessages) {
      pending.push_back({id, m});
      d.peer().send("{\"cmd\": \"send\", \"label\": \"" + label + "\", \"binary\": " +
                    (m.binary ? "true" : "false") + ", \"size\": " + std::to_string(m.size) + "}");
    }
  }
  auto reliable = [&](const std::string& label) {
    for (const Kind& k : kKinds)
      if (label.ends_with(std::string("-") + k.name)) return k.reliable;
    return true;
  };
  // What arrived here and there, by label: (binary, size) of whole, correct messages.
  auto ours_received = [&] {
    std::map<std::string, std::multiset<std::pair<bool, size_t>>> got;
    for (const Event& e : d.events) {
      if (auto* m = std::get_if<ChannelData>(&e)) {
        EXPECT_TRUE(is_pattern(*m)) << labels[m->id] << " " << m->bytes.size();
        got[labels[m->id]].insert({m->binary, m->bytes.size()});
      }
    }
    return got;
  };
  auto theirs_received = [&] {
    std::map<std::string, std::multiset<std::pair<bool, size_t>>> got;
    for (const std::string& line : browser_events("message")) {
      std::string label = json_field(line, "label").value_or("");
      EXPECT_EQ(json_field(line, "ok"), "true") << line;
      got[label].insert(
          {json_field(line, "binary") == "true",
           std::strtoul(json_field(line, "size").value_or("0").c_str(), nullptr, 10)});
    }
    return got;
  };
  auto all_reliable_arrived = [&](const auto& got) {
    for (const auto& [id, label] : labels) {
      if (label == "control" || !reliable(label)) continue;
      auto it = got.find(label);
      if (it == got.end() || it->second.size() != std::size(kMessages)) return false;
    }
    return true;
  };

  // Media in real time meanwhile: a video frame every 33 ms (the sample looped), audio every
  // 20 ms; the browser's statistics asked for every second.
  Instant start = real_now();
  size_t next_video = 0, next_audio = 0, stats_asked = 0;
  auto stats = [&](const std::string& kind) {
    std::optional<std::string> last;
    for (const std::string& line : browser_events("stats"))
      if (json_field(line, "kind") == kind) last = line;
    return last;
  };
  auto number = [](const std::optional<std::string>& line, const char* key) -> long long {
    if (!line) return 0;
    return std::strtoll(json_field(*line, key).value_or("0").c_str(), nullptr, 10);
  };
  bool done = d.pump(
      [&] {
        Duration elapsed = real_now() - start;
        while (elapsed >= next_video * 33ms) {
          auto r = d.engine().writer(video_mid)->write(h264, real_now(), next_video * 3000,
                                                       video[next_video % video.size()]);
          EXPECT_EQ(r.status, WriteStatus::kWritten) << r.error;
          ++next_video;
        }
        while (elapsed >= next_audio * 20ms) {
          auto r = d.engine().writer(audio_mid)->write(opus, real_now(), next_audio * 960,
                                                       audio[next_audio % audio.size()]);
          EXPECT_EQ(r.status, WriteStatus::kWritten) << r.error;
          ++next_audio;
        }
        while (!pending.empty()) {
          auto ch = d.engine().channel(pending.front().id);
          if (!ch) break;
          const Message& m = pending.front().message;
          auto r = ch->write(m.binary ? binary_pattern(m.size) : text_pattern(m.size), m.binary);
          if (r.status == WriteStatus::kNotWritten) break;
          EXPECT_EQ(r.status, WriteStatus::kWritten) << r.error;
          pending.erase(pending.begin());
        }
        if (elapsed >= stats_asked * 1s) {
          d.peer().send("{\"cmd\": \"stats\"}");
          ++stats_asked;
        }
        return pending.empty() && all_reliable_arrived(ours_received()) &&
               all_reliable_arrived(theirs_received()) && estimated() &&
               number(stats("video"), "framesDecoded") >= 90 &&
               number(stats("audio"), "totalSamplesReceived") >= 48000;
      },
      kBrowserStepLimit);
  EXPECT_TRUE(done) << "video: " << stats("video").value_or("none")
                    << "\naudio: " << stats("audio").value_or("none")
                    << "\nestimate reported: " << estimated() << "\n"
                    << describe(d.peer_lines);

  auto v = stats("video");
  ASSERT_TRUE(v);
  EXPECT_EQ(json_field(*v, "codec"), "video/H264");
  EXPECT_GE(number(v, "keyFramesDecoded"), 1);
  EXPECT_EQ(number(v, "frameWidth"), 320);
  // A frame the decoder fails on makes the browser ask for a key frame. (Frames it drops for
  // being late on a loaded machine are no fault of ours and are not counted.)
  EXPECT_EQ(number(v, "pliCount"), 0);
  EXPECT_EQ(number(v, "firCount"), 0);
  auto a = stats("audio");
  ASSERT_TRUE(a);
  EXPECT_EQ(json_field(*a, "codec"), "audio/opus");
  EXPECT_EQ(number(a, "packetsLost"), 0);

  // Each message arrived once at most: partially reliable ones may be given up, but only whole.
  for (const auto& got : {ours_received(), theirs_received()}) {
    for (const auto& [label, messages] : got) {
      SCOPED_TRACE(label);
      for (const Message& m : kMessages)
        EXPECT_LE(messages.count({m.binary, m.size}), 1u);
    }
  }
  EXPECT_TRUE(d.errors.empty()) << d.errors.front();
  EXPECT_TRUE(browser_events("error").empty()) << browser_events("error").front();
  d.peer().send("{\"cmd\": \"quit\"}");
}

}  // namespace
}  // namespace vornalith::rtc::interop::chromium

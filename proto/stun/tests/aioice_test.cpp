// Cross-parsing with aioice (Debian's python3-aioice), an independent STUN implementation: both
// sides build the same messages, which must come out byte for byte the same, and each side parses
// the other's with MESSAGE-INTEGRITY and FINGERPRINT checked.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "proto/stun/message.hpp"
#include "proto/tests/source_folder.hpp"

namespace vornalith::stun {
namespace {

const std::string kPython = "/usr/bin/python3";

std::string script_path() {
  return (test_files::source_folder(__FILE__) / "aioice_peer.py").string();
}

struct Case {
  Message message;
  Bytes key;
};

TransactionId id(std::uint8_t first) {
  TransactionId t;
  for (std::size_t i = 0; i < t.size(); ++i)
    t[i] = static_cast<std::uint8_t>(first + i);
  return t;
}

Message with_id(std::uint16_t method, std::uint16_t cls, std::uint8_t first) {
  Message m;
  m.method = method;
  m.message_class = cls;
  m.transaction = id(first);
  return m;
}

SocketAddress address(const char* ip, std::uint16_t port) {
  return *SocketAddress::parse(ip, port);
}

// The same cases as aioice_peer.py.
std::map<std::string, Case> cases() {
  Bytes ice(key_of("VOkJxbRl1RmTxUk/WvJxBt").begin(), key_of("VOkJxbRl1RmTxUk/WvJxBt").end());
  auto long_term = long_term_key("alice", "example.org", "s3cret");
  Bytes turn(long_term.begin(), long_term.end());
  std::map<std::string, Case> out;
  out["binding_request"] = {with_id(kBinding, kRequest, 1)
                                .with(kUsername, "evtj:h6vY")
                                .with_u32(kPriority, 0x6E0001FF)
                                .with_u64(kIceControlling, 0x932FF9B151263B36)
                                .with(kUseCandidate, Bytes{}),
                            ice};
  out["binding_success_v4"] = {
      with_id(kBinding, kSuccess, 2).with_address(kXorMappedAddress, address("192.0.2.1", 32853)),
      ice};
  out["binding_success_v6"] = {
      with_id(kBinding, kSuccess, 3)
          .with_address(kXorMappedAddress, address("2001:db8:1234:5678:11:2233:4455:6677", 32853)),
      ice};
  out["binding_error"] = {with_id(kBinding, kError, 4)
                              .with_error_code(487, "Role Conflict")
                              .with_u64(kIceControlled, 7),
                          ice};
  out["allocate_success"] = {with_id(kAllocate, kSuccess, 5)
                                 .with_address(kXorRelayedAddress, address("203.0.113.5", 49152))
                                 .with_address(kXorMappedAddress, address("198.51.100.7", 40000))
                                 .with_u32(kLifetime, 600),
                             turn};
  out["create_permission"] = {with_id(kCreatePermission, kRequest, 6)
                                  .with_address(kXorPeerAddress, address("192.0.2.99", 0))
                                  .with(kUsername, "alice")
                                  .with(kRealm, "example.org")
                                  .with(kNonce, "abcdefgh"),
                              turn};
  return out;
}

std::string to_hex(const Bytes& b) {
  std::string s;
  char buf[3];
  for (auto c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

Bytes from_hex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Runs the script with `input` on its standard input; gives its standard output.
std::string run(const std::string& mode, const std::string& input) {
  auto in = std::filesystem::temp_directory_path() /
            ("stun-aioice-" + std::to_string(::getpid()) + ".txt");
  {
    std::FILE* f = std::fopen(in.c_str(), "w");
    std::fputs(input.c_str(), f);
    std::fclose(f);
  }
  std::string command = kPython + " " + script_path() + " " + mode + " < " + in.string();
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
    out.append(buf, n);
  int status = ::pclose(pipe);
  std::filesystem::remove(in);
  EXPECT_EQ(status, 0) << command;
  return out;
}

TEST(Aioice, BuildsTheSameBytesAndWeVerifyThem) {
  auto ours = cases();
  std::istringstream lines(run("make", ""));
  std::string name, hex;
  std::size_t seen = 0;
  while (lines >> name >> hex) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(ours.count(name));
    const Case& c = ours[name];
    Bytes theirs = from_hex(hex);
    EXPECT_EQ(to_hex(c.message.encode(c.key)), hex);
    auto decoded = Message::decode(theirs);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(verify_integrity(theirs, c.key));
    EXPECT_TRUE(verify_fingerprint(theirs));
    decoded->attributes.resize(decoded->attributes.size() - 2);  // MESSAGE-INTEGRITY, FINGERPRINT
    EXPECT_EQ(*decoded, c.message);
    ++seen;
  }
  EXPECT_EQ(seen, ours.size());
}

TEST(Aioice, ParsesOursWithIntegrityChecked) {
  std::string input, expected;
  for (const auto& [name, c] : cases()) {
    input += name + " " + to_hex(c.message.encode(c.key)) + "\n";
    expected += name + " ok\n";
  }
  EXPECT_EQ(run("check", input), expected);
}

}  // namespace
}  // namespace vornalith::stun

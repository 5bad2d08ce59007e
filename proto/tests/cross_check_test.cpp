// Reads every golden message with Python's own json module (cross_check.py) and checks that the
// keys it sees are the keys that the message's declaration says the writer emits, and that an
// independent writer gives the same bytes back.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "proto/control.hpp"
#include "proto/doctor.hpp"
#include "proto/signal.hpp"
#include "proto/tests/wire_testing.hpp"
#include "proto/tests/source_folder.hpp"

namespace vornalith::testing {

// The golden tables of the other test files.
const std::vector<Golden<Signal>>& signal_goldens();
const std::vector<Golden<Control>>& control_goldens();
const std::vector<Golden<Doctor>>& doctor_goldens();

namespace {

namespace fs = std::filesystem;

// The keys of a declared record that the writer emits for `v`, in declaration order.
template <class R>
void add_record_keys(std::vector<std::string>& keys, const R& v) {
  for (const json::Field& f : json::Codec<R>::kFields) {
    const bool omissible = (f.flags & (json::kOmitWhenAbsent | json::kOmitWhenEmpty)) != 0;
    if (omissible && f.absent(&v)) continue;
    keys.emplace_back(f.key);
  }
}

template <class V>
void add_union_keys(std::vector<std::string>& keys, const V& v);

// The object's keys for one alternative of a merged or tagged form.
template <class A>
void add_alternative_keys(std::vector<std::string>& keys, const A& alt) {
  if constexpr (std::is_same_v<A, action::Input>) {
    keys.emplace_back("events");
    if (alt.screen) keys.emplace_back("screen");
    if (alt.agent) keys.emplace_back("agent");  // written only when true
  } else if constexpr (std::is_same_v<A, control::Request>) {
    keys.emplace_back("id");
    add_union_keys(keys, alt.action);
  } else if constexpr (std::is_same_v<A, Clipboard>) {
    keys.emplace_back(json::Codec<Clipboard>::kNames[alt.index()]);
  } else if constexpr (!std::is_empty_v<A>) {
    add_record_keys(keys, alt);
  }
}

template <class V>
void add_union_keys(std::vector<std::string>& keys, const V& v) {
  keys.emplace_back(json::Codec<V>::kTag);
  std::visit([&keys](const auto& alt) { add_alternative_keys(keys, alt); }, v);
}

template <class T>
std::vector<std::string> declared_keys(const T& v) {
  std::vector<std::string> keys;
  if constexpr (requires { json::Codec<T>::kTag; }) {
    add_union_keys(keys, v);
  } else {
    add_record_keys(keys, v);
  }
  return keys;
}

// One message for the independent reader: its name, its declared keys and its bytes.
struct CrossCase {
  std::string name;
  std::vector<std::string> keys;
  std::string text;
};

template <class T>
void add_cross_cases(std::vector<CrossCase>& out, const std::vector<Golden<T>>& goldens) {
  for (const Golden<T>& g : goldens)
    out.push_back(CrossCase{std::string(g.name), declared_keys(g.value), json::to_string(g.value)});
}

fs::path script() {
  return test_files::source_folder(__FILE__) / "cross_check.py";
}

TEST(CrossCheck, PythonReadsEveryGoldenMessageAsDeclared) {
  if (std::system("python3 -c '' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  std::vector<CrossCase> cases;
  add_cross_cases(cases, signal_goldens());
  add_cross_cases(cases, control_goldens());
  add_cross_cases(cases, doctor_goldens());

  const fs::path input =
      fs::temp_directory_path() / ("wire-cross-check-" + std::to_string(getpid()) + ".txt");
  {
    std::ofstream out(input, std::ios::binary);
    for (const CrossCase& c : cases) {
      out << c.name << '\t';
      for (std::size_t i = 0; i < c.keys.size(); ++i)
        out << (i ? "," : "") << c.keys[i];
      out << '\t' << c.text << '\n';
    }
  }
  const std::string command = "python3 '" + script().string() + "' '" + input.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
    output.append(chunk, n);
  const int status = pclose(pipe);
  fs::remove(input);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "checked " + std::to_string(cases.size()) + ", failed 0\n");
}

}  // namespace
}  // namespace vornalith::testing

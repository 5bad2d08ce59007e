// Running the real `kest` program in a scratch folder of its own, with its own configuration
// folder, standard input from a text and its output, error and status kept.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vornalith::kest::testing {

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string shell_quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/kest-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(dir_ / "config" / "vornalith");
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path config_folder() const { return dir_ / "config" / "vornalith"; }

  // Runs kest with `words` in the scratch folder, `input` on its standard input, for at most
  // `seconds`. `environment` holds extra NAME=value words.
  Ran kest(const std::vector<std::string>& words, const std::string& input = {},
           const std::vector<std::string>& environment = {}, int seconds = 60) const {
    {
      std::ofstream(dir_ / "stdin", std::ios::binary) << input;
    }
    std::string line = "cd " + shell_quote(dir_.string()) + " && env -u VORNALITH_TOKEN " +
                       "-u VORNALITH_CLOUD XDG_CONFIG_HOME=" +
                       shell_quote((dir_ / "config").string()) +
                       " XDG_STATE_HOME=" + shell_quote((dir_ / "state").string());
    for (const auto& e : environment)
      line += " " + shell_quote(e);
    line += " timeout " + std::to_string(seconds) + " " + shell_quote(KEST_EXE);
    for (const auto& w : words)
      line += " " + shell_quote(w);
    line += " <stdin >stdout 2>stderr";
    int status = std::system(line.c_str());
    Ran ran;
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = slurp(dir_ / "stdout");
    ran.err = slurp(dir_ / "stderr");
    return ran;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace vornalith::kest::testing

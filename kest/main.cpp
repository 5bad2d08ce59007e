// kest: the agent's command line.
#include <string>
#include <vector>

#include "kest/dispatch.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return vornalith::kest::main_with(arguments);
}

// vornalith: the desktop service and its command line.
#include <string>
#include <vector>

#include "client/entry.hpp"
#include "client/parts.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  vornalith::client::Parts parts;
  return vornalith::client::main_with(arguments, parts);
}

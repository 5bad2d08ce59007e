// `kest`'s dispatcher and entry: each command turned into calls of the pieces that do the work,
// and the line mode by which scripts and agents drive one desktop.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "kest/cli.hpp"
#include "proto/json/value.hpp"
#include "proto/records.hpp"

namespace vornalith::kest {

// Where the dispatcher reads lines and writes results; the process's own streams by default.
struct Streams {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// One command. The single-command line mode ends with the status its result gives: it is the
// value returned (0 or 1); every other command returns 0 on success.
boost::asio::awaitable<Result<int>> run(Args args, Streams streams = {});

// The compact JSON line of a desktop, members in record order.
std::string desktop_line(const Desktop& desktop);
// The compact JSON line of a line command's result, members sorted.
std::string result_line(const json::Value& result);

// Parses `arguments` (without the program name), starts diagnostics, runs the command on a fresh
// runtime and returns the process's exit status.
int main_with(const std::vector<std::string>& arguments);

}  // namespace vornalith::kest

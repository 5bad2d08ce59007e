#include "base/thread.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

namespace vornalith::base {
namespace {

constexpr std::size_t kKernelNameBytes = 16;  // including the terminating zero

thread_local std::string given_name;

std::string process_name() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

void set_thread_name(const std::string& name) {
  given_name = name;
  pthread_setname_np(pthread_self(), name.substr(0, kKernelNameBytes - 1).c_str());
}

std::string thread_name() {
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
  if (!given_name.empty()) return given_name;
  char name[kKernelNameBytes] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  // A thread nobody named carries the process's name, inherited when it was created.
  if (name == process_name()) return {};
  return name;
}

Result<std::thread> spawn_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread([name, body = std::move(body)]() mutable {
      set_thread_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    return os_error(e.code()).context("start thread " + name);
  }
}

Result<void> spawn_detached(std::string name, std::function<void()> body) {
  auto thread = spawn_thread(std::move(name), std::move(body));
  if (!thread.ok()) return thread.error();
  thread.value().detach();
  return {};
}

}  // namespace vornalith::base

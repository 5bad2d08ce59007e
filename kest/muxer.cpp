#include "kest/muxer.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <system_error>

namespace vornalith::kest {

namespace {

Result<const MuxerLibrary*> open_library() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return Error("find the recorder library " + std::string(kMuxerLibraryName), {ec.message()});
  }
  std::string path = (exe.parent_path() / kMuxerLibraryName).string();
  std::string what = "load the recorder library " + path;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Error(what, {why != nullptr ? why : "unknown error"});
  }
  using Entry = const MuxerLibrary* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kKestMuxerEntry));
  const MuxerLibrary* library = entry != nullptr ? entry() : nullptr;
  if (library == nullptr || library->abi != kMuxerAbi || library->open == nullptr) {
    ::dlclose(handle);
    return Error(what, {"it is not the library of this kest"});
  }
  return library;
}

}  // namespace

Result<const MuxerLibrary*> load_muxer_library() {
  static std::mutex mutex;
  static const MuxerLibrary* loaded = nullptr;
  std::lock_guard lock(mutex);
  if (loaded != nullptr) return loaded;
  auto opened = open_library();
  if (opened.ok()) loaded = opened.value();
  return opened;
}

}  // namespace vornalith::kest

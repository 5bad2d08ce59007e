// libarchive opened the first time kest writes a zip file (`kest logs`), not at every start: with
// the compression and XML libraries it needs, and ICU behind those, it is ten shared objects.
//
// Like lazy_curl.cpp, a part of the kest program only: it defines the libarchive functions the
// program calls, the program is linked with --as-needed, and the first call opens libarchive and
// forwards to it. Without libarchive, archive_write_new gives no writer, as on a failed
// allocation, and the export says it could not create one.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include <mutex>

namespace {

constexpr char kArchiveLibrary[] = "libarchive.so.13";

void* library() {
  static std::once_flag once;
  static void* handle = nullptr;
  std::call_once(once, [] { handle = ::dlopen(kArchiveLibrary, RTLD_NOW | RTLD_LOCAL); });
  return handle;
}

// The library's own function `name`, of the type of `ours`; null when the library is missing.
template <class F>
F real(F, const char* name) {
  void* handle = library();
  return handle != nullptr ? reinterpret_cast<F>(::dlsym(handle, name)) : nullptr;
}

}  // namespace

// A function of a handle, which only archive_write_new or archive_entry_new made: the library is
// open.
#define VORNALITH_FORWARD(result, name, parameters, arguments) \
  result name parameters {                                     \
    static const auto function = real(&name, #name);           \
    return function arguments;                                 \
  }

extern "C" {

archive* archive_write_new() {
  static const auto function = real(&archive_write_new, "archive_write_new");
  return function != nullptr ? function() : nullptr;
}

archive_entry* archive_entry_new() {
  static const auto function = real(&archive_entry_new, "archive_entry_new");
  return function != nullptr ? function() : nullptr;
}

VORNALITH_FORWARD(void, archive_entry_free, (archive_entry * e), (e))
VORNALITH_FORWARD(void, archive_entry_set_filetype, (archive_entry * e, unsigned int t), (e, t))
VORNALITH_FORWARD(void, archive_entry_set_mtime, (archive_entry * e, time_t t, long n), (e, t, n))
VORNALITH_FORWARD(void, archive_entry_set_pathname, (archive_entry * e, const char* p), (e, p))
VORNALITH_FORWARD(void, archive_entry_set_perm, (archive_entry * e, mode_t m), (e, m))
VORNALITH_FORWARD(void, archive_entry_set_size, (archive_entry * e, la_int64_t s), (e, s))
VORNALITH_FORWARD(const char*, archive_error_string, (archive * a), (a))
VORNALITH_FORWARD(int, archive_write_close, (archive * a), (a))
VORNALITH_FORWARD(la_ssize_t, archive_write_data, (archive * a, const void* d, size_t n), (a, d, n))
VORNALITH_FORWARD(int, archive_write_free, (archive * a), (a))
VORNALITH_FORWARD(int, archive_write_header, (archive * a, archive_entry* e), (a, e))
VORNALITH_FORWARD(int, archive_write_open_fd, (archive * a, int fd), (a, fd))
VORNALITH_FORWARD(int, archive_write_set_format_zip, (archive * a), (a))
VORNALITH_FORWARD(int, archive_write_set_options, (archive * a, const char* o), (a, o))

}  // extern "C"

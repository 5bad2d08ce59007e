// libssh opened the first time kest makes an SSH session (`exec`, `kest ssh`), not at every start:
// with the Kerberos libraries it needs it is eight shared objects that no other command uses.
//
// Like lazy_curl.cpp, a part of the kest program only: it defines the libssh functions the program
// calls, the program is linked with --as-needed, and the first call opens libssh and forwards to
// it. Without libssh, ssh_new gives no session, as on a failed allocation, and the command says
// it could not make one.
#include <dlfcn.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <mutex>

namespace {

constexpr char kSshLibrary[] = "libssh.so.4";

void* ssh_library() {
  static std::once_flag once;
  static void* handle = nullptr;
  std::call_once(once, [] { handle = ::dlopen(kSshLibrary, RTLD_NOW | RTLD_LOCAL); });
  return handle;
}

// The library's own function `name`, of the type of `ours`; null when the library is missing.
template <class F>
F real_ssh(F, const char* name) {
  void* handle = ssh_library();
  return handle != nullptr ? reinterpret_cast<F>(::dlsym(handle, name)) : nullptr;
}

}  // namespace

// A function of a session or of what a session made, which only ssh_new could start: the library
// is open.
#define VORNALITH_FORWARD_SSH(result, name, parameters, arguments) \
  result name parameters {                                         \
    static const auto function = real_ssh(&name, #name);           \
    return function arguments;                                     \
  }

extern "C" {

ssh_session ssh_new() {
  static const auto function = real_ssh(&ssh_new, "ssh_new");
  return function != nullptr ? function() : nullptr;
}

VORNALITH_FORWARD_SSH(void, ssh_free, (ssh_session s), (s))
VORNALITH_FORWARD_SSH(int, ssh_options_set, (ssh_session s, enum ssh_options_e t, const void* v),
                      (s, t, v))
VORNALITH_FORWARD_SSH(int, ssh_connect, (ssh_session s), (s))
VORNALITH_FORWARD_SSH(void, ssh_disconnect, (ssh_session s), (s))
VORNALITH_FORWARD_SSH(const char*, ssh_get_error, (void* e), (e))
VORNALITH_FORWARD_SSH(socket_t, ssh_get_fd, (ssh_session s), (s))
VORNALITH_FORWARD_SSH(int, ssh_get_poll_flags, (ssh_session s), (s))
VORNALITH_FORWARD_SSH(int, ssh_is_connected, (ssh_session s), (s))
VORNALITH_FORWARD_SSH(void, ssh_set_blocking, (ssh_session s, int b), (s, b))
VORNALITH_FORWARD_SSH(int, ssh_userauth_none, (ssh_session s, const char* u), (s, u))
VORNALITH_FORWARD_SSH(int, ssh_get_server_publickey, (ssh_session s, ssh_key* k), (s, k))
VORNALITH_FORWARD_SSH(void, ssh_key_free, (ssh_key k), (k))
VORNALITH_FORWARD_SSH(enum ssh_keytypes_e, ssh_key_type, (const ssh_key k), (k))
VORNALITH_FORWARD_SSH(const char*, ssh_key_type_to_char, (enum ssh_keytypes_e t), (t))
VORNALITH_FORWARD_SSH(int, ssh_pki_export_pubkey_base64, (const ssh_key k, char** b), (k, b))
VORNALITH_FORWARD_SSH(void, ssh_string_free_char, (char* s), (s))
VORNALITH_FORWARD_SSH(ssh_event, ssh_event_new, (), ())
VORNALITH_FORWARD_SSH(void, ssh_event_free, (ssh_event e), (e))
VORNALITH_FORWARD_SSH(int, ssh_event_add_session, (ssh_event e, ssh_session s), (e, s))
VORNALITH_FORWARD_SSH(int, ssh_event_remove_session, (ssh_event e, ssh_session s), (e, s))
VORNALITH_FORWARD_SSH(int, ssh_event_dopoll, (ssh_event e, int t), (e, t))
VORNALITH_FORWARD_SSH(ssh_channel, ssh_channel_new, (ssh_session s), (s))
VORNALITH_FORWARD_SSH(void, ssh_channel_free, (ssh_channel c), (c))
VORNALITH_FORWARD_SSH(int, ssh_channel_open_session, (ssh_channel c), (c))
VORNALITH_FORWARD_SSH(int, ssh_set_channel_callbacks, (ssh_channel c, ssh_channel_callbacks b),
                      (c, b))
VORNALITH_FORWARD_SSH(int, ssh_channel_request_exec, (ssh_channel c, const char* m), (c, m))
VORNALITH_FORWARD_SSH(int, ssh_channel_request_shell, (ssh_channel c), (c))
VORNALITH_FORWARD_SSH(int, ssh_channel_request_pty_size,
                      (ssh_channel c, const char* t, int w, int h), (c, t, w, h))
VORNALITH_FORWARD_SSH(int, ssh_channel_change_pty_size, (ssh_channel c, int w, int h), (c, w, h))
VORNALITH_FORWARD_SSH(uint32_t, ssh_channel_window_size, (ssh_channel c), (c))
VORNALITH_FORWARD_SSH(int, ssh_channel_write, (ssh_channel c, const void* d, uint32_t n), (c, d, n))
VORNALITH_FORWARD_SSH(int, ssh_channel_send_eof, (ssh_channel c), (c))

}  // extern "C"

#undef VORNALITH_FORWARD_SSH

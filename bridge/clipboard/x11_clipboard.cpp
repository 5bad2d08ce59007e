#include "bridge/clipboard/x11_clipboard.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <poll.h>
#include <xcb/xcb.h>

#include "bridge/capture/linux/x11.hpp"
#include "bridge/server/workers.hpp"

namespace vornalith::bridge::clipboard {
namespace {

// Content above this size goes out in INCR chunks of this size (ICCCM 2.7.2), well below any
// server's request limit.
constexpr std::size_t kIncrChunk = 64 * 1024;

using Clock = std::chrono::steady_clock;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// One connection and an unmapped window of its own, with the atoms the clipboard needs.
class Link {
 public:
  static vornalith::Result<std::unique_ptr<Link>> connect() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return Error("no X display: DISPLAY is not set");
    int screen_number = 0;
    xcb_connection_t* c = vornalith::capture::linux::x11::connect_display(display, &screen_number);
    if (xcb_connection_has_error(c) != 0) {
      xcb_disconnect(c);
      return Error("cannot connect to the X display " + std::string(display));
    }
    auto link = std::unique_ptr<Link>(new Link(c));
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && it.rem > 0; ++i)
      xcb_screen_next(&it);
    link->window_ = xcb_generate_id(c);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, link->window_, it.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, it.data->root_visual, XCB_CW_EVENT_MASK, &mask);
    const char* names[] = {"CLIPBOARD",
                           "TARGETS",
                           "INCR",
                           "UTF8_STRING",
                           "TEXT",
                           "STRING",
                           "text/plain;charset=utf-8",
                           "image/png",
                           "ATOM",
                           "VORNALITH_CLIPBOARD"};
    xcb_intern_atom_cookie_t cookies[std::size(names)];
    for (std::size_t i = 0; i < std::size(names); ++i) {
      cookies[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
    }
    xcb_atom_t* slots[] = {&link->clipboard, &link->targets, &link->incr,  &link->utf8,
                           &link->text,      &link->string,  &link->plain, &link->png,
                           &link->atom,      &link->property};
    for (std::size_t i = 0; i < std::size(names); ++i) {
      Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
      if (!reply) return Error("the X server did not name the clipboard's atoms");
      *slots[i] = reply->atom;
    }
    xcb_flush(c);
    return link;
  }

  ~Link() { xcb_disconnect(c_); }

  xcb_connection_t* c() const { return c_; }
  xcb_window_t window() const { return window_; }

  // The next event that `want` accepts, dropping the others; null at the deadline or when the
  // connection breaks.
  template <class Want>
  Reply<xcb_generic_event_t> wait(Clock::time_point deadline, Want want) {
    for (;;) {
      while (xcb_generic_event_t* raw = xcb_poll_for_event(c_)) {
        Reply<xcb_generic_event_t> event(raw);
        if (want(*event)) return event;
      }
      if (xcb_connection_has_error(c_) != 0) return nullptr;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left));
    }
  }

  xcb_atom_t clipboard = 0, targets = 0, incr = 0, utf8 = 0, text = 0, string = 0, plain = 0,
             png = 0, atom = 0, property = 0;

 private:
  explicit Link(xcb_connection_t* c) : c_(c) {}

  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
};

std::uint8_t kind(const xcb_generic_event_t& e) {
  return e.response_type & 0x7f;
}

// ---- the owner of what this process put on the clipboard

struct Transfer {
  xcb_window_t requestor;
  xcb_atom_t property;
  xcb_atom_t type;
  std::shared_ptr<const Bytes> data;
  std::size_t offset = 0;
};

class Owner {
 public:
  static vornalith::Result<Owner*> get() {
    static std::mutex mutex;
    static Owner* owner = nullptr;
    std::lock_guard lock(mutex);
    if (owner == nullptr) {
      auto link = Link::connect();
      if (!link) return link.error();
      // Lives as long as the process: the content must stay offered after the request is done.
      owner = new Owner(std::move(link.value()));
      spawn([o = owner] { o->run(); });
    }
    return owner;
  }

  std::optional<Error> own(std::map<xcb_atom_t, std::shared_ptr<const Bytes>> offers) {
    {
      std::lock_guard lock(mutex_);
      offers_ = std::move(offers);
    }
    xcb_connection_t* c = link_->c();
    xcb_set_selection_owner(c, link_->window(), link_->clipboard, XCB_CURRENT_TIME);
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, link_->clipboard), nullptr));
    if (!reply) return Error("the X display's connection broke");
    if (reply->owner != link_->window()) return Error("the X server kept another clipboard owner");
    return std::nullopt;
  }

  const Link& link() const { return *link_; }

 private:
  explicit Owner(std::unique_ptr<Link> link) : link_(std::move(link)) {}

  void run() {
    xcb_connection_t* c = link_->c();
    while (xcb_generic_event_t* raw = xcb_wait_for_event(c)) {
      Reply<xcb_generic_event_t> event(raw);
      switch (kind(*event)) {
        case XCB_SELECTION_REQUEST:
          answer(*reinterpret_cast<xcb_selection_request_event_t*>(event.get()));
          break;
        case XCB_SELECTION_CLEAR:
          cleared();
          break;
        case XCB_PROPERTY_NOTIFY:
          next_chunk(*reinterpret_cast<xcb_property_notify_event_t*>(event.get()));
          break;
        default:
          break;
      }
      xcb_flush(c);
    }
  }

  void cleared() {
    xcb_connection_t* c = link_->c();
    // The clear may be older than an own() made since; only a real loss drops the content.
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, link_->clipboard), nullptr));
    if (reply && reply->owner == link_->window()) return;
    std::lock_guard lock(mutex_);
    offers_.clear();
  }

  void answer(const xcb_selection_request_event_t& request) {
    xcb_connection_t* c = link_->c();
    // ICCCM 2.2: an obsolete client that names no property wants the target's name used.
    xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    bool done = false;
    std::shared_ptr<const Bytes> data;
    std::vector<xcb_atom_t> offered{link_->targets};
    {
      std::lock_guard lock(mutex_);
      for (const auto& [target, bytes] : offers_)
        offered.push_back(target);
      if (auto it = offers_.find(request.target); it != offers_.end()) data = it->second;
    }
    if (request.selection == link_->clipboard && offered.size() > 1) {
      if (request.target == link_->targets) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, link_->atom, 32,
                            static_cast<uint32_t>(offered.size()), offered.data());
        done = true;
      } else if (data && data->size() > kIncrChunk) {
        const uint32_t size = static_cast<uint32_t>(data->size());
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c, request.requestor, XCB_CW_EVENT_MASK, &mask);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, link_->incr, 32,
                            1, &size);
        transfers_.push_back(Transfer{request.requestor, property, request.target, data});
        done = true;
      } else if (data) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target,
                            8, static_cast<uint32_t>(data->size()), data->data());
        done = true;
      }
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = done ? property : XCB_NONE;
    char buffer[32] = {};
    std::memcpy(buffer, &notify, sizeof notify);
    xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, buffer);
  }

  // ICCCM 2.7.2: each deletion of the property by the requestor asks for the next chunk; a
  // zero-length chunk ends the transfer.
  void next_chunk(const xcb_property_notify_event_t& notify) {
    if (notify.state != XCB_PROPERTY_DELETE) return;
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == notify.window && t.property == notify.atom;
    });
    if (it == transfers_.end()) return;
    xcb_connection_t* c = link_->c();
    const std::size_t n = std::min(kIncrChunk, it->data->size() - it->offset);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                        static_cast<uint32_t>(n), it->data->data() + it->offset);
    if (n == 0) {
      const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
      xcb_change_window_attributes(c, it->requestor, XCB_CW_EVENT_MASK, &none);
      transfers_.erase(it);
      return;
    }
    it->offset += n;
  }

  std::unique_ptr<Link> link_;
  std::mutex mutex_;
  std::map<xcb_atom_t, std::shared_ptr<const Bytes>> offers_;
  // Touched by the owner's thread only.
  std::vector<Transfer> transfers_;
};

// ---- reading

struct Property {
  xcb_atom_t type = XCB_NONE;
  Bytes bytes;
};

// Reads (and deletes) the whole of our property; none when the connection broke or it is too big.
std::optional<Property> take_property(const Link& link) {
  xcb_connection_t* c = link.c();
  Property out;
  uint32_t offset = 0;
  for (;;) {
    // Read without deleting until the last piece, which deletes it.
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c,
                               xcb_get_property(c, 0, link.window(), link.property,
                                                XCB_GET_PROPERTY_TYPE_ANY, offset, kIncrChunk / 4),
                               nullptr));
    if (!reply) return std::nullopt;
    out.type = reply->type;
    const int length = xcb_get_property_value_length(reply.get());
    const auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
    if (out.bytes.size() + static_cast<std::size_t>(length) > kTransferLimit) return std::nullopt;
    out.bytes.insert(out.bytes.end(), value, value + length);
    offset += static_cast<uint32_t>(length) / 4;
    if (reply->bytes_after == 0) break;
  }
  xcb_delete_property(c, link.window(), link.property);
  xcb_flush(c);
  return out;
}

class X11Handle final : public Handle {
 public:
  explicit X11Handle(std::unique_ptr<Link> link) : link_(std::move(link)) {}

  vornalith::Result<std::optional<std::string>> text() override {
    auto got = convert(link_->utf8);
    if (!got) return got.error();
    if (!got.value()) return std::optional<std::string>();
    const xcb_atom_t type = got.value()->type;
    if (type != link_->utf8 && type != link_->string && type != link_->text &&
        type != link_->plain) {
      return std::optional<std::string>();
    }
    const Bytes& b = got.value()->bytes;
    return std::optional<std::string>(std::string(b.begin(), b.end()));
  }

  vornalith::Result<std::optional<Image>> image() override {
    auto got = convert(link_->png);
    if (!got) return got.error();
    if (!got.value() || got.value()->type != link_->png) return std::optional<Image>();
    return image_from_png(got.value()->bytes);
  }

  std::optional<Error> set_text(const std::string& text) override {
    auto owner = Owner::get();
    if (!owner) return owner.error();
    auto bytes = std::make_shared<const Bytes>(text.begin(), text.end());
    const Link& l = owner.value()->link();
    return owner.value()->own(
        {{l.utf8, bytes}, {l.text, bytes}, {l.plain, bytes}, {l.string, bytes}});
  }

  std::optional<Error> set_image(const Image& image) override {
    Bytes png = encode_png(image);
    if (png.empty()) return Error("the image could not be encoded as PNG");
    auto owner = Owner::get();
    if (!owner) return owner.error();
    return owner.value()->own(
        {{owner.value()->link().png, std::make_shared<const Bytes>(std::move(png))}});
  }

 private:
  // The clipboard converted to `target`; none when nobody owns it or the owner refuses.
  vornalith::Result<std::optional<Property>> convert(xcb_atom_t target) {
    xcb_connection_t* c = link_->c();
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, link_->clipboard), nullptr));
    if (!owner) return Error("the X display's connection broke");
    if (owner->owner == XCB_NONE) return std::optional<Property>();

    xcb_delete_property(c, link_->window(), link_->property);
    xcb_convert_selection(c, link_->window(), link_->clipboard, target, link_->property,
                          XCB_CURRENT_TIME);
    xcb_flush(c);
    auto notified = link_->wait(Clock::now() + kConvertWait, [&](const xcb_generic_event_t& e) {
      return kind(e) == XCB_SELECTION_NOTIFY &&
             reinterpret_cast<const xcb_selection_notify_event_t&>(e).requestor == link_->window();
    });
    if (!notified) return std::optional<Property>();
    if (reinterpret_cast<const xcb_selection_notify_event_t*>(notified.get())->property ==
        XCB_NONE) {
      return std::optional<Property>();
    }
    auto first = take_property(*link_);
    if (!first) return std::optional<Property>();
    if (first->type != link_->incr) return std::optional<Property>(std::move(*first));

    // ICCCM 2.7.2: deleting the INCR property (done above) asks for the first chunk; each new
    // value is a chunk, a zero-length one the end.
    Property whole;
    for (;;) {
      auto changed = link_->wait(Clock::now() + kConvertWait, [&](const xcb_generic_event_t& e) {
        if (kind(e) != XCB_PROPERTY_NOTIFY) return false;
        const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        return p.window == link_->window() && p.atom == link_->property &&
               p.state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!changed) return std::optional<Property>();
      auto chunk = take_property(*link_);
      if (!chunk) return std::optional<Property>();
      if (chunk->bytes.empty()) break;
      whole.type = chunk->type;
      if (whole.bytes.size() + chunk->bytes.size() > kTransferLimit) {
        return std::optional<Property>();
      }
      whole.bytes.insert(whole.bytes.end(), chunk->bytes.begin(), chunk->bytes.end());
    }
    return std::optional<Property>(std::move(whole));
  }

  std::unique_ptr<Link> link_;
};

}  // namespace

vornalith::Result<std::unique_ptr<Handle>> open_x11() {
  auto link = Link::connect();
  if (!link) return link.error();
  return std::unique_ptr<Handle>(new X11Handle(std::move(link.value())));
}

}  // namespace vornalith::bridge::clipboard

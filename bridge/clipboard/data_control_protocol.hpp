// Client side of the wlr data-control protocol (zwlr_data_control_manager_v1 up to 2 and its
// device, source and offer), through which a privileged client reads and sets the Wayland
// clipboard without a surface or keyboard focus. The interface tables are written out here from
// the protocol's message lists; the request helpers marshal one request each.
#pragma once

#include <wayland-client-core.h>
#include <wayland-client-protocol.h>

#include <cstdint>

namespace vornalith::bridge::clipboard::wire {

extern const wl_interface kDataControlManager;
extern const wl_interface kDataControlDevice;
extern const wl_interface kDataControlSource;
extern const wl_interface kDataControlOffer;

inline constexpr char kDataControlManagerName[] = "zwlr_data_control_manager_v1";

// Event handlers, in the protocol's event order. Proxies of new objects (an offer) arrive made.
struct DeviceListener {
  void (*data_offer)(void* data, wl_proxy* device, wl_proxy* offer);
  void (*selection)(void* data, wl_proxy* device, wl_proxy* offer);
  void (*finished)(void* data, wl_proxy* device);
  void (*primary_selection)(void* data, wl_proxy* device, wl_proxy* offer);
};
struct SourceListener {
  void (*send)(void* data, wl_proxy* source, const char* mime_type, std::int32_t fd);
  void (*cancelled)(void* data, wl_proxy* source);
};
struct OfferListener {
  void (*offer)(void* data, wl_proxy* offer, const char* mime_type);
};

wl_proxy* create_data_source(wl_proxy* manager);
wl_proxy* get_data_device(wl_proxy* manager, wl_seat* seat);
void manager_destroy(wl_proxy* manager);

void set_selection(wl_proxy* device, wl_proxy* source);
void device_destroy(wl_proxy* device);

void source_offer(wl_proxy* source, const char* mime_type);
void source_destroy(wl_proxy* source);

// The compositor passes `fd` to the source's owner, who writes the content and closes it.
void offer_receive(wl_proxy* offer, const char* mime_type, std::int32_t fd);
void offer_destroy(wl_proxy* offer);

}  // namespace vornalith::bridge::clipboard::wire

#include "bridge/clipboard/data_control_protocol.hpp"

namespace vornalith::bridge::clipboard::wire {

namespace {

// Argument types of each message, one entry per argument: the interface of object and new_id
// arguments, null for the others.
const wl_interface* kNone[] = {nullptr, nullptr};
const wl_interface* kCreateSourceTypes[] = {&kDataControlSource};
const wl_interface* kGetDeviceTypes[] = {&kDataControlDevice, &wl_seat_interface};
const wl_interface* kSourceTypes[] = {&kDataControlSource};
const wl_interface* kOfferTypes[] = {&kDataControlOffer};

enum ManagerRequest : std::uint32_t { kCreateDataSource, kGetDataDevice, kManagerDestroy };
const wl_message kManagerRequests[] = {
    {"create_data_source", "n", kCreateSourceTypes},
    {"get_data_device", "no", kGetDeviceTypes},
    {"destroy", "", kNone},
};

enum DeviceRequest : std::uint32_t { kSetSelection, kDeviceDestroy, kSetPrimarySelection };
const wl_message kDeviceRequests[] = {
    {"set_selection", "?o", kSourceTypes},
    {"destroy", "", kNone},
    {"set_primary_selection", "2?o", kSourceTypes},
};
const wl_message kDeviceEvents[] = {
    {"data_offer", "n", kOfferTypes},
    {"selection", "?o", kOfferTypes},
    {"finished", "", kNone},
    {"primary_selection", "2?o", kOfferTypes},
};

enum SourceRequest : std::uint32_t { kSourceOffer, kSourceDestroy };
const wl_message kSourceRequests[] = {
    {"offer", "s", kNone},
    {"destroy", "", kNone},
};
const wl_message kSourceEvents[] = {
    {"send", "sh", kNone},
    {"cancelled", "", kNone},
};

enum OfferRequest : std::uint32_t { kReceive, kOfferDestroy };
const wl_message kOfferRequests[] = {
    {"receive", "sh", kNone},
    {"destroy", "", kNone},
};
const wl_message kOfferEvents[] = {
    {"offer", "s", kNone},
};

}  // namespace

const wl_interface kDataControlManager = {kDataControlManagerName, 2, 3,
                                          kManagerRequests,        0, nullptr};
const wl_interface kDataControlDevice = {
    "zwlr_data_control_device_v1", 2, 3, kDeviceRequests, 4, kDeviceEvents};
const wl_interface kDataControlSource = {
    "zwlr_data_control_source_v1", 1, 2, kSourceRequests, 2, kSourceEvents};
const wl_interface kDataControlOffer = {
    "zwlr_data_control_offer_v1", 1, 2, kOfferRequests, 1, kOfferEvents};

wl_proxy* create_data_source(wl_proxy* manager) {
  return wl_proxy_marshal_flags(manager, kCreateDataSource, &kDataControlSource,
                                wl_proxy_get_version(manager), 0, nullptr);
}

wl_proxy* get_data_device(wl_proxy* manager, wl_seat* seat) {
  return wl_proxy_marshal_flags(manager, kGetDataDevice, &kDataControlDevice,
                                wl_proxy_get_version(manager), 0, nullptr, seat);
}

void manager_destroy(wl_proxy* manager) {
  wl_proxy_marshal_flags(manager, kManagerDestroy, nullptr, wl_proxy_get_version(manager),
                         WL_MARSHAL_FLAG_DESTROY);
}

void set_selection(wl_proxy* device, wl_proxy* source) {
  wl_proxy_marshal_flags(device, kSetSelection, nullptr, wl_proxy_get_version(device), 0, source);
}

void device_destroy(wl_proxy* device) {
  wl_proxy_marshal_flags(device, kDeviceDestroy, nullptr, wl_proxy_get_version(device),
                         WL_MARSHAL_FLAG_DESTROY);
}

void source_offer(wl_proxy* source, const char* mime_type) {
  wl_proxy_marshal_flags(source, kSourceOffer, nullptr, wl_proxy_get_version(source), 0, mime_type);
}

void source_destroy(wl_proxy* source) {
  wl_proxy_marshal_flags(source, kSourceDestroy, nullptr, wl_proxy_get_version(source),
                         WL_MARSHAL_FLAG_DESTROY);
}

void offer_receive(wl_proxy* offer, const char* mime_type, std::int32_t fd) {
  wl_proxy_marshal_flags(offer, kReceive, nullptr, wl_proxy_get_version(offer), 0, mime_type, fd);
}

void offer_destroy(wl_proxy* offer) {
  wl_proxy_marshal_flags(offer, kOfferDestroy, nullptr, wl_proxy_get_version(offer),
                         WL_MARSHAL_FLAG_DESTROY);
}

}  // namespace vornalith::bridge::clipboard::wire

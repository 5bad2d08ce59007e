#include "proto/json/tree_source.hpp"

#include <type_traits>

#include "proto/json/codec.hpp"

namespace vornalith::json {

namespace {

// Both trees hold the same alternatives in the same order; only the object type differs.
const auto& storage(const Content& c) {
  return c.v;
}
const auto& storage(const Value& v) {
  return v.storage();
}

enum Alt : std::size_t { kNull, kBool, kU64, kI64, kF64, kString, kArray, kObject };

template <class Node>
std::string describe_node(const Node& n) {
  const auto& s = storage(n);
  switch (s.index()) {
    case kNull:
      return std::string(found::kNull);
    case kBool:
      return found::boolean(std::get<kBool>(s));
    case kU64:
      return found::unsigned_integer(std::get<kU64>(s));
    case kI64:
      return found::signed_integer(std::get<kI64>(s));
    case kF64:
      return found::floating(std::get<kF64>(s));
    case kString:
      return found::string(std::get<kString>(s));
    case kArray:
      return std::string(found::kSequence);
    default:
      return std::string(found::kMap);
  }
}

template <class Node>
std::size_t object_size(const Node& n) {
  return std::get<kObject>(storage(n)).size();
}

}  // namespace

namespace detail {

template <class Node>
void TreeSource<Node>::push(const Frame& f) {
  if (depth_ < kInlineFrames) {
    inline_[depth_] = f;
  } else {
    more_.push_back(f);
  }
  ++depth_;
}

template <class Node>
void TreeSource<Node>::pop() {
  if (depth_ > kInlineFrames) more_.pop_back();
  --depth_;
}

template <class Node>
bool TreeSource<Node>::invalid(std::string_view expecting) {
  return fail(invalid_type(describe_node(*take()), expecting));
}

template <class Node>
bool TreeSource<Node>::try_null(bool& is_null) {
  is_null = storage(*pending_).index() == kNull;
  if (is_null) take();
  return true;
}

template <class Node>
bool TreeSource<Node>::read_bool(bool& out) {
  const auto& s = storage(*pending_);
  if (s.index() != kBool) return invalid("a boolean");
  out = std::get<kBool>(s);
  take();
  return true;
}

template <class Node>
bool TreeSource<Node>::read_number(Number& out, std::string_view expecting) {
  const auto& s = storage(*pending_);
  switch (s.index()) {
    case kU64:
      out.type = Number::Type::u64;
      out.u = std::get<kU64>(s);
      break;
    case kI64:
      out.type = Number::Type::i64;
      out.i = std::get<kI64>(s);
      break;
    case kF64:
      out.type = Number::Type::f64;
      out.f = std::get<kF64>(s);
      break;
    default:
      return invalid(expecting);
  }
  take();
  return true;
}

template <class Node>
bool TreeSource<Node>::read_string(std::string_view& out, std::string_view expecting) {
  const auto& s = storage(*pending_);
  if (s.index() != kString) return invalid(expecting);
  out = std::get<kString>(s);
  take();
  return true;
}

template <class Node>
bool TreeSource<Node>::begin(Compound& kind, std::string_view expecting, Accept accept) {
  const auto& s = storage(*pending_);
  auto mask = static_cast<unsigned>(accept);
  if (s.index() == kObject && (mask & static_cast<unsigned>(Accept::object)) != 0) {
    kind = Compound::object;
  } else if (s.index() == kArray && (mask & static_cast<unsigned>(Accept::array)) != 0) {
    kind = Compound::array;
  } else {
    return invalid(expecting);
  }
  Frame f{take(), 0, 0, {}};
  if (skip_tag_ && kind == Compound::array) f.next = f.base = 1;
  skip_tag_ = false;
  if constexpr (std::is_same_v<Node, Value>) {
    if (kind == Compound::object) f.it = f.node->object().begin();
  }
  push(f);
  return true;
}

template <class Node>
bool TreeSource<Node>::next_key(std::string_view& key, bool& more) {
  Frame& f = top();
  const auto& object = std::get<kObject>(storage(*f.node));
  if constexpr (std::is_same_v<Node, Value>) {
    more = f.it != object.end();
    if (more) {
      key = f.it->first;
      pending_ = &f.it->second;
      ++f.it;
    }
  } else {
    more = f.next < object.size();
    if (more) {
      key = object[f.next].first;
      pending_ = &object[f.next].second;
      ++f.next;
    }
  }
  if (!more) pop();
  return true;
}

template <class Node>
bool TreeSource<Node>::next_element(bool& more) {
  Frame& f = top();
  const auto& array = std::get<kArray>(storage(*f.node));
  more = f.next < array.size();
  if (more) {
    pending_ = &array[f.next++];
  } else {
    pop();
  }
  return true;
}

template <class Node>
std::size_t TreeSource<Node>::remaining_elements(std::size_t /*read*/) {
  if (depth_ == 0) return 0;
  const Frame& f = top();
  const auto* array = std::get_if<kArray>(&storage(*f.node));
  // next_element has moved past the element about to be read.
  return array == nullptr || f.next == 0 ? 0 : array->size() - (f.next - 1);
}

template <class Node>
bool TreeSource<Node>::end_array_form(std::size_t fields) {
  Frame f = top();
  pop();
  std::size_t total = std::get<kArray>(storage(*f.node)).size();
  if (f.next == total) return true;
  if constexpr (std::is_same_v<Node, Content>) {
    return fail(invalid_length(total - f.base, elements(fields) + " in sequence"));
  } else {
    return fail(invalid_length(total, "fewer elements in array"));
  }
}

template <class Node>
bool TreeSource<Node>::skip() {
  skip_tag_ = false;
  take();
  return true;
}

template <class Node>
bool TreeSource<Node>::read_value(Value& out) {
  if constexpr (std::is_same_v<Node, Value>) {
    out = *take();
  } else {
    out = to_value(*take());
  }
  return true;
}

template <class Node>
bool TreeSource<Node>::read_content(Content& out) {
  if constexpr (std::is_same_v<Node, Content>) {
    const Content* node = take();
    if (consume_) {
      out = std::move(*const_cast<Content*>(node));
    } else {
      out = *node;
    }
  } else {
    out = to_content(*take());
  }
  return true;
}

template <class Node>
bool TreeSource<Node>::begin_enum(std::string_view& name, bool& has_content) {
  const auto& s = storage(*pending_);
  if (s.index() == kString) {
    name = std::get<kString>(s);
    has_content = false;
    take();
    return true;
  }
  if (s.index() != kObject) return invalid("string or map");
  if (object_size(*pending_) != 1) {
    take();
    return fail(invalid_value(found::kMap, "map with a single key"));
  }
  const auto& entry = *std::get<kObject>(s).begin();
  name = entry.first;
  pending_ = &entry.second;
  has_content = true;
  return true;
}

template <class Node>
bool TreeSource<Node>::read_unit() {
  const auto& s = storage(*pending_);
  if (s.index() == kNull) {
    take();
    return true;
  }
  // Buffered content also takes an empty object for unit (a newtype around unit reads that way).
  if constexpr (std::is_same_v<Node, Content>) {
    if (s.index() == kObject && object_size(*pending_) == 0) {
      take();
      return true;
    }
  }
  return invalid("unit");
}

template <class Node>
bool TreeSource<Node>::end_enum() {
  return true;
}

template <class Node>
bool TreeSource<Node>::read_tag(std::string_view& name, uint64_t& index, bool& is_index) {
  if constexpr (std::is_same_v<Node, Content>) {
    const auto& s = storage(*pending_);
    if (s.index() == kU64) {
      index = std::get<kU64>(s);
      is_index = true;
      take();
      return true;
    }
  }
  return Source::read_tag(name, index, is_index);
}

template <class Node>
bool TreeSource<Node>::union_in_place(const UnionInfo& info, std::size_t& index, bool& handled) {
  handled = std::is_same_v<Node, Content>;
  if constexpr (std::is_same_v<Node, Content>) {
    const Content* node = pending_;
    const auto& s = storage(*node);
    if (s.index() == kArray) {
      const auto& items = std::get<kArray>(s);
      if (items.empty()) {
        take();
        return fail(missing_field(info.tag));
      }
      pending_ = &items[0];
      if (!read_variant_tag(*this, info, index)) return false;
      pending_ = node;
      skip_tag_ = true;
      return true;
    }
    if (s.index() != kObject) return invalid(info.expecting);
    bool have_tag = false;
    for (const auto& [key, value] : std::get<kObject>(s)) {
      if (key != info.tag) continue;
      if (have_tag) {
        take();
        return fail(duplicate_field(info.tag));
      }
      pending_ = &value;
      if (!read_variant_tag(*this, info, index)) return false;
      have_tag = true;
    }
    pending_ = node;
    if (!have_tag) {
      take();
      return fail(missing_field(info.tag));
    }
  }
  return true;
}

template class TreeSource<Content>;
template class TreeSource<Value>;

}  // namespace detail

}  // namespace vornalith::json

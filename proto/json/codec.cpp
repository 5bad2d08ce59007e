#include "proto/json/codec.hpp"

namespace vornalith::json {

namespace {

// Records track the keys seen in a bitset; no wire record comes near this.
constexpr std::size_t kMaxFields = 64;

}  // namespace

bool Source::read_tag(std::string_view& name, uint64_t& index, bool& is_index) {
  (void)index;
  is_index = false;
  return read_string(name, "variant identifier");
}

bool Source::fail(std::string message) {
  error_ = Error(ErrorClass::data, std::move(message));
  locate(error_);
  return false;
}

bool Source::adopt(Error error) {
  error_ = std::move(error);
  return false;
}

std::string describe(const Number& n) {
  switch (n.type) {
    case Number::Type::u64:
      return found::unsigned_integer(n.u);
    case Number::Type::i64:
      return found::signed_integer(n.i);
    default:
      return found::floating(n.f);
  }
}

bool read_record(Source& s, void* record, const RecordInfo& info) {
  const auto fields = info.fields;
  const std::size_t n = fields.size();
  if (n > kMaxFields) return s.fail("too many fields in " + std::string(info.expecting));
  Compound kind{};
  if (!s.begin(kind, info.expecting, Accept::both)) return false;
  if (kind == Compound::object) {
    std::bitset<kMaxFields> seen;
    for (;;) {
      std::string_view key;
      bool more = false;
      if (!s.next_key(key, more)) return false;
      if (!more) break;
      std::size_t k = 0;
      while (k < n && fields[k].key != key)
        ++k;
      if (k == n) {
        if (!s.skip()) return false;
        continue;
      }
      if (seen[k]) return s.fail(duplicate_field(fields[k].key));
      seen[k] = true;
      if (!fields[k].read(s, record)) return false;
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (!seen[k] && (fields[k].flags & (kDefault | kOptional)) == 0) {
        return s.fail(missing_field(fields[k].key));
      }
    }
    return true;
  }
  for (std::size_t k = 0; k < n; ++k) {
    bool more = false;
    if (!s.next_element(more)) return false;
    if (!more) {
      for (std::size_t j = k; j < n; ++j) {
        if ((fields[j].flags & kDefault) == 0) {
          return s.fail(invalid_length(j, std::string(info.expecting) + " with " + elements(n)));
        }
      }
      return true;
    }
    if (!fields[k].read(s, record)) return false;
  }
  return s.end_array_form(n);
}

void write_record_fields(Writer& w, const void* record, const RecordInfo& info) {
  for (const Field& f : info.fields) {
    if ((f.flags & (kOmitWhenAbsent | kOmitWhenEmpty)) != 0 && f.absent(record)) continue;
    w.key(f.key);
    f.write(w, record);
  }
}

void write_record(Writer& w, const void* record, const RecordInfo& info) {
  w.begin_object();
  write_record_fields(w, record, info);
  w.end_object();
}

bool find_variant(Source& s, std::span<const std::string_view> names, std::string_view name,
                  std::size_t& index) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == name) {
      index = k;
      return true;
    }
  }
  return s.fail(unknown_variant(name, names));
}

bool read_unit_enum(Source& s, std::span<const std::string_view> names, std::size_t& index) {
  std::string_view name;
  bool has_content = false;
  if (!s.begin_enum(name, has_content)) return false;
  if (!find_variant(s, names, name, index)) return false;
  if (!has_content) return true;
  return s.read_unit() && s.end_enum();
}

bool read_variant_tag(Source& s, const UnionInfo& info, std::size_t& index) {
  std::string_view name;
  uint64_t number = 0;
  bool is_index = false;
  if (!s.read_tag(name, number, is_index)) return false;
  if (!is_index) return find_variant(s, info.names, name, index);
  if (number >= info.names.size()) {
    return s.fail(invalid_value(found::unsigned_integer(number),
                                "variant index 0 <= i < " + std::to_string(info.names.size())));
  }
  index = static_cast<std::size_t>(number);
  return true;
}

bool read_tagged(Source& s, const UnionInfo& info, std::size_t& index, Content& rest) {
  Compound kind{};
  if (!s.begin(kind, info.expecting, Accept::both)) return false;
  if (kind == Compound::object) {
    Content::Object entries;
    bool have_tag = false;
    for (;;) {
      std::string_view key;
      bool more = false;
      if (!s.next_key(key, more)) return false;
      if (!more) break;
      if (key == info.tag) {
        if (have_tag) return s.fail(duplicate_field(info.tag));
        if (!read_variant_tag(s, info, index)) return false;
        have_tag = true;
        continue;
      }
      auto& entry = entries.emplace_back(std::string(key), Content{});
      if (!s.read_content(entry.second)) return false;
    }
    if (!have_tag) return s.fail(missing_field(info.tag));
    rest.v = std::move(entries);
    return true;
  }
  bool more = false;
  if (!s.next_element(more)) return false;
  if (!more) return s.fail(missing_field(info.tag));
  if (!read_variant_tag(s, info, index)) return false;
  Content::Array items;
  for (;;) {
    if (!s.next_element(more)) return false;
    if (!more) break;
    if (items.size() == Source::kCountAhead) {
      items.reserve(items.size() + s.remaining_elements(items.size()));
    }
    if (!s.read_content(items.emplace_back())) return false;
  }
  rest.v = std::move(items);
  return true;
}

bool read_bool(Source& s, bool& out) {
  return s.read_bool(out);
}

bool read_string(Source& s, std::string& out) {
  std::string_view v;
  if (!s.read_string(v, "a string")) return false;
  out.assign(v);
  return true;
}

bool read_unsigned(Source& s, uint64_t& out, uint64_t max, std::string_view name) {
  Number n;
  if (!s.read_number(n, name)) return false;
  switch (n.type) {
    case Number::Type::u64:
      if (n.u > max) return s.fail(invalid_value(found::unsigned_integer(n.u), name));
      out = n.u;
      return true;
    case Number::Type::i64:
      return s.fail(invalid_value(found::signed_integer(n.i), name));
    default:
      return s.fail(invalid_type(found::floating(n.f), name));
  }
}

bool read_signed(Source& s, int64_t& out, int64_t min, int64_t max, std::string_view name) {
  Number n;
  if (!s.read_number(n, name)) return false;
  switch (n.type) {
    case Number::Type::u64:
      if (n.u > static_cast<uint64_t>(max)) {
        return s.fail(invalid_value(found::unsigned_integer(n.u), name));
      }
      out = static_cast<int64_t>(n.u);
      return true;
    case Number::Type::i64:
      if (n.i < min) return s.fail(invalid_value(found::signed_integer(n.i), name));
      out = n.i;
      return true;
    default:
      return s.fail(invalid_type(found::floating(n.f), name));
  }
}

bool read_f64(Source& s, double& out) {
  Number n;
  if (!s.read_number(n, "f64")) return false;
  switch (n.type) {
    case Number::Type::u64:
      out = static_cast<double>(n.u);
      break;
    case Number::Type::i64:
      out = static_cast<double>(n.i);
      break;
    default:
      out = n.f;
  }
  return true;
}

bool begin_list(Source& s) {
  Compound kind{};
  return s.begin(kind, "a sequence", Accept::array);
}

Value text_to_value(std::string_view compact_json) {
  auto r = parse(compact_json);
  // The text comes from our own writer; only nesting beyond the reader's allowance can fail.
  return r ? std::move(r).value() : Value();
}

}  // namespace vornalith::json

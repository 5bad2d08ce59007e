// Sources over an already built tree: buffered content and a JSON value. Their errors carry no
// position. They differ where the mapping says so: an empty object stands for unit only in
// buffered content, a variant index is a tag only there, and surplus elements of a record's array
// form are reported differently. The source borrows the tree; it must outlive the source.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "proto/json/content.hpp"
#include "proto/json/source.hpp"
#include "proto/json/value.hpp"

namespace vornalith::json {

namespace detail {

template <class Node>
class TreeSource : public Source {
 public:
  TreeSource(Kind kind, const Node& root, bool consume)
      : Source(kind), pending_(&root), consume_(consume) {}

  bool try_null(bool& is_null) override;
  bool read_bool(bool& out) override;
  bool read_number(Number& out, std::string_view expecting) override;
  bool read_string(std::string_view& out, std::string_view expecting) override;
  bool begin(Compound& kind, std::string_view expecting, Accept accept) override;
  bool next_key(std::string_view& key, bool& more) override;
  bool next_element(bool& more) override;
  bool end_array_form(std::size_t fields) override;
  bool skip() override;
  bool read_value(Value& out) override;
  bool read_content(Content& out) override;
  bool begin_enum(std::string_view& name, bool& has_content) override;
  bool read_unit() override;
  bool end_enum() override;
  bool read_tag(std::string_view& name, uint64_t& index, bool& is_index) override;
  bool union_in_place(const UnionInfo& info, std::size_t& index, bool& handled) override;
  std::size_t remaining_elements(std::size_t read) override;

 private:
  struct Frame {
    const Node* node;
    std::size_t next;
    std::size_t base;                  // elements passed over (a union's tag)
    Value::Object::const_iterator it;  // objects of a Value
  };
  bool invalid(std::string_view expecting);
  const Node* take() {
    const Node* n = pending_;
    pending_ = nullptr;
    return n;
  }
  Frame& top() { return depth_ <= kInlineFrames ? inline_[depth_ - 1] : more_.back(); }
  void push(const Frame& f);
  void pop();

  // Most documents nest a few levels; deeper ones spill into the vector.
  static constexpr std::size_t kInlineFrames = 8;

  const Node* pending_;
  bool consume_;  // the tree is the source's to take apart: buffered subtrees are moved out
  bool skip_tag_ = false;  // the next array opened starts after its first element
  std::size_t depth_ = 0;
  std::array<Frame, kInlineFrames> inline_{};
  std::vector<Frame> more_;
};

extern template class TreeSource<Content>;
extern template class TreeSource<Value>;

}  // namespace detail

class ContentSource final : public detail::TreeSource<Content> {
 public:
  struct Consume {};
  explicit ContentSource(const Content& root) : TreeSource(Kind::content, root, false) {}
  // Reading may move buffered subtrees out of `root`, which is left unspecified afterwards.
  ContentSource(Content& root, Consume) : TreeSource(Kind::content, root, true) {}
};

class ValueSource final : public detail::TreeSource<Value> {
 public:
  explicit ValueSource(const Value& root) : TreeSource(Kind::value, root, false) {}
};

}  // namespace vornalith::json

#include <gtest/gtest.h>

#include "cloud-core/token_store.hpp"

namespace vornalith::cloud {
namespace {

TEST(Grant, AdminGrantJsonKeyByKey) {
  EXPECT_EQ(json::to_string(Grant::admin()),
            R"({"account":"default","kind":"controller","name":"admin",)"
            R"("scopes":["view","control","shell","admin"],"ttl":7776000})");
  Grant with_email{"acc", Kind::desktop, "pc", {}, std::nullopt, "a@b.c"};
  EXPECT_EQ(json::to_string(with_email),
            R"({"account":"acc","kind":"desktop","name":"pc","scopes":[],"ttl":null,)"
            R"("email":"a@b.c"})");
}

TEST(Grant, ReadingDefaultsAndRefusals) {
  auto minimal = json::from_text<Grant>(R"({"account":"a","kind":"desktop","name":"n","x":1})");
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(*minimal, (Grant{"a", Kind::desktop, "n", {}, std::nullopt, std::nullopt}));
  auto nulls = json::from_text<Grant>(
      R"({"account":"a","kind":"controller","name":"n","ttl":null,"email":null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->ttl);
  EXPECT_FALSE(nulls->email);

  struct Case {
    std::string text, names;
  } bad[] = {
      {R"({"kind":"desktop","name":"n"})", "account"},
      {R"({"account":"a","name":"n"})", "kind"},
      {R"({"account":"a","kind":"desktop"})", "name"},
      {R"({"account":"a","account":"b","kind":"desktop","name":"n"})", "account"},
      {R"({"account":"a","kind":"desktop","name":"n"} x)", "trailing"},
  };
  for (const auto& c : bad) {
    auto r = json::from_text<Grant>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().text().find(c.names), std::string::npos) << r.error().text();
  }
}

TEST(PairingCode, TypedFormsHashAlike) {
  const auto shown = code_hash("ABCDE-23456");
  for (std::string_view typed : {"ABCDE23456", "abcde-23456", " ab cde 234-56 ", "aBcDe\t23456"}) {
    EXPECT_EQ(code_hash(typed), shown) << typed;
  }
  EXPECT_EQ(shown, hash("ABCDE23456"));
  EXPECT_NE(code_hash("ABCDE-23457"), shown);
  // No mapping beyond case: an O is not a zero.
  EXPECT_NE(code_hash("O0000-00000"), code_hash("00000-00000"));
  EXPECT_EQ(normalize_code("\xc3\xa9-a_b.1"), "ab1");
}

TEST(StoreHelpers, TagsIdsAndRowReading) {
  EXPECT_EQ(account_tag("default").size(), 16u);
  const auto tag = hash("default");
  EXPECT_EQ(account_tag("default"), hex(std::span(tag).first(8)));
  const auto question = hash("a\nb");
  EXPECT_EQ(question_id("a", "b"), hex(std::span(question).first(8)));
  EXPECT_EQ(hex(std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");

  Row row{Value("x"), Value(Value::Null{}), Value(std::int64_t{7}), Value(Value::Blob{1, 2})};
  EXPECT_EQ(*text(row, 0), "x");
  EXPECT_EQ(text(row, 2).error().message(), "column 2 is Some(Integer(7)), not text");
  EXPECT_EQ(text(row, 9).error().message(), "column 9 is None, not text");
  EXPECT_EQ(*integer(row, 1), std::nullopt);
  EXPECT_EQ(*integer(row, 2), 7);
  EXPECT_EQ(integer(row, 3).error().message(), "column 3 is Some(Blob([1, 2])), not an integer");
  EXPECT_EQ(integer(row, 0).error().message(), "column 0 is Some(Text(\"x\")), not an integer");
}

TEST(StoreHelpers, TokenRowsFailClosedOnAnUnknownKind) {
  auto row = [](std::string kind, Value scopes) {
    return Row{Value("id1"),      Value("acc"),           Value(std::move(kind)), Value("n"),
               std::move(scopes), Value(std::int64_t{5}), Value(Value::Null{})};
  };
  auto controller = token(row("controller", Value(R"(["view","admin"])")));
  ASSERT_TRUE(controller.ok());
  EXPECT_EQ(controller->kind, Kind::controller);
  EXPECT_EQ(controller->scopes, (std::vector<Scope>{Scope::kView, Scope::kAdmin}));
  auto desktop = token(row("desktop", Value("not json")));
  ASSERT_TRUE(desktop.ok());
  EXPECT_TRUE(desktop->scopes.empty());
  for (std::string kind : {"", "Controller", "admin", "desktop "}) {
    EXPECT_FALSE(token(row(kind, Value("[]"))).ok()) << kind;
  }
  EXPECT_FALSE(token(row("desktop", Value(std::int64_t{1}))).ok());
}

}  // namespace
}  // namespace vornalith::cloud

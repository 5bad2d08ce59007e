#include "proto/codec.hpp"

#include <gtest/gtest.h>

namespace vornalith {
namespace {

TEST(CodecToml, WritesTheLineOnlyWhenConfigured) {
  std::string out;
  write_codec_toml(out, std::nullopt);
  EXPECT_EQ(out, "");
  write_codec_toml(out, Codec::kH264);
  EXPECT_EQ(out, "codec = \"h264\"\n");
}

// Reads the `codec` key of the `video` table of a whole file.
struct Read {
  std::optional<Codec> codec;
  std::optional<CodecTomlError> error;
};

Read read_file(std::string_view file) {
  const toml::table root = toml::parse(file);
  const toml::node* video = root.get("video");
  Read out;
  out.error = read_codec_toml(video ? video->as_table()->get("codec") : nullptr, out.codec);
  return out;
}

TEST(CodecToml, ReadsNamesAndOneKeyTables) {
  const struct {
    std::string_view file;
    std::optional<Codec> codec;
  } cases[] = {
      {"[video]\n", std::nullopt},
      {"", std::nullopt},
      {"[video]\ncodec = \"av1\"\n", Codec::kAv1},
      {"[video]\ncodec = { av1 = {} }\n", Codec::kAv1},
      {"[video]\ncodec = { h265 = [] }\n", Codec::kH265},
      {"[video.codec.h264]\n", Codec::kH264},
  };
  for (const auto& c : cases) {
    const Read read = read_file(c.file);
    EXPECT_FALSE(read.error) << c.file << ": " << read.error->text;
    EXPECT_EQ(read.codec, c.codec) << c.file;
  }
  // What was written reads back.
  for (const Codec codec : {Codec::kAv1, Codec::kH265, Codec::kH264}) {
    std::string file = "[video]\n";
    write_codec_toml(file, codec);
    EXPECT_EQ(read_file(file).codec, codec) << file;
  }
}

TEST(CodecToml, RefusesOtherValuesWithTheirTextAndPlace) {
  const struct {
    std::string_view file;
    std::string_view text;
    std::uint32_t line;
    std::uint32_t column;
  } cases[] = {
      {"[video]\ncodec = 1\n", "wanted string or table", 2, 9},
      {"[video]\ncodec = 1.5\n", "wanted string or table", 2, 9},
      {"[video]\ncodec = true\n", "wanted string or table", 2, 9},
      {"[video]\ncodec = 1979-05-27\n", "wanted string or table", 2, 9},
      {"[video]\ncodec = [\"av1\"]\n", "wanted string or table", 2, 9},
      {"[video]\ncodec = {}\n", "wanted exactly 1 element, found 0 elements", 2, 9},
      {"[video]\ncodec = { av1 = {}, h264 = {} }\n",
       "wanted exactly 1 element, more than 1 element", 2, 9},
      {"[video]\ncodec = \"H264\"\n",
       "unknown variant `H264`, expected one of `av1`, `h265`, `h264`", 2, 9},
      {"[video]\ncodec = { vp8 = {} }\n",
       "unknown variant `vp8`, expected one of `av1`, `h265`, `h264`", 2, 11},
      {"[video]\ncodec = { av1 = 1 }\n", "expected table, found integer", 2, 17},
      {"[video]\ncodec = { av1 = \"x\" }\n", "expected table, found string", 2, 17},
      {"[video]\ncodec = { av1 = 0.5 }\n", "expected table, found float", 2, 17},
      {"[video]\ncodec = { av1 = false }\n", "expected table, found boolean", 2, 17},
      {"[video]\ncodec = { av1 = 07:32:00 }\n", "expected table, found datetime", 2, 17},
      {"[video]\ncodec = { av1 = { x = 1 } }\n", "expected empty table", 2, 17},
      {"[video]\ncodec = { av1 = [1] }\n", "expected empty array", 2, 17},
  };
  for (const auto& c : cases) {
    const Read read = read_file(c.file);
    ASSERT_TRUE(read.error) << c.file;
    EXPECT_EQ(read.error->text, c.text) << c.file;
    EXPECT_EQ(read.error->source.begin.line, c.line) << c.file;
    EXPECT_EQ(read.error->source.begin.column, c.column) << c.file;
    EXPECT_FALSE(read.codec) << c.file;
  }
}

}  // namespace
}  // namespace vornalith

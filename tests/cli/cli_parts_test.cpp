// The command's pure helpers on their own: output names, the documents it
// reads and writes, and the progress line.
#include <gtest/gtest.h>

#include <string>

#include "../../tools/cli/checks.h"
#include "../../tools/cli/documents.h"
#include "../../tools/cli/progress.h"
#include "support/strict_json.h"

namespace {

TEST(CliNames, StabilizedNameStripsTheExtensionOfTheFileOnly) {
  const struct {
    const char* input;
    const char* into;
    const char* expected;
  } cases[] = {
      {"clip.mov", "", "clip-stabilized.mp4"},
      {"dir/clip.mp4", "", "dir/clip-stabilized.mp4"},
      {"a.b/clip", "", "a.b/clip-stabilized.mp4"},  // a dot in a directory is no extension
      {"dir/.hidden", "", "dir/.hidden-stabilized.mp4"},
      {"dir/clip.tar.mkv", "", "dir/clip.tar-stabilized.mp4"},
      {"/abs/clip.MOV", "out", "out/clip-stabilized.mp4"},
      {"clip.avi", "out/", "out/clip-stabilized.mp4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stabilized_name(c.input, c.into), c.expected) << c.input << " into " << c.into;
}

TEST(CliDocuments, QuotedTextIsJsonForAnyBytes) {
  const struct {
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"tab\tnl\n", "\"tab\\u0009nl\\u000a\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},             // UTF-8 passes
      {"bad\xff\xc3", "\"bad\\u00ff\\u00c3\""},       // a stray byte and a cut sequence
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    const std::string quoted = json_quoted(c.bytes);
    EXPECT_EQ(quoted, c.expected);
    EXPECT_FALSE(strict_json("[" + quoted + "]").HasParseError()) << quoted;
  }
}

TEST(CliDocuments, FlatDocumentsReadBackTheBytesTheyCarry) {
  const std::string path = "/tmp/a \"b\"\\\xff\tc";
  FlatDocument written;
  written.set_text("ok", "true");
  written.set_text("path", path);
  const std::optional<FlatDocument> read = FlatDocument::parse(written.json());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text("path"), path);

  std::optional<FlatDocument> doc =
      FlatDocument::parse("{\"ok\":\"true\",\"shakiness\":0.125,\"frames\":20,\"a\":true}");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->number("shakiness"), 0.125);
  EXPECT_EQ(doc->number("frames"), 20);
  doc->prepend_text("input", "x.mp4");
  EXPECT_EQ(doc->json(),
            "{\"input\":\"x.mp4\",\"ok\":\"true\",\"shakiness\":0.125,\"frames\":20,\"a\":true}");
  for (const char* cut :
       {"", "{", "{\"ok\":\"tr", "{\"ok\":1,", "[1]", "{\"ok\" 1}", "\"ok\"", "{\"a\":{\"b\":1}}",
        "{\"a\":[1]}", "{\"a\":tru}", "{\"a\":1} x", "{\"a\":\"\xff\"}"})
    EXPECT_FALSE(FlatDocument::parse(cut)) << cut;
  EXPECT_FALSE(FlatDocument::parse(std::string("{\"a\":1}\0x", 9)));

  // Strings come back in the library's own quoting, numbers as written.
  doc = FlatDocument::parse(R"( {"a" : "\u00e9\/\u00c3\u00a9", "b":-1.50e3, "c":null} )");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->text("a"), "\xe9/\xc3\xa9");
  EXPECT_EQ(doc->number("b"), -1500);
  EXPECT_EQ(doc->json(), "{\"a\":\"\\u00e9/\xc3\xa9\",\"b\":-1.50e3,\"c\":null}");
}

TEST(CliProgress, TheLineFitsEveryWidthAndKeepsWhatRoomAllows) {
  Meter meter;
  meter.update({"transform", 40, 36, 90}, 10.0);
  meter.update({"transform", 60, 54, 90}, 11.0);  // 18 frames in a second
  for (int width = 20; width <= 140; ++width) {
    const std::string line = progress_line("[3/12] clip.mp4  ", meter, width);
    EXPECT_LE(line.size(), static_cast<size_t>(width)) << line;
  }
  const std::string wide = progress_line("", meter, 100);
  EXPECT_EQ(wide.rfind("transform [", 0), 0u) << wide;
  for (const char* part : {" 60%", "54/90 frames", "18.0 fps", "0:02 left"})
    EXPECT_NE(wide.find(part), std::string::npos) << wide;
  // Narrower, the time left and the speed go before the percentage does.
  const std::string narrow = progress_line("", meter, 40);
  EXPECT_NE(narrow.find(" 60%"), std::string::npos) << narrow;
  EXPECT_EQ(narrow.find("left"), std::string::npos) << narrow;

  // Counted against the frames an analysis found instead of an estimate.
  const ProgressSample estimated{"transform", 68, 32, 47};
  const ProgressSample known = against_known_total(estimated, 41);
  EXPECT_EQ(known.total, 41);
  EXPECT_EQ(known.percent, 78);
  EXPECT_EQ(against_known_total({"transform", 99, 44, 47}, 41).percent, 99);  // never 100 early
  EXPECT_EQ(against_known_total({"transform", 99, 44, 47}, 41).total, 44);
  EXPECT_EQ(against_known_total({"detect", 0, 0, 0}, 41).total, 0);  // not begun: nothing to show
  EXPECT_EQ(against_known_total(estimated, 0).total, 47);

  meter.finish("transform", 88, 12.0);
  const std::string done = progress_text("", meter);
  EXPECT_EQ(done, "transform: 100% (88/88 frames, 26.0 fps, 0:00 left)");
}

}  // namespace

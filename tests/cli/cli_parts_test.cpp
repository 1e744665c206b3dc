// The command's parts on their own: output names, the documents it reads
// and writes, the progress line and how the console draws it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "../../tools/cli/checks.h"
#include "../../tools/cli/console.h"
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

// What the console writes to a terminal, byte for byte: a raw pseudo-terminal
// stands in for stderr while `write` runs.
std::string on_a_terminal(const std::function<void()>& write) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no terminal";
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  struct termios raw {};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(slave, STDERR_FILENO);
  write();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(slave);
  // The terminal closed: the master reads what it holds, then fails.
  std::string bytes;
  char buffer[256];
  struct pollfd ready = {master, POLLIN, 0};
  while (poll(&ready, 1, 10000) > 0) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  return bytes;
}

TEST(CliConsole, EachDrawingReplacesTheRegionInPlace) {
  const std::string bytes = on_a_terminal([] {
    Console console;
    ASSERT_TRUE(console.terminal());
    console.draw({"one"});
    console.draw({"two", "lines"});
    console.draw({"three"});
    console.keep("kept");
    console.draw({"after"});
  });
  // Back to the start of the region's first line, then erased to the end of
  // the screen; a kept line ends the region, so the next drawing starts anew.
  EXPECT_EQ(bytes, "one\r\033[Jtwo\nlines\r\033[1A\033[Jthree\r\033[Jkept\nafter");
}

}  // namespace

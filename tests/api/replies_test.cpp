/*
 * Checks the JSON text that the library hands out: single members written by the put_kv functions,
 * the escaping and its inverse, and the whole documents that progress_json and build_result make
 * from a Session. The member tests pass a cursor that moves along the buffer and an end that
 * points at the buffer's last byte, which is kept for the terminator. The document tests go
 * through a fixture that puts a Session into a job kind and state; the test then fills in the
 * fields and compares the text. An ended job's document is built once and kept in its Session, so
 * a test that needs several takes a new Session or sets result_ready back to 0.
 */
#include "api/replies.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "common/text.h"
#include "support/strict_json.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns the member with the comma that put_kv_d writes before the key: 1.5 with 3 decimals gives
// ,"k":1.500. The array is copied into the returned string before it goes out of scope.
std::string fixed(int decimals, double value) {
  char buf[64];
  char* cursor = buf;
  put_kv_d(&cursor, buf + sizeof buf - 1, "k", decimals, value);
  return buf;
}

struct FixedCase {
  int decimals;
  double value;
  const char* text;
};

// The value times the power of ten is rounded to a whole number first: -2.25 with 1 decimal is
// -22.5, goes to -23 and prints as -2.3. NaN prints as zero, and 5e15 and the infinities are held
// at 1e12 with their sign.
TEST(PutKvD, FixedPointFromTheRoundedProduct) {
  const FixedCase cases[] = {
      {3, 1.5, "1.500"},
      {3, 0.0625, "0.063"},   // the product is exactly 62.5: halves go away from zero
      {3, -0.0004, "0.000"},  // rounds to zero, so no sign
      {3, -0.0005, "-0.001"},
      {3, kNaN, "0.000"},
      {3, 5e15, "1000000000000.000"},
      {3, kInf, "1000000000000.000"},
      {3, -kInf, "-1000000000000.000"},
      {1, -2.25, "-2.3"},
      {1, 0.05, "0.1"},
      {2, 1.005, "1.00"},  // 1.005 * 100 is 100.4999... in double precision
      {2, 1572864.0 / 1048576.0, "1.50"},
      {2, -0.07, "-0.07"},
      {3, 123456.0009, "123456.001"},
      {1, 0.0, "0.0"},
      {7, 1.234, "1.23"},  // any other count of decimals is two
  };
  for (const FixedCase& c : cases)
    EXPECT_EQ(fixed(c.decimals, c.value), std::string(",\"k\":") + c.text)
        << c.decimals << " decimals of " << c.value;
}

TEST(PutKvS, EscapesQuotesBackslashesControlBytesAndWhatIsNoUtf8) {
  char buf[256];
  char* cursor = buf;
  // The last argument says whether a comma goes before the key: 0 here for the first member, 1 for
  // "b". put_kv_i has no such argument and writes the comma itself.
  put_kv_s(&cursor, buf + sizeof buf - 1, "a", "q\"b\\t\tn\n\x01\x1f\x7f\xc3\xa9", 0);
  put_kv_s(&cursor, buf + sizeof buf - 1, "b", nullptr, 1);
  // The smallest long long has no positive counterpart, so a writer that negates it before taking
  // the digits would overflow.
  put_kv_i(&cursor, buf + sizeof buf - 1, "c", LLONG_MIN);
  EXPECT_STREQ(buf,
               "\"a\":\"q\\\"b\\\\t\\u0009n\\u000a\\u0001\\u001f\x7f\xc3\xa9\","
               "\"b\":\"\",\"c\":-9223372036854775808");
  // The cursor must rest on the terminator, because the next member is written from there.
  EXPECT_EQ(cursor, buf + strlen(buf));

  // Valid UTF-8 of every length stays; each byte of what is not UTF-8 (a
  // stray byte, a cut or overlong sequence, a surrogate, beyond U+10FFFF)
  // becomes \u00XX.
  const struct {
    // The text between the quotes is compared. One value is split into two literals because a hex
    // escape takes all hex digits that follow, so a "b" straight after \xff would become part of
    // it.
    const char* value;
    const char* json;
  } cases[] = {
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a\\u00ffb"},
      {"\xc3", "\\u00c3"},
      {"\xe6\x97", "\\u00e6\\u0097"},
      {"\xc0\xaf", "\\u00c0\\u00af"},
      {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},
      {"\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},
      {"\x80\xbf", "\\u0080\\u00bf"},
  };
  for (const auto& c : cases) {
    cursor = buf;
    put_kv_s(&cursor, buf + sizeof buf - 1, "k", c.value, 0);
    EXPECT_EQ(std::string(buf), std::string("\"k\":\"") + c.json + "\"") << c.json;
  }
}

// The bytes a JSON string stands for, or nullopt; `json` is the whole string.
std::optional<std::string> unescaped(const std::string& json) {
  // json_unescape_in_place works inside the buffer it gets, so it needs a writable copy that ends
  // in a zero byte. The result is copied out again at the end, since a view owns no bytes and this
  // vector dies on return.
  std::vector<char> text(json.begin(), json.end());
  text.push_back('\0');
  const std::optional<std::string_view> bytes = json_unescape_in_place(text.data());
  if (!bytes) return std::nullopt;
  return std::string(*bytes);
}

TEST(JsonText, TheInverseGivesBackEveryByteThatWasEscaped) {
  std::vector<std::string> texts = {"q\"b\\t\tn\n\x01\x1f\x7f/",
                                    "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80",
                                    "\xc3",
                                    "\xe6\x97x",
                                    "\xc0\xaf",
                                    "\xed\xa0\x80",
                                    "\xf4\x90\x80\x80"};
  // Byte 0 is left out here and below, since json_escape takes a C string and would stop at it.
  for (int b = 1; b < 256; ++b) texts.push_back(std::string(1, static_cast<char>(b)));
  // A fixed seed gives the same 200 texts on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    std::string bytes(1 + random() % 12, '\0');
    for (char& c : bytes) c = static_cast<char>(1 + random() % 255);
    texts.push_back(bytes);
  }
  for (const std::string& bytes : texts) {
    char escaped[128];
    json_escape(bytes.c_str(), escaped, sizeof escaped);
    EXPECT_EQ(unescaped(std::string("\"") + escaped + "\""), bytes) << escaped;
  }
}

TEST(JsonText, TheInverseReadsStrictJsonOnly) {
  const struct {
    const char* json;
    std::optional<std::string> bytes;
  } cases[] = {
      {R"("\/\b\f\n\r\t\"\\")", "/\b\f\n\r\t\"\\"},
      {R"("\u0041\u00e9\u00FF")", "A\xe9\xff"},  // up to U+00FF: the byte itself
      {"\"\xc3\xa9\"", "\xc3\xa9"},              // written as UTF-8: stays UTF-8
      {R"("\u0100\u65e5\ud83d\ude00")", "\xc4\x80\xe6\x97\xa5\xf0\x9f\x98\x80"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("")", ""},
      {R"("\ud83d alone")", std::nullopt},  // half a pair, either half
      {R"("\ude00")", std::nullopt},
      {R"("\q")", std::nullopt},
      {R"("\u12")", std::nullopt},
      {"\"raw \xff\"", std::nullopt},  // not UTF-8
      {"\"tab\there\"", std::nullopt},
      {R"("cut)", std::nullopt},
      {R"("a" "b")", std::nullopt},
      {"12", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unescaped(c.json), c.bytes) << c.json;
}

// A cut member never writes past `end`, stays terminated, and later members add nothing.
TEST(PutKv, CutTextStaysInsideTheBuffer) {
  // All these sizes cut the first member. With size 1 the end is the buffer's first byte, so there
  // is room for the terminator alone.
  for (size_t size : {1u, 2u, 7u, 16u, 23u}) {
    char buf[64];
    // The pattern fills the whole array, so a byte written behind the first "size" bytes shows in
    // the last loop.
    memset(buf, 0x55, sizeof buf);
    char* end = buf + size - 1;
    char* cursor = buf;
    put_kv_s(&cursor, end, "key", "a value with \"quotes\" and \t tabs", 0);
    put_kv_i(&cursor, end, "n", 123456789);
    put_kv_d(&cursor, end, "d", 3, 3.25);
    EXPECT_EQ(*end, '\0') << size;
    EXPECT_LE(cursor, end);
    // A cut text uses all the room there is, which also proves that the two later calls neither
    // added nor removed anything.
    EXPECT_EQ(strlen(buf), size - 1);
    for (size_t i = size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0x55) << size << " at " << i;
  }
}

class Documents : public ::testing::Test {
 protected:
  // Sets the kind and the state only. Other fields keep what an earlier use of the same Session
  // left in them, a finished document included.
  Session& make(const char* kind, int state) {
    copy_text(s_->kind, kind);
    s_->in_use.store(1);
    s_->state.store(state);
    return *s_;
  }
  std::unique_ptr<Session> s_ = std::make_unique<Session>();
};

struct ProgressCase {
  const char* kind;
  int pass;
  int state;
  const char* text;
};

// Only "stabilize" has a second pass: "analyze" stays at "detect" even with pass 1. State 0 is
// shown as 2, the running state, while the ended states 3 and 5 pass through.
TEST_F(Documents, ProgressNamesThePassAndNeverShowsAStateBelowRunning) {
  const ProgressCase cases[] = {
      {"analyze", 0, JOB_RUNNING,
       "{\"state\":2,\"percent\":42,\"pass\":\"detect\",\"frames_done\":7,\"frames_total\":19}"},
      {"analyze", 1, JOB_DONE,
       "{\"state\":3,\"percent\":42,\"pass\":\"detect\",\"frames_done\":7,\"frames_total\":19}"},
      {"stabilize", 0, JOB_RUNNING,
       "{\"state\":2,\"percent\":42,\"pass\":\"detect\",\"frames_done\":7,\"frames_total\":19}"},
      {"stabilize", 1, JOB_FAILED,
       "{\"state\":5,\"percent\":42,\"pass\":\"transform\",\"frames_done\":7,\"frames_total\":19}"},
      {"stabilize", 1, 0,
       "{\"state\":2,\"percent\":42,\"pass\":\"transform\",\"frames_done\":7,\"frames_total\":19}"},
  };
  for (const ProgressCase& c : cases) {
    Session& s = make(c.kind, c.state);
    s.pass.store(c.pass);
    s.percent.store(42);
    s.frames_done.store(7);
    s.frames_total.store(19);
    EXPECT_STREQ(progress_json(&s), c.text) << c.kind << " pass " << c.pass;
  }
}

TEST_F(Documents, RunningJobGetsProgressAndResultBufferStaysUntouched) {
  Session& s = make("stabilize", JOB_RUNNING);
  const char* text = build_result(&s);
  // Two char pointers are compared by address here: build_result hands out the very buffer of
  // progress_json while the job runs.
  EXPECT_EQ(text, progress_json(&s));
  EXPECT_EQ(s.result_json[0], '\0');
  EXPECT_EQ(s.result_ready.load(), 0);
}

// With no settings_path from the caller, the document names the temporary settings file. Success
// is the string "true", unlike the boolean false of a failure.
TEST_F(Documents, AnalysisDocument) {
  Session& s = make("analyze", JOB_DONE);
  s.shakiness = 0.3;
  s.max_shift_px = 1.234;
  s.frames = 20;
  s.unmeasured_pairs = 4;
  s.cuts = 1;
  s.elapsed_ms = 15;
  copy_text(s.transforms_path, "/tmp/mrn_1.trf");
  copy_text(s.tmp_settings_path, "/tmp/mrn_1_settings.json");
  EXPECT_STREQ(build_result(&s),
               "{\"ok\":\"true\",\"shakiness\":0.300,\"suggested_mode\":\"smooth\","
               "\"suggested_strength\":3,\"frames\":20,\"max_shift_px\":1.23,\"elapsed_ms\":15,"
               "\"transforms_path\":\"/tmp/mrn_1.trf\","
               "\"settings_path\":\"/tmp/mrn_1_settings.json\",\"unmeasured_pairs\":4,\"cuts\":1}");
}

// More than half of the frame pairs unmeasured: the path says little about
// the shake, so no strength is suggested.
TEST_F(Documents, MostlyUnmeasuredAnalysisSuggestsStrengthZero) {
  // 20 frames make 19 pairs. 9 unmeasured are less than half, so shakiness 0.3 still suggests 3;
  // 10 are more than half and give 0.
  for (const auto& [unmeasured, strength] : {std::pair{9, 3}, std::pair{10, 0}}) {
    s_ = std::make_unique<Session>();  // a document is built once per job
    Session& s = make("analyze", JOB_DONE);
    s.shakiness = 0.3;
    s.frames = 20;
    s.unmeasured_pairs = unmeasured;
    const std::string text = build_result(&s);
    EXPECT_NE(text.find("\"suggested_strength\":" + std::to_string(strength) + ","),
              std::string::npos)
        << text;
  }
}

// A settings path given by the caller takes the place of the temporary one, which is set here as
// well to show which of them wins.
TEST_F(Documents, AnalysisDocumentNamesTheCallersSettingsPathEscaped) {
  Session& s = make("analyze", JOB_DONE);
  copy_text(s.transforms_path, "/d/a\"b.trf");
  copy_text(s.settings_path, "/d/s\tt.json");
  copy_text(s.tmp_settings_path, "/tmp/mrn_1_settings.json");
  const std::string text = build_result(&s);
  EXPECT_NE(
      text.find(",\"transforms_path\":\"/d/a\\\"b.trf\",\"settings_path\":\"/d/s\\u0009t.json\","),
      std::string::npos)
      << text;
}

struct Suggestion {
  double shakiness;
  const char* mode;
  int strength;
};

TEST_F(Documents, SuggestedModeAndStrengthBoundaries) {
  const Suggestion cases[] = {
      {0.0, "smooth", 2},   {0.2, "smooth", 2},        {0.24, "smooth", 2},  {0.25, "smooth", 3},
      {0.4, "smooth", 4},   {0.4000001, "optical", 4}, {0.55, "optical", 6}, {1.0, "optical", 10},
      {7.0, "optical", 10}, {-1.0, "smooth", 2},       {kNaN, "smooth", 2},
  };
  for (const Suggestion& c : cases) {
    s_ = std::make_unique<Session>();
    Session& s = make("analyze", JOB_DONE);
    s.shakiness = c.shakiness;
    const std::string text = build_result(&s);
    const std::string want = std::string("\"suggested_mode\":\"") + c.mode +
                             "\",\"suggested_strength\":" + std::to_string(c.strength) + ",";
    EXPECT_NE(text.find(want), std::string::npos) << c.shakiness << ": " << text;
  }
}

// The size is given in units of 1048576 bytes, so 1572864 bytes print as 1.50.
TEST_F(Documents, StabilizeDocument) {
  Session& s = make("stabilize", JOB_DONE);
  copy_text(s.output_path, "/o/\"x\"\t.mp4");
  s.duration_s = 2.5;
  s.output_bytes = 1572864;
  s.crop_percent = 12.34;
  s.frames = 75;
  s.elapsed_ms = 99;
  copy_text(s.audio_written, "copy");
  copy_text(s.left_out, "3:subtitle:hdmv_pgs_subtitle");
  s.options.codec = CODEC_VP9;
  copy_text(s.pixels_written, "yuv422p10le");
  EXPECT_STREQ(build_result(&s),
               "{\"ok\":\"true\",\"output\":\"/o/\\\"x\\\"\\u0009.mp4\",\"duration_s\":2.500,"
               "\"size_mb\":1.50,\"crop_percent\":12.3,\"frames\":75,\"elapsed_ms\":99,"
               "\"audio\":\"copy\",\"left_out\":\"3:subtitle:hdmv_pgs_subtitle\","
               "\"codec\":\"vp9\",\"pixel_format\":\"yuv422p10le\"}");
}

// An empty audio_written is reported as "none"; other texts pass unchanged.
TEST_F(Documents, StabilizeDocumentSaysWhatBecameOfTheAudio) {
  const struct {
    const char* ways;
    const char* text;
  } cases[] = {
      {"", "none"}, {"aac", "aac"}, {"copy", "copy"}, {"copy,aac", "copy,aac"}, {"opus", "opus"}};
  for (const auto& c : cases) {
    s_ = std::make_unique<Session>();
    Session& s = make("stabilize", JOB_DONE);
    copy_text(s.audio_written, c.ways);
    const std::string text = build_result(&s);
    EXPECT_NE(text.find(std::string(",\"audio\":\"") + c.text + "\",\"left_out\":\"\","),
              std::string::npos)
        << text;
  }
}

std::string repeated(const char* piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct FailureCase {
  std::string message;
  std::string escaped;
};

// The whole message, however much of it needs escaping.
TEST_F(Documents, FailureDocumentEscapesTheWholeMessage) {
  // After 505 plain characters a six-character escape ends exactly at 511, the length of the
  // longest message, so cutting the escaped text at the message's own limit would show here.
  const std::string a505(505, 'a');
  const FailureCase cases[] = {
      {"", ""},
      {"open input: \"/x y.mp4\": No such file", "open input: \\\"/x y.mp4\\\": No such file"},
      {"back\\slash", "back\\\\slash"},
      {"line\nfeed\tand\x01", "line\\u000afeed\\u0009and\\u0001"},
      {std::string(511, 'a'), std::string(511, 'a')},
      {a505 + "\"tail", a505 + "\\\"tail"},
      {a505 + "\ntail", a505 + "\\u000atail"},
      {std::string(511, '"'), repeated("\\\"", 511)},
      {std::string(511, '\x01'), repeated("\\u0001", 511)},
  };
  for (const char* kind : {"analyze", "stabilize"}) {
    for (const FailureCase& c : cases) {
      for (int state : {JOB_FAILED, JOB_CANCELLED}) {
        s_ = std::make_unique<Session>();
        Session& s = make(kind, state);
        copy_text(s.error, c.message.c_str());
        EXPECT_EQ(build_result(&s), "{\"ok\":false,\"error\":\"" + c.escaped + "\"}")
            << kind << " " << state << " " << c.message.size();
      }
    }
  }
}

// Long paths are cut inside the 2048-byte buffer; nothing spills.
// The longest paths, every byte of them escaped, still give whole
// documents that a strict parser reads, in each document that quotes them.
TEST_F(Documents, TheLongestPathsGiveWholeStrictJson) {
  // A quote doubles, the other two bytes take six characters each. 1023 of those make 6138
  // characters, and the analysis document quotes two such paths.
  for (const char byte : {'"', '\x01', '\xff'}) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(byte)));
    const std::string path(1023, byte);
    for (const char* kind : {"analyze", "stabilize"}) {
      Session& s = make(kind, JOB_DONE);
      // The Session is used again, so the kept document must be dropped or build_result would
      // return the previous one.
      s.result_ready.store(0);
      copy_text(s.transforms_path, path.c_str());
      copy_text(s.settings_path, path.c_str());
      copy_text(s.output_path, path.c_str());
      rapidjson::Document doc;
      ASSERT_TRUE(parse_strict(build_result(&s), &doc)) << kind;
      const char* key = kind[0] == 'a' ? "settings_path" : "output";
      EXPECT_EQ(string_member(doc, key), as_parsed(path)) << kind;
      if (kind[0] == 'a') {
        EXPECT_EQ(string_member(doc, "transforms_path"), as_parsed(path));
      }
    }
    // A failure message of 511 such bytes comes whole.
    Session& failed = make("stabilize", JOB_FAILED);
    failed.result_ready.store(0);
    // The error field keeps the first 511 of these 1023 bytes, which is what the expected text
    // below is cut to.
    copy_text(failed.error, path.c_str());
    rapidjson::Document doc;
    ASSERT_TRUE(parse_strict(build_result(&failed), &doc));
    const std::string error = string_member(doc, "error");
    EXPECT_EQ(error, as_parsed(path.substr(0, 511)));
  }
}

// An ended job's document is built once; later calls hand out the same text.
TEST_F(Documents, EndedJobDocumentIsStable) {
  Session& s = make("stabilize", JOB_FAILED);
  copy_text(s.error, "x");
  // The text is copied, because the second call may return the same buffer and comparing two
  // pointers would prove nothing.
  const std::string first = build_result(&s);
  EXPECT_EQ(build_result(&s), first);
  EXPECT_EQ(s.result_ready.load(), 2);
}

}  // namespace

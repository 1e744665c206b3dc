/*
 * Runs JSON texts through parse_options and compares the record it fills, field by field, with the
 * values expected. A table drives most of it: each row starts from the default values and changes
 * only what its JSON should change, and one loop parses the rows in turn, stopping early for rows
 * that must fail. Two smaller tests cover a null text, which must give the same bytes as
 * default_options, and very deep nesting, which must parse or fail without crashing.
 */
#include "api/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "render/path_planner.h"

namespace {

// One row of the table. The initializers are the defaults parse_options should produce, so a row
// names only the fields that differ; changing a default in the parser means changing it here too,
// or nearly all rows fail.
struct OptionsCase {
  const char* name = "";
  // An owned string, because some rows assemble their text at run time, such as the number of 400
  // digits.
  std::string json;
  const char* error = "";  // the failure's message; "" for success
  const char* mode = "smooth";
  // Accepted numbers are rounded and then limited to 0..10: 7.5 gives 8, 99 gives 10 and -3 gives
  // 0. A value that is no number gives 0, not this default.
  int strength = 5;
  // Set only by the text "max" in any letter case; true or "maxi" leaves it 0.
  int crop_max = 0;
  // A number counts by its whole part: 0.9 and -0.5 become 0 and switch it off, while 2 and -1.5
  // leave it on. Null and strings also switch it off, unlike a missing key.
  int sharpen = 1;
  int keep_audio = 1;
  std::string transforms;
  std::string settings;
  // Lies outside the accepted 0..51, so it cannot be confused with a given 0, which is a real
  // setting. Out-of-range values such as 51.01 fall back to this and are not pulled to the nearest
  // limit.
  double crf = -1.0;
  const char* preset = "fast";
  // Accepted values run from 1000 to 2000000000 after rounding, so 1500.6 gives 1501. Anything
  // outside, such as 999 or 2.1e9, leaves 0 rather than the nearest limit.
  int64_t bit_rate = 0;
  int audio = AUDIO_AAC;
  int overwrite = 1;
  int streams = STREAMS_ALL;
  int path = PATH_AVERAGE;
  int codec = CODEC_H264;
  int pixel_format = PIXELS_AUTO;
};

// Defaults expected.
OptionsCase keep(const char* name, std::string json) {
  OptionsCase c;
  c.name = name;
  c.json = std::move(json);
  return c;
}

// The default message is the one for text that does not parse as JSON; rows where a path is
// refused pass their own. The other expected fields stay at their defaults but are not compared,
// since the loop skips them after a failure.
OptionsCase bad(const char* name, std::string json, const char* error = "bad options_json") {
  OptionsCase c = keep(name, std::move(json));
  c.error = error;
  return c;
}

// Builds a row with the defaults and lets the callable edit it in place. The lambdas take auto&,
// so they change this row and not a copy.
template <typename F>
OptionsCase with(const char* name, std::string json, F&& set) {
  OptionsCase c = keep(name, std::move(json));
  set(c);
  return c;
}

// Each row is a rule callers can rely on. Texts that fail to parse are errors, but a value that is
// merely unsuitable falls back or is limited, and parsing still succeeds.
TEST(ParseOptions, RulesOfEveryKey) {
  // Longer than both path limits. Its first 1023 bytes must be accepted and its first 1024
  // refused, which pins the boundary exactly; the whole of it serves as the settings path that is
  // too long.
  const std::string long_path(2000, 'p');
  // Some rules show only when rows are read together. An empty text succeeds, but one of spaces
  // alone fails. A root that is valid JSON but no object yields the defaults. Of two equal keys
  // the first wins, so strengths 2 and 9 give 2; yet a number beyond the range of a double counts
  // as absent, so 1e400 followed by 3 gives 3. Names such as "optical" match in any letter case,
  // and unknown names keep the default.
  const OptionsCase cases[] = {
      keep("empty text", ""),
      keep("empty object", "{}"),
      keep("array root", "[]"),
      keep("string root", "\"strength\""),
      keep("number root", "42"),
      keep("null root", "null"),
      keep("trailing whitespace", "{} \n"),
      keep("unknown keys", "{\"fast\":true,\"x\":[1,{}]}"),
      keep("nested keys not searched", "{\"x\":{\"strength\":1}}"),
      keep("key case matters", "{\"Strength\":1,\"SHARPEN\":false}"),
      keep("key with a NUL is another key", "{\"strength\\u0000\":1}"),
      bad("lone brace", "{"),
      bad("missing closing brace", "{\"strength\":2"),
      bad("trailing text", "{} x"),
      bad("two documents", "{}{}"),
      bad("whitespace only", "   "),
      bad("single quotes", "{'strength':1}"),
      bad("trailing comma", "{\"strength\":1,}"),
      bad("NaN literal", "{\"strength\":NaN}"),
      bad("comment", "/* c */{}"),
      bad("unterminated string", "{\"mode\":\"optical}"),
      bad("invalid UTF-8", "{\"mode\":\"\xff\xfe\"}"),
      // Beyond the range of a double: valid JSON, and as though not given.
      keep("strength 1e400", "{\"strength\":1e400}"),
      keep("strength -1e400", "{\"strength\":-1e400}"),
      keep("strength 1.8e308", "{\"strength\":1.8e308}"),
      keep("sharpen 1e999", "{\"sharpen\":1e999}"),
      keep("crf and bitrate 1e400", "{\"crf\":1e400,\"bitrate\":-1e400}"),
      with("strength 1e-400", "{\"strength\":1e-400}", [](auto& c) { c.strength = 0; }),
      with("a later member after one out of range", "{\"strength\":1e400,\"strength\":3}",
           [](auto& c) { c.strength = 3; }),
      with("zero with a huge exponent", "{\"strength\":0e400,\"sharpen\":-0.0e999}",
           [](auto& c) {
             // Zero times any power of ten is still zero, so 0e400 is in range despite its
             // exponent. It must give strength 0, whereas 1e400 would leave the default 5.
             c.strength = 0;
             c.sharpen = 0;
           }),
      with("a number of 305 digits", "{\"strength\":1" + std::string(304, '0') + "}",
           [](auto& c) { c.strength = 10; }),
      keep("a number of 400 digits", "{\"strength\":1" + std::string(399, '0') + "}"),
      with("numbers in strings stay", "{\"transforms\":\"1e400\\\"2e999\"}",
           [](auto& c) { c.transforms = "1e400\"2e999"; }),
      keep("out of range inside an array", "{\"x\":[1e400],\"y\":{\"z\":-1e400}}"),
      bad("out of range and then no JSON", "{\"strength\":1e400,}"),
      with("strength 7.5", "{\"strength\":7.5}", [](auto& c) { c.strength = 8; }),
      with("strength 4.5", "{\"strength\":4.5}", [](auto& c) { c.strength = 5; }),
      with("strength 4.49", "{\"strength\":4.49}", [](auto& c) { c.strength = 4; }),
      with("strength -0.7", "{\"strength\":-0.7}", [](auto& c) { c.strength = 0; }),
      with("strength -3", "{\"strength\":-3}", [](auto& c) { c.strength = 0; }),
      with("strength 99", "{\"strength\":99}", [](auto& c) { c.strength = 10; }),
      with("strength 1e10", "{\"strength\":1e10}", [](auto& c) { c.strength = 10; }),
      with("strength uint64", "{\"strength\":18446744073709551615}",
           [](auto& c) { c.strength = 10; }),
      with("strength int64 min", "{\"strength\":-9223372036854775808}",
           [](auto& c) { c.strength = 0; }),
      with("strength digit string", "{\"strength\":\"7\"}", [](auto& c) { c.strength = 0; }),
      with("strength true", "{\"strength\":true}", [](auto& c) { c.strength = 0; }),
      with("strength null", "{\"strength\":null}", [](auto& c) { c.strength = 0; }),
      with("strength object", "{\"strength\":{}}", [](auto& c) { c.strength = 0; }),
      with("first strength wins", "{\"strength\":2,\"strength\":9}",
           [](auto& c) { c.strength = 2; }),
      with("crop MAX", "{\"crop\":\"MAX\"}", [](auto& c) { c.crop_max = 1; }),
      with("crop Max", "{\"crop\":\"Max\"}", [](auto& c) { c.crop_max = 1; }),
      keep("crop true", "{\"crop\":true}"),
      keep("crop maxi", "{\"crop\":\"maxi\"}"),
      with("sharpen false", "{\"sharpen\":false}", [](auto& c) { c.sharpen = 0; }),
      with("sharpen 0", "{\"sharpen\":0}", [](auto& c) { c.sharpen = 0; }),
      with("sharpen 0.9", "{\"sharpen\":0.9}", [](auto& c) { c.sharpen = 0; }),
      with("sharpen -0.5", "{\"sharpen\":-0.5}", [](auto& c) { c.sharpen = 0; }),
      with("sharpen null", "{\"sharpen\":null}", [](auto& c) { c.sharpen = 0; }),
      with("sharpen string", "{\"sharpen\":\"yes\"}", [](auto& c) { c.sharpen = 0; }),
      keep("sharpen 2", "{\"sharpen\":2}"),
      keep("sharpen -1.5", "{\"sharpen\":-1.5}"),
      keep("sharpen true", "{\"sharpen\":true}"),
      with("keep_audio false", "{\"keep_audio\":false}", [](auto& c) { c.keep_audio = 0; }),
      with("keep_audio array", "{\"keep_audio\":[1]}", [](auto& c) { c.keep_audio = 0; }),
      keep("keep_audio huge", "{\"keep_audio\":18446744073709551615}"),
      with("mode Optical", "{\"mode\":\"Optical\"}", [](auto& c) { c.mode = "optical"; }),
      with("mode OPTICAL", "{\"mode\":\"OPTICAL\"}", [](auto& c) { c.mode = "optical"; }),
      keep("mode other text", "{\"mode\":\"fast\"}"),
      keep("mode empty", "{\"mode\":\"\"}"),
      keep("mode number", "{\"mode\":1}"),
      keep("transforms empty", "{\"transforms\":\"\"}"),
      keep("transforms number", "{\"transforms\":5}"),
      with("transforms path", "{\"transforms\":\"/d/\\\"a\\\".trf\"}",
           [](auto& c) { c.transforms = "/d/\"a\".trf"; }),
      with("transforms of 1023 bytes", "{\"transforms\":\"" + long_path.substr(0, 1023) + "\"}",
           [&](auto& c) { c.transforms = long_path.substr(0, 1023); }),
      bad("transforms of 1024 bytes", "{\"transforms\":\"" + long_path.substr(0, 1024) + "\"}",
          "transforms path too long"),
      bad("settings too long", "{\"settings\":\"" + long_path + "\"}", "settings path too long"),
      // \\u0080..\\u00ff stand for the byte, as every document writes one
      // that is no UTF-8; other characters are UTF-8 however written.
      with("a byte that is no UTF-8", "{\"transforms\":\"/t/\\u00e9.trf\"}",
           [](auto& c) { c.transforms = "/t/\xe9.trf"; }),
      with("UTF-8 as it stands", "{\"transforms\":\"/t/\xc3\xa9.trf\"}",
           [](auto& c) { c.transforms = "/t/\xc3\xa9.trf"; }),
      with("UTF-8 as escaped bytes", "{\"settings\":\"/t/\\u00c3\\u00a9.json\"}",
           [](auto& c) { c.settings = "/t/\xc3\xa9.json"; }),
      with("characters beyond U+00FF escaped", "{\"transforms\":\"/\\u0100\\ud83d\\ude00\\u007f\"}",
           [](auto& c) { c.transforms = "/\xc4\x80\xf0\x9f\x98\x80\x7f"; }),
      bad("transforms with a NUL", "{\"transforms\":\"a\\u0000b\"}",
          "transforms path holds a NUL byte"),
      with("settings path", "{\"settings\":\"/s.json\",\"settings\":\"/t.json\"}",
           [](auto& c) { c.settings = "/s.json"; }),
      with("crf 18", "{\"crf\":18}", [](auto& c) { c.crf = 18.0; }),
      with("crf fraction kept", "{\"crf\":23.5}", [](auto& c) { c.crf = 23.5; }),
      with("crf 0 lossless", "{\"crf\":0}", [](auto& c) { c.crf = 0.0; }),
      with("crf 51", "{\"crf\":51}", [](auto& c) { c.crf = 51.0; }),
      keep("crf above the scale", "{\"crf\":51.01}"),
      keep("crf negative", "{\"crf\":-1}"),
      keep("crf string", "{\"crf\":\"18\"}"),
      keep("crf null", "{\"crf\":null}"),
      with("first crf wins", "{\"crf\":20,\"crf\":30}", [](auto& c) { c.crf = 20.0; }),
      with("preset veryslow", "{\"preset\":\"veryslow\"}", [](auto& c) { c.preset = "veryslow"; }),
      with("preset in capitals", "{\"preset\":\"UltraFast\"}",
           [](auto& c) { c.preset = "ultrafast"; }),
      with("preset placebo", "{\"preset\":\"placebo\"}", [](auto& c) { c.preset = "placebo"; }),
      keep("preset unknown", "{\"preset\":\"warp\"}"),
      keep("preset prefix", "{\"preset\":\"slowe\"}"),
      keep("preset number", "{\"preset\":3}"),
      with("bitrate 2000000", "{\"bitrate\":2000000}", [](auto& c) { c.bit_rate = 2'000'000; }),
      with("bitrate rounded", "{\"bitrate\":1500.6}", [](auto& c) { c.bit_rate = 1501; }),
      with("bitrate least", "{\"bitrate\":1000}", [](auto& c) { c.bit_rate = 1000; }),
      with("bitrate most", "{\"bitrate\":2e9}", [](auto& c) { c.bit_rate = 2'000'000'000; }),
      keep("bitrate below the least", "{\"bitrate\":999}"),
      keep("bitrate above the most", "{\"bitrate\":2.1e9}"),
      keep("bitrate zero", "{\"bitrate\":0}"),
      keep("bitrate with a unit", "{\"bitrate\":\"4M\"}"),
      keep("bitrate uint64", "{\"bitrate\":18446744073709551615}"),
      with("audio copy", "{\"audio\":\"copy\"}", [](auto& c) { c.audio = AUDIO_COPY; }),
      with("audio None", "{\"audio\":\"None\"}", [](auto& c) { c.audio = AUDIO_NONE; }),
      keep("audio aac", "{\"audio\":\"aac\"}"),
      keep("audio other codec", "{\"audio\":\"opus\"}"),
      keep("audio false", "{\"audio\":false}"),
      with("overwrite false", "{\"overwrite\":false}", [](auto& c) { c.overwrite = 0; }),
      with("overwrite 0", "{\"overwrite\":0}", [](auto& c) { c.overwrite = 0; }),
      with("overwrite a string", "{\"overwrite\":\"yes\"}", [](auto& c) { c.overwrite = 0; }),
      keep("overwrite true", "{\"overwrite\":true}"),
      with("streams first", "{\"streams\":\"First\"}", [](auto& c) { c.streams = STREAMS_FIRST; }),
      keep("streams all", "{\"streams\":\"all\"}"),
      keep("streams other", "{\"streams\":1}"),
      with("path optimal", "{\"path\":\"optimal\"}", [](auto& c) { c.path = PATH_OPTIMAL; }),
      with("path Optimal", "{\"path\":\"Optimal\"}", [](auto& c) { c.path = PATH_OPTIMAL; }),
      keep("path average", "{\"path\":\"average\"}"),
      keep("path other", "{\"path\":\"gaussian\"}"),
      keep("path number", "{\"path\":1}"),
      with("codec H265", "{\"codec\":\"H265\"}", [](auto& c) { c.codec = CODEC_H265; }),
      with("codec av1", "{\"codec\":\"av1\"}", [](auto& c) { c.codec = CODEC_AV1; }),
      with("codec vp9", "{\"codec\":\"vp9\"}", [](auto& c) { c.codec = CODEC_VP9; }),
      keep("codec h264", "{\"codec\":\"h264\"}"),
      keep("codec an encoder's name", "{\"codec\":\"libx265\"}"),
      keep("codec number", "{\"codec\":2}"),
      with("pixel_format Source", "{\"pixel_format\":\"Source\"}",
           [](auto& c) { c.pixel_format = PIXELS_SOURCE; }),
      keep("pixel_format auto", "{\"pixel_format\":\"auto\"}"),
      keep("pixel_format a format's name", "{\"pixel_format\":\"yuv420p10le\"}"),
      with("every key",
           "{\"mode\":\"optical\",\"strength\":3,\"crop\":\"max\",\"sharpen\":0,"
           "\"keep_audio\":false,\"transforms\":\"/a.trf\",\"settings\":\"/b.json\","
           "\"crf\":21,\"preset\":\"slow\",\"bitrate\":3e6,\"audio\":\"copy\","
           "\"streams\":\"first\",\"path\":\"optimal\",\"codec\":\"vp9\","
           "\"pixel_format\":\"source\"}",
           [](auto& c) {
             // Every value set here differs from its default, so a key that is ignored or stored
             // in the wrong field shows up. It also proves that the keys work side by side in one
             // document.
             c.mode = "optical";
             c.strength = 3;
             c.crop_max = 1;
             c.sharpen = 0;
             c.keep_audio = 0;
             c.transforms = "/a.trf";
             c.settings = "/b.json";
             c.crf = 21.0;
             c.preset = "slow";
             // Written as 3e6 in the JSON: exponent notation must arrive as the exact integer.
             c.bit_rate = 3'000'000;
             c.audio = AUDIO_COPY;
             c.streams = STREAMS_FIRST;
             c.path = PATH_OPTIMAL;
             c.codec = CODEC_VP9;
             c.pixel_format = PIXELS_SOURCE;
           }),
  };
  for (const OptionsCase& c : cases) {
    // All rows share the assertions below, so a failure's line number alone would not tell which
    // row broke; this adds the name to the report.
    SCOPED_TRACE(c.name);
    StabilizeOptions o;
    // Fills the record with a nonzero pattern first. A field the parser forgets to set then holds
    // 0xAA bytes instead of a zero that might pass by luck.
    memset(&o, 0xAA, sizeof o);
    const Status parsed = parse_options(c.json.c_str(), &o);
    // An ASSERT ends the whole test at the first row with a wrong result, so later rows go
    // unreported; the EXPECT lines further down let the loop continue. Success must carry an empty
    // message.
    ASSERT_STREQ(parsed.message(), c.error);
    // Ties the two signals together: the status is ok exactly when the row expects no message.
    ASSERT_EQ(parsed.ok(), c.error[0] == '\0');
    // Nothing is promised here about the record after a failure, so its fields are not looked at.
    if (!parsed.ok()) continue;
    EXPECT_STREQ(o.mode, c.mode);
    EXPECT_EQ(o.strength, c.strength);
    EXPECT_EQ(o.crop_max, c.crop_max);
    EXPECT_EQ(o.sharpen, c.sharpen);
    EXPECT_EQ(o.keep_audio, c.keep_audio);
    // One side is a std::string, so this compares the text and not the addresses.
    EXPECT_EQ(o.transforms, c.transforms);
    EXPECT_EQ(o.settings, c.settings);
    // Exact comparison is sound here because the accepted values used, such as 23.5 and 18, have
    // exact binary forms.
    EXPECT_EQ(o.crf, c.crf);
    EXPECT_STREQ(o.preset, c.preset);
    EXPECT_EQ(o.bit_rate, c.bit_rate);
    EXPECT_EQ(o.audio, c.audio);
    EXPECT_EQ(o.overwrite, c.overwrite);
    EXPECT_EQ(o.streams, c.streams);
    EXPECT_EQ(o.path, c.path);
    EXPECT_EQ(o.codec, c.codec);
    EXPECT_EQ(o.pixel_format, c.pixel_format);
    // The record was zeroed first: nothing of the old bytes survives behind a text.
    for (size_t i = strlen(o.mode); i < sizeof o.mode; ++i) ASSERT_EQ(o.mode[i], 0);
    // Starts at the terminator, so with a path of 1023 bytes it still checks the final byte of the
    // buffer.
    for (size_t i = strlen(o.transforms); i < sizeof o.transforms; ++i)
      ASSERT_EQ(o.transforms[i], 0);
    // Short names leave most of the buffer unused: after "slow", the bytes from index 4 on must be
    // zero and not 0xAA.
    for (size_t i = strlen(o.preset); i < sizeof o.preset; ++i) ASSERT_EQ(o.preset[i], 0);
  }
}

// A null pointer is a valid way to ask for the defaults, not an error.
TEST(ParseOptions, NullTextKeepsTheDefaults) {
  StabilizeOptions o;
  ASSERT_TRUE(parse_options(nullptr, &o).ok());
  StabilizeOptions d;
  default_options(&d);
  // Compares all bytes, padding included. Both records start uninitialized, so this holds only if
  // both calls also write the gaps between fields alike; assigning the fields one by one would not
  // ensure that.
  EXPECT_EQ(memcmp(&o, &d, sizeof o), 0);
  // The comparison above would also pass if both records were wrong in the same way, so two known
  // defaults are checked directly.
  EXPECT_STREQ(d.mode, "smooth");
  EXPECT_EQ(d.strength, 5);
}

// Deep nesting is a valid document and must not exhaust the stack.
TEST(ParseOptions, DeepNestingParses) {
  // 100,000 arrays inside one another under an unknown key. A parser that recursed once per level
  // could run out of stack here.
  const std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  StabilizeOptions o;
  EXPECT_TRUE(parse_options(deep.c_str(), &o).ok());
  // The nested value belongs to a key the parser ignores, so the default must remain.
  EXPECT_EQ(o.strength, 5);
  // The same depth without closing brackets. Failure has to be reported through the status, which
  // means unwinding or freeing all those open levels without a crash too.
  const std::string open = std::string(100000, '[');
  EXPECT_FALSE(parse_options(open.c_str(), &o).ok());
}

}  // namespace

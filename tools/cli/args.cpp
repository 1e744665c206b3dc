/*
 * Turns a command's argv into its argument struct, or into a one-line message on stderr and the
 * usage exit status. Each command's parser builds a table of long options and hands it to
 * parse_with together with a handler that checks and stores one value at a time. parse_with looks
 * for ffmpeg spellings, then lets getopt_long scan, and collects whatever is not an option as
 * files. Rules that span several options or the number of files are checked only after the scan,
 * because options may come in any order. The scan works on getopt's process-wide variables, so two
 * parses must not run at once.
 */
#include "args.h"

#include <getopt.h>
#include <morvane.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <span>

namespace {

// The help texts are written with fputs, not as printf formats, so a percent sign in them would
// need no doubling.
const char kMainHelp[] =
    "usage: morvane COMMAND [OPTIONS] ...\n"
    "\n"
    "commands:\n"
    "  probe FILE               print a video's properties as JSON\n"
    "  analyze FILE             measure the camera path and print the analysis document\n"
    "  stabilize IN [OUT]       render a steadied copy of IN, analysing it first\n"
    "  stabilize IN... -o DIR   a batch: each IN into DIR/NAME-stabilized.mp4\n"
    "  version                  print the version\n"
    "\n"
    "  -h, --help               this help; 'morvane COMMAND --help' lists a command's options\n"
    "  -V, --version            print the version\n"
    "\n"
    "Documents go to stdout, one JSON document per line; messages and progress go\n"
    "to stderr. Exit status: 0 done, 1 failed, 2 usage error, 130 cancelled (Ctrl-C).\n";

const char kProbeHelp[] =
    "usage: morvane probe [OPTIONS] FILE\n"
    "\n"
    "Prints FILE's duration, picture size, frame rate, codec, audio, size and bit\n"
    "rate as a JSON document.\n"
    "\n"
    "      --loglevel LEVEL     FFmpeg's messages: quiet, error (the default),\n"
    "                           warning or info\n"
    "  -h, --help               this help\n"
    "  -V, --version            print the version\n";

const char kVersionHelp[] =
    "usage: morvane version\n"
    "\n"
    "Prints the version of the library and of the FFmpeg headers it was built with.\n";

const char kAnalyzeHelp[] =
    "usage: morvane analyze [OPTIONS] FILE\n"
    "\n"
    "Measures FILE's camera path and prints the analysis document. Its transforms\n"
    "and settings files stay where the document says, in the temporary directory,\n"
    "unless -o names a place for the transforms.\n"
    "\n"
    "  -o, --output FILE        copy the transforms to FILE (e.g. clip.trf) and remove\n"
    "                           the temporary files\n"
    "      --settings PATH      write the settings file to PATH\n"
    "  -y, --overwrite          replace files that already exist\n"
    "  -n, --no-overwrite       refuse to replace an existing file (the default)\n"
    "  -q, --quiet              no progress, no summary, no messages of FFmpeg\n"
    "      --loglevel LEVEL     FFmpeg's messages, each naming its file: quiet,\n"
    "                           error (the default), warning or info\n"
    "      --progress=json      the library's progress documents on stdout, one per line\n"
    "  -h, --help               this help\n"
    "  -V, --version            print the version\n";

const char kStabilizeHelp[] =
    "usage: morvane stabilize [OPTIONS] IN [OUT]\n"
    "       morvane stabilize [OPTIONS] IN... -o DIR\n"
    "\n"
    "Renders a steadied copy of IN into OUT (default: IN-stabilized.mp4 beside IN),\n"
    "analysing IN first unless --transforms names its camera path, and prints the\n"
    "result document. OUT's extension picks the container: .mp4 .m4v .mkv take\n"
    "every codec, .webm VP9 and AV1 (with Opus sound), .mov and .ts H.264 and\n"
    "H.265, .avi H.264. Everything that can be checked is checked before the work starts.\n"
    "\n"
    "  -s, --strength N         smoothing strength 0 to 10 (default 5; a fraction\n"
    "                           rounds to the nearest whole strength): more holds the\n"
    "                           camera steadier and crops more\n"
    "      --path KIND          optimal (the default): the camera held still where it\n"
    "                           can, panning at one speed where it must and easing\n"
    "                           between, within the crop the average takes; average:\n"
    "                           the moving average of the camera path\n"
    "      --crop max           no zoom: keep the whole picture, borders may show\n"
    "      --no-sharpen         do not sharpen the rendered frames\n"
    "      --codec NAME         the video codec: h264 (default), h265, av1 or vp9\n"
    "      --pixel-format source  keep the input's bit depth and chroma for H.264 too\n"
    "                           (High 10, 4:2:2, 4:4:4); the other codecs keep them\n"
    "                           anyway, and H.264 is 8-bit 4:2:0 without it\n"
    "      --crf N              constant quality, 0 (lossless) to 51, instead of a bit\n"
    "                           rate (on H.264's scale, mapped onto the codec's own)\n"
    "      --preset NAME        encoder preset: ultrafast superfast veryfast faster\n"
    "                           fast (default) medium slow slower veryslow placebo\n"
    "                           (for the other codecs, their nearest speed)\n"
    "      --bitrate N[k|M]     video bit rate in bit/s, e.g. 2500k or 4M\n"
    "      --audio MODE         aac (re-encode, the default), copy (keep the input's\n"
    "                           packets where the container takes them) or none\n"
    "      --no-audio           leave the audio out (the same as --audio none)\n"
    "      --streams SET        all (the default: every audio track by --audio, and\n"
    "                           the subtitles, data and attachments OUT's container\n"
    "                           takes; what it cannot take is named) or first (the\n"
    "                           first audio track alone)\n"
    "      --transforms PATH    the camera path from an earlier analysis\n"
    "      --report FILE        write FILE.json, FILE.csv or FILE.svg: per frame the\n"
    "                           camera path, the smoothed path, the correction and\n"
    "                           the motion before and after, plus the zoom, the crop,\n"
    "                           the shakiness before and after and any warning about\n"
    "                           the measurement (the result is analysed too); may\n"
    "                           be given more than once; one input only\n"
    "  -o, --output PATH        OUT for one input; for several inputs, or when PATH\n"
    "                           ends in /, the directory each goes into as\n"
    "                           NAME-stabilized.mp4 (NAME-2-stabilized.mp4, ... for a\n"
    "                           NAME that came before)\n"
    "      --output-dir DIR     the directory, whatever the number of inputs\n"
    "      --extension EXT      the container of the outputs the command names:\n"
    "                           mp4 (default), mov, m4v, mkv, webm, avi or ts\n"
    "  -j, --jobs N             stabilize up to N files at once, 1 to 8 (default 1)\n"
    "  -y, --overwrite          replace outputs that already exist\n"
    "  -n, --no-overwrite       an output that exists fails (the default)\n"
    "      --skip-existing      leave outputs that exist alone and skip their work\n"
    "  -q, --quiet              no progress, no summary, no messages of FFmpeg\n"
    "      --loglevel LEVEL     FFmpeg's messages, each naming its file: quiet,\n"
    "                           error (the default), warning or info\n"
    "      --progress=json      the library's progress documents on stdout, one per line\n"
    "  -h, --help               this help\n"
    "  -V, --version            print the version\n"
    "\n"
    "Into a directory every line on stdout, progress and result alike, names its\n"
    "input first, and a line on stderr sums the batch up at its end. The exit\n"
    "status is 1 when any file failed, 130 after Ctrl-C, which cancels every job\n"
    "and removes their partial outputs.\n";

// The accepted words of each option are spelled out again in its refusal message and in
// kStabilizeHelp, so a new word has to be added in all three places.
const char* const kAudioModes[] = {"aac", "copy", "none"};
const char* const kStreamSets[] = {"all", "first"};
const char* const kPathKinds[] = {"optimal", "average"};
const char* const kCodecs[] = {"h264", "h265", "av1", "vp9"};
const char* const kPresets[] = {"ultrafast", "superfast", "veryfast", "faster",   "fast",
                                "medium",    "slow",      "slower",   "veryslow", "placebo"};
// The refusal of --jobs and the help text both write this limit as the digit 8; they do not follow
// a change made here.
constexpr int kMostJobs = 8;
// The library takes video bit rates from 1000 bit/s to 2,000,000,000 bit/s.
constexpr long long kLeastBitrate = 1000;
constexpr long long kMostBitrate = 2'000'000'000;

// Returns the exit status it has reported, so a caller can print the message and set its result in
// one expression.
int usage_error(const char* command, const std::string& message) {
  fprintf(stderr, "morvane: %s: %s (see 'morvane %s --help')\n", command, message.c_str(), command);
  return kExitUsage;
}

// A decimal number from low to high, a fraction allowed: no sign but a
// leading minus, no exponent, no hexadecimal, no infinity.
bool decimal_number(const char* text, double low, double high, double& out) {
  // Demanding a digit first, or right after the minus, turns away what strtod would accept on its
  // own: leading blanks, a plus, "inf" and "nan". It also refuses an empty text and ".5", while
  // "0.5" passes.
  if (!isdigit(static_cast<unsigned char>(text[text[0] == '-' ? 1 : 0]))) return false;
  // This keeps out exponents and hexadecimal, as in "1e1" or "0x5". A text like "1-2" gets through
  // here, but strtod stops at the second sign and the end check below refuses it.
  for (const char* c = text; *c; ++c)
    if (!isdigit(static_cast<unsigned char>(*c)) && *c != '.' && *c != '-') return false;
  char* end = nullptr;
  errno = 0;
  const double value = strtod(text, &end);
  // The range is tested in the negated form so that a value that compares false with everything
  // would be refused too. On any refusal out keeps its former value, which is how a default
  // survives.
  if (errno != 0 || *end != '\0' || !(value >= low && value <= high)) return false;
  out = value;
  return true;
}

bool whole_number(const char* text, long low, long high, int& out) {
  char* end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  // end == text catches a text without digits, the empty one included, and *end catches leftovers,
  // so "20.5" fails at its point. errno reports a number too large for long. The callers' bounds,
  // at most 0 to 51, make the cast to int below lossless.
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
  out = static_cast<int>(value);
  return true;
}

// N, Nk or NM, N a positive number (a fraction only with a suffix).
bool bit_rate(const char* text, long long& out) {
  char* end = nullptr;
  errno = 0;
  const double value = strtod(text, &end);
  // strtod also understands exponents and hexadecimal, so their letters are searched for in the
  // whole text. Zero, negative numbers and "nan" all fail the single test !(value > 0); "inf"
  // passes it and is stopped by the upper limit below.
  if (errno != 0 || end == text || !(value > 0) || text[0] == '+' || strchr(text, 'e') ||
      strchr(text, 'E') || strchr(text, 'x') || strchr(text, 'X'))
    return false;
  double scale = 1;
  // Thousands may be written k or K, but millions only M: a small m stays unread and the end check
  // refuses it.
  if (*end == 'k' || *end == 'K') {
    scale = 1e3;
    ++end;
  } else if (*end == 'M') {
    scale = 1e6;
    ++end;
  }
  if (*end != '\0') return false;
  const double bits = value * scale;
  // The result must be a whole number of bits within the library's limits. "2.5k" gives 2500 and
  // passes, "2500.5" is not whole, and "0.5k" gives 500, which is below kLeastBitrate. Checking
  // the range before the cast also keeps the conversion to long long defined.
  if (bits != std::floor(bits) || bits < static_cast<double>(kLeastBitrate) ||
      bits > static_cast<double>(kMostBitrate))
    return false;
  out = static_cast<long long>(bits);
  return true;
}

bool one_of(const char* text, std::span<const char* const> values) {
  for (const char* v : values)
    if (strcmp(text, v) == 0) return true;
  return false;
}

bool has_report_extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: in "runs.json/report" the only dot does,
  // so the file has no extension. The comparison that follows is case-sensitive, so ".JSON" is
  // refused.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string ext = path.substr(dot);
  return ext == ".json" || ext == ".csv" || ext == ".svg";
}

// Options every command knows.
enum : int {
  kHelp = 'h',
  kVersion = 'V',
  kQuiet = 'q',
  kOverwrite = 'y',
  kNoOverwrite = 'n',
  // Options without a letter are numbered from 1000, above every character code, so they cannot
  // collide with the letters, including 's', 'o' and 'j' used directly in the tables, nor with the
  // '?' and ':' that getopt_long returns for errors.
  kProgress = 1000,
  kLogLevel,
  kSettings,
  kCrop,
  kNoSharpen,
  kNoAudio,
  kAudio,
  kStreams,
  kCrf,
  kPreset,
  kCodec,
  kPixelFormat,
  kBitrate,
  kTransforms,
  kReport,
  kOutputDir,
  kExtension,
  kSkipExisting,
  kPath,
};

// Returns an empty text when the option was taken, else the usage error.
using Handler = std::function<std::string(int option, const char* value)>;

// Options as ffmpeg spells them, with what this command says instead. The
// long options of the command itself, written with one dash, get their own
// hint.
struct Habit {
  const char* spelling;
  const char* option;  // the command's own option that does the same
  const char* hint;    // else what to say
};
// The spelling must match in full, so "-b" does not catch "-b:v". A row whose option the command
// at hand lacks is passed over: "-an" under probe gets no suggestion from here and is left to
// getopt's own refusal.
const Habit kFfmpegHabits[] = {
    {"-i", nullptr, "name the input without -i"},
    {"-b:v", "--bitrate", nullptr},
    {"-b", "--bitrate", nullptr},
    {"-vb", "--bitrate", nullptr},
    {"-an", "--no-audio", nullptr},
    {"-c:a", "--audio", nullptr},
    {"-acodec", "--audio", nullptr},
    {"-codec:a", "--audio", nullptr},
    {"-c:v", "--codec", nullptr},
    {"-vcodec", "--codec", nullptr},
    {"-pix_fmt", "--pixel-format", nullptr},
    {"-f", "--extension", nullptr},
    {"-v", "--loglevel", nullptr},
};

bool has_long_option(const std::vector<option>& long_options, const std::string& name) {
  // The table's end mark has a null name, which must not reach the string comparison.
  for (const option& o : long_options)
    if (o.name && name == o.name) return true;
  return false;
}

bool takes_value(const std::vector<option>& long_options, const char* short_options,
                 const char* arg) {
  if (arg[0] == '-' && arg[1] == '-') {
    // With "--crf=20" the value is part of the same argument, so the next one is not consumed.
    if (strchr(arg, '=')) return false;
    for (const option& o : long_options)
      if (o.name && strcmp(arg + 2, o.name) == 0) return o.has_arg == required_argument;
    return false;
  }
  // Only a lone letter takes the next argument: "-s" does, while "-s5" already carries its value.
  // In the getopt string a letter that takes a value is followed by a colon, as in "s:".
  const char* at = arg[1] && !arg[2] ? strchr(short_options, arg[1]) : nullptr;
  return at && at[1] == ':';
}

// An argument that an ffmpeg user would write: "-crf 20" for "--crf 20".
// getopt would read it as a bundle of one-letter options and blame the
// first letter, so these are found before it runs.
std::string ffmpeg_habit(const std::vector<option>& long_options, const char* short_options,
                         int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // After "--" everything is a file name, even if it looks like an option.
    if (strcmp(arg, "--") == 0) break;
    if (arg[0] != '-' || arg[1] == '-' || arg[1] == '\0') {
      if (takes_value(long_options, short_options, arg)) ++i;
      continue;
    }
    // Cutting at the equals sign lets "-crf=20" be recognised, and named in the message, as
    // "-crf".
    const std::string given = std::string(arg).substr(0, strcspn(arg, "="));
    for (const Habit& h : kFfmpegHabits) {
      if (given != h.spelling) continue;
      // The table of habits stores option names with their two dashes for the message; the long
      // option table has them without, hence the + 2.
      if (h.option && has_long_option(long_options, h.option + 2))
        return "unknown option '" + given + "': did you mean " + h.option + "?";
      if (h.hint) return "unknown option '" + given + "': " + h.hint;
    }
    // Catches the command's own long options written with one dash: "-crf" is looked up as "crf"
    // and answered with "--crf". A real bundle such as "-qy" matches no long name and goes on to
    // getopt.
    if (given.size() > 2 && has_long_option(long_options, given.substr(1)))
      return "unknown option '" + given + "': did you mean -" + given + "?";
    // The value of a known option is not examined, just as getopt would take it whatever it looks
    // like: in "-o -an" the second word is the output's name, not a habit to correct.
    if (takes_value(long_options, short_options, arg)) ++i;
  }
  return "";
}

// Runs getopt_long over the command's arguments (argv[0] is the command's
// name). Options may come after the files; "--" ends them.
Parsed parse_with(const char* command, const char* help, const char* short_options,
                  const std::vector<option>& long_options, int argc, char** argv,
                  const Handler& handle, std::vector<std::string>& files) {
  // Every early return below leaves run unset, whether help was printed or an error reported.
  // Callers must look at run before they use the files or the stored values.
  Parsed parsed;
  if (const std::string habit = ffmpeg_habit(long_options, short_options, argc, argv);
      !habit.empty()) {
    // Help and version still win, wherever they stand.
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
      if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
        fputs(help, stdout);
        return parsed;
      }
    }
    parsed.status = usage_error(command, habit);
    return parsed;
  }
  // For glibc, 0 rather than 1 also discards the position inside a bundle of letters and makes it
  // read the leading characters of short_options again.
  optind = 0;  // a fresh scan
  opterr = 0;  // the messages below instead of getopt's
  for (;;) {
    // The short option strings all start with a colon, which makes getopt_long return ':' for a
    // missing value and keep '?' for the other errors. As it scans, it moves files behind the
    // options in argv.
    const int c = getopt_long(argc, argv, short_options, long_options.data(), nullptr);
    if (c == -1) break;
    if (c == kHelp) {
      fputs(help, stdout);
      return parsed;
    }
    if (c == kVersion) {
      print_version();
      return parsed;
    }
    const char* given = argv[optind - 1];
    if (c == '?') {
      // optopt is 0 for an unknown long option, so the argument is quoted as typed. It is not 0
      // when a long flag is given a value it does not take: "--quiet=1" comes here with optopt
      // 'q', and the test for two dashes keeps the message from blaming "-q".
      const std::string name = optopt && strncmp(given, "--", 2) != 0
                                   ? std::string("-") + static_cast<char>(optopt)
                                   : std::string(given);
      parsed.status = usage_error(command, "unknown option '" + name + "'");
      return parsed;
    }
    if (c == ':') {
      // For a long option optopt may be one of the numbers from 1000 up, which is no character, so
      // the typed text is used. "--crf" at the end of the line gives "--crf needs a value".
      const std::string name = strncmp(given, "--", 2) == 0
                                   ? std::string(given)
                                   : std::string("-") + static_cast<char>(optopt);
      parsed.status = usage_error(command, name + " needs a value");
      return parsed;
    }
    // optarg is null for an option that takes no value, so a handler may read value only for
    // options marked required_argument. The values of earlier options are already stored when a
    // later one is refused.
    const std::string problem = handle(c, optarg);
    // The first problem ends the scan, so order matters: "--crf 99 --help" reports the number,
    // while "--help --crf 99" prints the help.
    if (!problem.empty()) {
      parsed.status = usage_error(command, problem);
      return parsed;
    }
  }
  // After the scan the files stand together from optind on, in the order they were given,
  // including those after "--".
  for (int i = optind; i < argc; ++i) files.emplace_back(argv[i]);
  parsed.run = true;
  return parsed;
}

const char kLogLevelValues[] = "--loglevel takes quiet, error, warning or info";

// For checks that fail after a successful scan: the new Parsed replaces the one whose run is
// already true.
Parsed refuse(const char* command, const std::string& message) {
  return Parsed{false, usage_error(command, message)};
}

// The flags for existing files write one field, so the last one given wins: "-y -n" ends as
// kRefuse. Command handlers call this for the options they do not know themselves.
std::string common_flag(CommonFlags& common, int option, const char* value) {
  switch (option) {
    case kQuiet:
      common.quiet = true;
      return "";
    case kOverwrite:
      common.existing = Existing::kReplace;
      return "";
    case kNoOverwrite:
      common.existing = Existing::kRefuse;
      return "";
    case kSkipExisting:
      common.existing = Existing::kSkip;
      return "";
    case kProgress:
      if (strcmp(value, "json") != 0) return "--progress takes the value json";
      common.json_progress = true;
      return "";
    case kLogLevel:
      return parse_log_level(value, common.loglevel) ? "" : kLogLevelValues;
    default:
      return "unknown option";
  }
}

// The command's own long options, those of every job command, and the end mark.
std::vector<option> job_options(std::initializer_list<option> own) {
  std::vector<option> all = {{"help", no_argument, nullptr, kHelp},
                             {"version", no_argument, nullptr, kVersion},
                             {"quiet", no_argument, nullptr, kQuiet},
                             {"overwrite", no_argument, nullptr, kOverwrite},
                             {"no-overwrite", no_argument, nullptr, kNoOverwrite},
                             {"progress", required_argument, nullptr, kProgress},
                             {"loglevel", required_argument, nullptr, kLogLevel}};
  all.insert(all.end(), own);
  // getopt_long finds the table's end by this all-null entry, so the command's own options have to
  // be inserted before it.
  all.push_back({nullptr, 0, nullptr, 0});
  return all;
}

// A command with no options of its own, only -h and -V.
Parsed parse_plain(const char* command, const char* help, int argc, char** argv,
                   std::vector<std::string>& files) {
  const std::vector<option> longs = {{"help", no_argument, nullptr, kHelp},
                                     {"version", no_argument, nullptr, kVersion},
                                     {nullptr, 0, nullptr, 0}};
  // parse_with deals with help and version itself and the table holds nothing else, so this
  // handler only fills the parameter.
  return parse_with(
      command, help, ":hV", longs, argc, argv,
      [](int, const char*) { return std::string("unknown option"); }, files);
}

}  // namespace

void print_main_help() { fputs(kMainHelp, stdout); }

void print_version() { printf("morvane %s\n", morvane_version()); }

// For errors that belong to no single command, which is why it points to the main help.
int main_usage_error(const std::string& message) {
  fprintf(stderr, "morvane: %s (see 'morvane --help')\n", message.c_str());
  return kExitUsage;
}

Parsed parse_probe(int argc, char** argv, std::string& file, LogLevel& loglevel) {
  // The table is written out instead of using job_options because probe has no progress, quiet or
  // overwrite flags; giving one is an unknown option here.
  const std::vector<option> longs = {{"help", no_argument, nullptr, kHelp},
                                     {"version", no_argument, nullptr, kVersion},
                                     {"loglevel", required_argument, nullptr, kLogLevel},
                                     {nullptr, 0, nullptr, 0}};
  std::vector<std::string> files;
  Parsed parsed = parse_with(
      "probe", kProbeHelp, ":hV", longs, argc, argv,
      [&](int option, const char* value) -> std::string {
        // A level that parses ends here. The next line is reached only on failure and picks the
        // message by the option.
        if (option == kLogLevel && parse_log_level(value, loglevel)) return "";
        return option == kLogLevel ? kLogLevelValues : "unknown option";
      },
      files);
  if (!parsed.run) return parsed;
  if (files.size() != 1) return refuse("probe", "takes one FILE");
  file = files[0];
  // getopt treats a lone "-" as a file name, so it arrives here and has to be refused by hand.
  if (file == "-") return refuse("probe", "input must be a file");
  return parsed;
}

Parsed parse_version(int argc, char** argv) {
  std::vector<std::string> files;
  Parsed parsed = parse_plain("version", kVersionHelp, argc, argv, files);
  // The files are gathered only to be refused. Testing run first keeps a usage error from
  // following the text that --help has just printed.
  if (parsed.run && !files.empty()) return refuse("version", "takes no arguments");
  return parsed;
}

Parsed parse_analyze(int argc, char** argv, AnalyzeArgs& args) {
  // "output" carries the value 'o', so -o and --output reach the handler as the same option.
  const std::vector<option> longs =
      job_options({{"output", required_argument, nullptr, 'o'},
                   {"settings", required_argument, nullptr, kSettings}});
  std::vector<std::string> files;
  Parsed parsed = parse_with(
      "analyze", kAnalyzeHelp, ":hVqyno:", longs, argc, argv,
      [&](int option, const char* value) -> std::string {
        if (option == 'o') {
          // getopt accepts an empty value, as in "--output=", so each option that names a path
          // checks for it.
          if (!*value) return "-o needs a FILE";
          if (strcmp(value, "-") == 0) return "-o needs a FILE: the document alone goes to stdout";
          args.copy_to = value;
          return "";
        }
        if (option == kSettings) {
          if (!*value) return "--settings needs a PATH";
          args.settings = value;
          return "";
        }
        return common_flag(args.common, option, value);
      },
      files);
  if (!parsed.run) return parsed;
  if (files.size() != 1)
    return refuse("analyze", files.empty() ? "needs a FILE" : "takes one FILE");
  args.input = files[0];
  // An empty argument still counts as a file, for example from a quoted shell variable that is not
  // set, so the count above does not catch it.
  if (args.input.empty()) return refuse("analyze", "the FILE is an empty text");
  if (args.input == "-") return refuse("analyze", "input must be a file");
  return parsed;
}

namespace {

// Where the outputs go: -o is OUT for one input, the directory for several
// or with a trailing slash; --output-dir is always the directory; a second
// file after one input is OUT. An OUT that ends in a slash is a directory too.
std::string place_outputs(const std::vector<std::string>& files, const std::string& o,
                          StabilizeArgs& args) {
  // Needs at least one file and no empty names, because files[0] and back() are used unchecked;
  // parse_stabilize tests both before it calls this.
  if (!o.empty() && !args.output_dir.empty()) return "-o and --output-dir: give one";
  if (!o.empty()) {
    // "a.mp4 -o out" makes out the file, "a.mp4 -o out/" the directory, and "a.mp4 b.mp4 -o out"
    // the directory again because there are two inputs.
    if (files.size() > 1 || o.back() == '/') {
      args.output_dir = o;
    } else {
      args.output = o;
    }
  }
  // Once an option has named the place, no file is taken as OUT: "a.mp4 b.mp4 --output-dir d" has
  // two inputs.
  if (!args.output_dir.empty() || !args.output.empty()) {
    args.inputs = files;
    return "";
  }
  // Without such an option two files always mean IN and OUT, never two inputs. With a single file
  // both output and output_dir stay empty.
  if (files.size() > 2) return "takes IN and OUT; several inputs need -o DIR";
  args.inputs = {files[0]};
  if (files.size() == 2) {
    if (files[1].back() == '/')
      args.output_dir = files[1];
    else
      args.output = files[1];
  }
  return "";
}

}  // namespace

// Adding a half and truncating rounds halves up: 4.4 gives 4 and 4.5 gives 5. That holds only for
// numbers that are not negative, which the 0 to 10 check of --strength ensures.
int strength_used(double strength) { return static_cast<int>(strength + 0.5); }

Parsed parse_stabilize(int argc, char** argv, StabilizeArgs& args) {
  const std::vector<option> longs =
      job_options({{"strength", required_argument, nullptr, 's'},
                   {"crop", required_argument, nullptr, kCrop},
                   {"no-sharpen", no_argument, nullptr, kNoSharpen},
                   {"no-audio", no_argument, nullptr, kNoAudio},
                   {"audio", required_argument, nullptr, kAudio},
                   {"streams", required_argument, nullptr, kStreams},
                   {"crf", required_argument, nullptr, kCrf},
                   {"preset", required_argument, nullptr, kPreset},
                   {"codec", required_argument, nullptr, kCodec},
                   {"pixel-format", required_argument, nullptr, kPixelFormat},
                   {"bitrate", required_argument, nullptr, kBitrate},
                   {"transforms", required_argument, nullptr, kTransforms},
                   {"path", required_argument, nullptr, kPath},
                   {"report", required_argument, nullptr, kReport},
                   {"output", required_argument, nullptr, 'o'},
                   {"output-dir", required_argument, nullptr, kOutputDir},
                   {"extension", required_argument, nullptr, kExtension},
                   {"skip-existing", no_argument, nullptr, kSkipExisting},
                   {"jobs", required_argument, nullptr, 'j'}});
  std::vector<std::string> files;
  // Kept apart from args because -o can mean a file or a directory, and which one is known only
  // when all files have been counted.
  std::string o;
  Parsed parsed = parse_with(
      "stabilize", kStabilizeHelp, ":hVqyns:o:j:", longs, argc, argv,
      [&](int option, const char* value) -> std::string {
        switch (option) {
          case 's':
            // The fraction is stored as given; strength_used does the rounding.
            return decimal_number(value, 0, 10, args.strength)
                       ? ""
                       : "--strength takes a number from 0 to 10";
          case kCrop:
            if (strcmp(value, "max") != 0) return "--crop takes the value max";
            args.crop_max = true;
            return "";
          case kNoSharpen:
            args.sharpen = false;
            return "";
          case kNoAudio:
            // Shares its field with --audio, so the later of the two wins: "--no-audio --audio
            // copy" ends as copy.
            args.audio = "none";
            return "";
          case kAudio:
            if (!one_of(value, kAudioModes)) return "--audio takes aac, copy or none";
            args.audio = value;
            return "";
          case kStreams:
            if (!one_of(value, kStreamSets)) return "--streams takes all or first";
            args.streams = value;
            return "";
          case kCrf:
            return whole_number(value, 0, 51, args.crf) ? ""
                                                        : "--crf takes a whole number from 0 to 51";
          case kPreset:
            if (!one_of(value, kPresets))
              return "--preset takes ultrafast, superfast, veryfast, faster, fast, medium, slow, "
                     "slower, veryslow or placebo";
            args.preset = value;
            return "";
          case kCodec:
            if (!one_of(value, kCodecs)) return "--codec takes h264, h265, av1 or vp9";
            args.codec = value;
            return "";
          case kPixelFormat:
            if (strcmp(value, "source") != 0 && strcmp(value, "auto") != 0)
              return "--pixel-format takes source or auto";
            args.pixel_format = value;
            return "";
          case kBitrate:
            return bit_rate(value, args.bitrate)
                       ? ""
                       : "--bitrate takes a positive number of bit/s, with k or M for "
                         "thousands or millions (e.g. 2500k), from 1k to 2000M";
          case kPath:
            if (!one_of(value, kPathKinds)) return "--path takes optimal or average";
            args.path = value;
            return "";
          case kTransforms:
            if (!*value) return "--transforms needs a PATH";
            args.transforms = value;
            return "";
          case kReport:
            if (!has_report_extension(value))
              return "--report needs a FILE ending in .json, .csv or .svg";
            // Repeated reports add up, whereas a repeated option of the other kinds replaces its
            // earlier value.
            args.reports.emplace_back(value);
            return "";
          case 'o':
            if (!*value) return "-o needs a FILE or a DIR";
            o = value;
            return "";
          case kOutputDir:
            if (!*value) return "--output-dir needs a DIR";
            args.output_dir = value;
            return "";
          case kExtension:
            // video_extension answers an unknown name with an empty text, which serves as the
            // error signal here.
            args.extension = video_extension(value);
            return args.extension.empty() ? "--extension takes mp4, mov, m4v, mkv, webm, avi or ts"
                                          : "";
          case 'j':
            return whole_number(value, 1, kMostJobs, args.jobs)
                       ? ""
                       : "--jobs takes a whole number from 1 to 8";
          default:
            return common_flag(args.common, option, value);
        }
      },
      files);
  if (!parsed.run) return parsed;
  if (files.empty()) return refuse("stabilize", "needs an input file");
  // Must come before place_outputs, which looks at the last character of the second file.
  for (const std::string& f : files) {
    if (f.empty()) return refuse("stabilize", "a file name is an empty text");
  }
  if (const std::string problem = place_outputs(files, o, args); !problem.empty())
    return refuse("stabilize", problem);
  // Goes through args.inputs rather than files, so that in "a.mp4 -" the dash counts as OUT and
  // gets the message about output below.
  for (const std::string& f : args.inputs)
    if (f == "-")
      return refuse("stabilize", "input must be a seekable file: the video is read twice");
  if (args.output == "-")
    return refuse("stabilize", "output must be a file: the video is not written to stdout");
  // Has to run before the default is filled in. With ".mp4" already set, every command that names
  // an OUT would be refused as if --extension had been given.
  if (!args.output.empty() && !args.extension.empty())
    return refuse("stabilize", "--extension is for the names the command makes; OUT has its own");
  if (args.extension.empty()) args.extension = ".mp4";
  // Counts the inputs and not the files: "IN OUT" has two files but one input, and may have
  // reports.
  if (!args.reports.empty() && args.inputs.size() != 1)
    return refuse("stabilize", "--report takes one input");
  return parsed;
}

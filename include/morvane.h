/*
 * morvane: video stabilisation behind a plain C interface.
 *
 * A stabilisation takes two jobs: an analysis, which measures the camera
 * path of a video and writes it to a transforms file, and a stabilisation,
 * which renders a new video along the smoothed path. Each job runs on a
 * worker thread of its own; the host polls it and reads JSON documents.
 *
 * Every text returned here is owned by the library; the host never frees
 * one. Per-thread texts (last error, progress, probe, blocking replies)
 * belong to the calling thread; a job's result belongs to the job.
 * Job ids are 0 to 15; at most 16 jobs exist (running or finished but not
 * yet freed) at a time. Every call may be made from any thread.
 *
 * Paths are local file names of at most 1023 bytes, never URLs: a name
 * such as "tcp://h:1.ts" or "clip:1.mp4" is a file like any other, and no
 * file that an input names (a playlist's or a concat list's entries) is
 * opened. A longer path is refused by the start call, never shortened. A
 * pipe or a device may be an input or an output; every wait on one ends
 * within about a second of morvane_cancel.
 *
 * Links. A file the library writes (an output, a settings file) is reached
 * through the links at its path as the kernel's guard for shared
 * directories would allow (fs.protected_symlinks), whatever that setting
 * is: in a sticky directory that everyone may write, such as /tmp, only a
 * link that belongs to the caller or to the directory's owner is followed.
 * A link to nothing is never followed, as it would create a file wherever
 * it points. Either refusal fails the job with a message that names the
 * file ("cannot open output file %s: a link of another user in a shared
 * directory", "...: a link to nothing"; "cannot write settings %s: ...").
 *
 * Documents. Every reply is one flat JSON object, its members always in
 * the order listed below. Numbers with a fraction are written in fixed
 * point with the decimals given (never with an exponent; NaN as 0, values
 * held to +-1e12); whole numbers as integers. In strings a double quote and
 * a backslash are escaped and bytes 1 to 31 written as \u00XX; valid UTF-8
 * passes as it is, and each byte of a path that is not part of valid UTF-8
 * is written as \u0080..\u00ff, its value, so every document is valid
 * UTF-8 JSON. No document is ever cut.
 *
 * Names in documents. One rule holds for every document the library reads
 * (the options, its settings files) and writes: in a string, \u0080 to
 * \u00ff stands for that one byte, and everything else is UTF-8. So a name
 * the library reported, handed back as it was reported, names the same
 * file. A host writes a byte of a name that is no UTF-8 the same way
 * (\u00ff for the byte 0xff), and a character from U+0080 up as its UTF-8
 * bytes, as they stand (or escaped byte by byte, \u00c3\u00a9 for U+00E9);
 * \u00e9 would be the single byte 0xe9. Characters beyond U+00FF may be
 * escaped as JSON has it (\u65e5, surrogate pairs).
 *
 * "ok" is the JSON text "true" (a string, with quotes) in every success
 * document, and the boolean false in a failure document:
 *
 *   progress   {"state":2,"percent":40,"pass":"detect","frames_done":36,
 *               "frames_total":90}
 *     state         int, a MORVANE_JOB_* state (2 while running; an ended
 *                   job's progress shows its final state)
 *     percent       int, 0 to 99 while the job runs; an ended job keeps its
 *                   last value, so read the state, not the percentage
 *     pass          "detect" (an analysis, or a stabilisation opening its
 *                   input) or "transform" (a stabilisation rendering)
 *     frames_done   int >= 0, frames analysed or rendered so far
 *     frames_total  int >= 0, an estimate from the duration and the frame
 *                   rate; 0 while unknown
 *     An invalid id gives {"state":-1}.
 *
 *   analysis   ok "true"; shakiness (3 decimals, 0 to 1, see below);
 *              suggested_mode ("optical" when shakiness > 0.4, else
 *              "smooth"); suggested_strength (int 2 to 10: 10 x shakiness
 *              + 0.5, truncated; 0 when more than half of the frame pairs
 *              could not be measured); frames (int, frames analysed);
 *              max_shift_px (2 decimals >= 0: the largest block shift the
 *              measured pairs agreed on, full-size pixels); elapsed_ms
 *              (int); transforms_path (the transforms file written);
 *              settings_path (the settings file written); unmeasured_pairs
 *              (int: frame pairs whose motion could not be measured, for
 *              too little texture or agreement; the render fills their
 *              motion in from their neighbours); cuts (int: frame pairs
 *              whose pictures have nothing in common, each of which starts
 *              a new shot that the render smooths on its own).
 *
 *   stabilize  ok "true"; output (the output path as given); duration_s
 *              (3 decimals, seconds the output lasts); size_mb (2
 *              decimals, bytes / 1048576); crop_percent (1 decimal, 0 to
 *              40: (1 - zoom) x 100, the share of the width and of the
 *              height that the zoom leaves out); frames (int, frames
 *              written); elapsed_ms (int); audio (how the output's audio
 *              streams were made, in their order, separated by commas:
 *              "aac" or "opus" re-encoded, "copy" copied, e.g. "aac" or
 *              "copy,aac";
 *              "none" when the output has no audio); left_out (the input's
 *              streams that the output could not keep although the options
 *              asked for them, each as "index:type:codec" with the input's
 *              stream index, ffprobe's type and codec names, separated by
 *              commas, e.g. "3:subtitle:hdmv_pgs_subtitle,5:video:mjpeg";
 *              "" when every one was kept); codec (the video's: "h264",
 *              "h265", "av1" or "vp9"); pixel_format (the video's, in
 *              FFmpeg's names: "yuv420p", "yuv422p10le", ...).
 *
 *   failure    {"ok":false,"error":"..."}: the job's message (at most 511
 *              bytes before escaping; "" for a job cancelled without one).
 *              An invalid id gives {"ok":false,"error":"bad job"}.
 *
 *   probe      ok "true"; duration_s (3 decimals, seconds: the container's,
 *              else the video stream's); width, height (int, pixels);
 *              fps (3 decimals: the average frame rate, else the nominal
 *              one, else 30); has_audio (the literal true or false); codec
 *              (the video codec's name, at most 63 bytes, "?" when
 *              unknown); size_bytes (int, 0 when the size is unknown);
 *              bitrate (int, bit/s: the container's, else the video
 *              stream's, else 0).
 *
 * Shakiness: how much the camera shook from frame to frame, 0 (still) to 1
 * (very shaky), over the measured frame pairs alone: 0.6 x the mean
 * translation per pair (|dx| + |dy|, full-size pixels) / (min(width,
 * height) / 16) + 0.4 x the mean rotation per pair (radians) / 0.02, capped
 * at 1, each pair's motion taken less the mean motion of the measured pairs
 * of its shot within 7 pairs of it, so that a steady pan is no shake. A
 * mean step of a sixteenth of the shorter side alone gives 0.6.
 *
 * Finding the analysis. A stabilisation without a "transforms" option, and
 * without a "settings" option whose file names one, reads the transforms
 * file of the latest finished analysis of its input in this process, looked
 * up by the exact text of the input path: "./a.mp4" and "a.mp4" are two
 * inputs. The 8 most recently analysed inputs are kept; an analysis of an
 * input that is freed unfinished makes its entry forgotten, while a failed
 * or cancelled stabilisation leaves it for the next try.
 *
 * Temporary files. An analysis writes its transforms file, and its settings
 * file when no settings_path is given, under generated names
 * (mrn_<pid>-<64 random bits in hex>_<n>.trf and ..._settings.json) in
 * $TMPDIR when it names an existing directory by an absolute path (read at
 * each start call), else in /tmp/. They are created new (mode 0600);
 * nothing that stood at the name is followed or reused. morvane_free
 * removes them only for a job that did not finish, and only the files that
 * job itself created; a finished analysis's files stay until the host
 * removes them.
 *
 * What a killed host leaves. A process that ends without freeing its jobs
 * (kill -9, a crash) leaves what morvane_free would have removed: an
 * output's partial file, .NAME.mrn-XXXXXX.part beside the output's place,
 * and an analysis's temporary files, mrn_<pid>-..._<n>.trf and
 * mrn_<pid>-..._<n>_settings.json in the temporary directory. A job holds
 * an flock (LOCK_EX) on its partial file until the job ends, so a partial
 * file of that name that nobody holds locked is written by no job any more
 * and may be removed (the morvane command does so before it writes the same
 * output again); so may .NAME.mrn-XXXXXX.new, the name a partial file has
 * for a moment before it is locked, once it is some seconds old. Temporary
 * files whose <pid> names no running process may be removed too.
 */
#ifndef MORVANE_H
#define MORVANE_H

#if defined(MORVANE_BUILDING) && defined(__GNUC__)
#define MORVANE_API __attribute__((visibility("default")))
#else
#define MORVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Job states returned by morvane_status. */
#define MORVANE_JOB_RUNNING 2
#define MORVANE_JOB_DONE 3
#define MORVANE_JOB_CANCELLED 4
#define MORVANE_JOB_FAILED 5

/* The calling thread's last error, "" when the last clearing call
 * succeeded. The address stays valid for the thread's life; the text
 * changes with the thread's later calls. */
MORVANE_API const char *morvane_last_error(void);

/* Version text, e.g. "1.0.0 (libavformat 59.27.100, swscale 6)": the
 * library's version and the FFmpeg headers it was built against. Static;
 * the same address on every call. */
MORVANE_API const char *morvane_version(void);

/* Reads a media file's duration, picture size, frame rate, codec, audio
 * presence, size and bit rate. Returns 1 and stores a JSON document in
 * *out_json (a per-thread buffer, valid until this thread's next probe),
 * or 0 with the reason in the last error and NULL in *out_json (unless
 * out_json itself is NULL). Clears the last error at entry. Only a regular
 * file is probed ("open input: not a regular file"): the probe has no
 * cancel, so it waits for no pipe. */
MORVANE_API int morvane_probe(const char *input_path, const char **out_json);

/* Starts an analysis of input_path. settings_path (may be NULL or "")
 * names where the settings file goes; without one a temporary file is
 * used (see "Temporary files" above). A settings path that names the
 * input itself, however spelled, fails the job ("settings file is the
 * input file") before anything is written. Returns the job id 0..15, or -1
 * ("empty input", "input path too long", "settings path too long"), -2
 * ("too many sessions"), -9 ("thread start failed") with the message in
 * the last error. Clears the last error at entry. The
 * file is opened by the job, not here: a missing input shows up as a
 * failed job. */
MORVANE_API int morvane_analyze_start(const char *input_path, const char *settings_path);

/* Starts a stabilisation of input_path into output_path; the container
 * follows from the output's extension (.mp4 .mov .m4v .mkv .webm .avi .ts,
 * anything else gives MP4). .mp4 .m4v .mkv hold every codec, .webm VP9
 * and AV1, .mov and .ts H.264 and H.265, .avi H.264; a container that cannot
 * hold the codec fails the job at once, naming both and those that can:
 * "WebM (.webm) cannot hold H.264 video: use .mp4, .mov, .m4v, .mkv, .avi
 * or .ts". The video must have sides of at least 64 pixels ("unsupported
 * video WxH (need >=64)"). The output keeps the input's bit depth (8 bits,
 * or 10 for deeper samples) and chroma (4:2:0, 4:2:2, 4:4:4; RGB counts as
 * 4:4:4) where the codec takes them (see "pixel_format"), else 4:2:0; a
 * side that the chroma halves loses its last column or row when odd (which
 * the zoom's margin hides): 721x405 gives 720x404 in 4:2:0. The output
 * keeps the input's colour as it is tagged and as its samples are: range
 * (full range stays full range), primaries, transfer, matrix and chroma
 * location; only samples that the output cannot hold as they are (RGB) are
 * converted, at limited range with BT.709 from 720 rows up, else BT.601. Every output frame is
 * shown at its input frame's time, and the sound keeps its place against it; sound before the first
 * frame is cut. The output keeps, where its container can hold them: the file's tags (creation
 * time, location, title...; the "encoder" tag is the writing library's) and chapters; every audio
 * stream, by the "audio" rule; subtitle streams, copied where the container takes their codec, else
 * converted when they are text (SubRip into MP4's and QuickTime's timed
 * text, timed text into Matroska's SubRip); data streams the container
 * takes; Matroska's attachments; and each kept stream's tags (language,
 * title, handler) and disposition. Other video streams, subtitles the
 * container takes in no form (a bitmap codec it has no place for; in
 * MPEG-TS every one but DVB's, in AVI every one), data streams of codecs it
 * does not take, and attachments outside Matroska are left out and named
 * in the result's "left_out". MP4's chapter text and a QuickTime timecode
 * track travel as the chapters and as the video's timecode. An audio
 * stream whose sound lies wholly before the first picture is, re-encoded,
 * silence for the video's length and, copied, its last packet alone: no
 * stream of the output is ever empty.
 * options_json (may be NULL or "") is a JSON object; text that is
 * not JSON fails with "bad options_json", anything else is taken. A
 * number beyond the range of a double (1e400) counts as not given, as
 * though its member were not there. Keys (all optional, matched exactly,
 * the first of a repeated key counts; other keys are ignored):
 *   "strength"    number 0 to 10, default 5: the smoothing window is
 *                 2 x ((3 x strength) / 2 + 1) + 1 frames (the path is
 *                 mirrored about its first and last pose, so a pan keeps
 *                 its speed to the ends); rounded to the nearest whole
 *                 number and held to 0..10; a value that is not a number
 *                 gives 0
 *   "path"        "average" (default): the moving average of the camera
 *                 path; "optimal" (any letter case): the L1-optimal path,
 *                 still where it can be, panning at constant speed where
 *                 it must and easing between, within the crop that the
 *                 average takes at the same strength; any other value
 *                 gives "average"
 *   "crop"        "max" (any letter case): no zoom, borders may show;
 *                 anything else: one zoom for the whole video that keeps
 *                 borders out of view (a zoom of 0.6 at least)
 *   "sharpen"     boolean, default true; a number counts as true unless it
 *                 truncates to 0; any other value gives false
 *   "keep_audio"  boolean, default true, as "sharpen": false drops the audio
 *   "mode"        "smooth" (default) or "optical" (any letter case); both
 *                 render alike
 *   "transforms"  a transforms file to read instead of the registered one
 *   "settings"    a settings file whose "transforms" line names one
 *                 (both regular files of at most the size an analysis
 *                 writes; anything else fails the job with a message)
 *   "codec"       the video codec: "h264" (default, libx264), "h265"
 *                 (libx265), "av1" (libaom) or "vp9" (libvpx), any letter
 *                 case; any other value gives "h264"
 *   "pixel_format" "auto" (default): the input's depth and chroma where the
 *                 codec takes them, and 8-bit 4:2:0 H.264 (Main) for
 *                 players' sake; "source" (any letter case): the input's
 *                 for H.264 too (High 10, High 4:2:2, High 4:4:4); any
 *                 other value gives "auto"
 *   "crf"         number 0 to 51, fractions taken: the encoder's constant
 *                 quality on libx264's scale (H.265 takes it as it is, AV1
 *                 and VP9 as round(crf x 63 / 51) on theirs; 0 is lossless
 *                 for every codec, for H.264 in its own profile instead of
 *                 Main); when given, no bit-rate target is used; any other
 *                 value counts as not given
 *   "preset"      the encoder's preset: "ultrafast", "superfast",
 *                 "veryfast", "faster", "fast" (default), "medium",
 *                 "slow", "slower", "veryslow", "placebo" (any letter
 *                 case); any other value gives "fast". H.265 takes the
 *                 same names; AV1 and VP9 the speed nearest to x264's at
 *                 that preset (libaom real-time cpu-used 8, 7, 6, "good"
 *                 for placebo; libvpx real-time cpu-used 8, 6, 5, "good"
 *                 from slower)
 *   "bitrate"     number 1000 to 2000000000, bit/s, rounded: the video's
 *                 bit rate, instead of the rule (the input's rate, else
 *                 width x height x fps, held to 0.5 to 10 Mbit/s); unused
 *                 with "crf"; any other value counts as not given
 *   "audio"       "aac" (default: re-encoded as AAC stereo; Opus stereo at
 *                 48 kHz in WebM, which holds no AAC), "copy" (the
 *                 input's packets unchanged where the container takes the
 *                 codec and the input gives packets of the stream, else
 *                 re-encoded) or "none" (as "keep_audio" false), any
 *                 letter case, for every audio stream; any other value
 *                 gives "aac". A stream that neither way can keep (no
 *                 decoder; a rate the AAC encoder refuses) is left out.
 *   "streams"     "all" (default): every audio stream and the subtitle,
 *                 data and attachment streams the container takes (see
 *                 above); "first" (any letter case): the first video and
 *                 the first audio stream alone, nothing else; any other
 *                 value gives "all"
 *   "overwrite"   boolean, default true, as "sharpen": false never replaces
 *                 a file at the output's path, neither one there at the
 *                 start ("output file %s already exists" at once) nor one
 *                 that appears while the job runs (the same message at the
 *                 end; the job's partial file goes when it is freed)
 * The output is written beside its place, as .NAME.mrn-XXXXXX.part, and
 * renamed over it only once complete, so a failed or cancelled job leaves
 * what stood there untouched; through a link the file it names is
 * replaced and the link stays (see "Links" above). A device or a pipe is
 * written in place. An output that is the input file, however spelled, is
 * refused ("output is the input file").
 * Returns the job id 0..15, or -1 ("empty path", "bad options_json",
 * "input path too long", "output path too long", "transforms path too
 * long", "settings path too long"), -2 ("too many sessions"), -9 ("thread
 * start failed"). Clears the last error at entry. */
MORVANE_API int morvane_stabilize_start(const char *input_path, const char *output_path,
                                        const char *options_json);

/* The job's state (MORVANE_JOB_*), or -1 for an invalid id. */
MORVANE_API int morvane_status(int job);

/* The progress document (see "Documents" above) in a per-thread buffer, valid until this thread's
 * next progress call (or result call on a running job); "{\"state\":-1}"
 * for an invalid id. */
MORVANE_API const char *morvane_progress(int job);

/* Result document of an ended job, owned by the job and valid until
 * morvane_free; the progress document while the job runs;
 * "{\"ok\":false,\"error\":\"bad job\"}" for an invalid id. */
MORVANE_API const char *morvane_result(int job);

/* Asks the job to stop; returns at once. The job ends as cancelled. */
MORVANE_API void morvane_cancel(int job);

/* Waits for the job's worker to end, removes the files an unfinished job
 * created (its temporary files, its partial output) and releases the id
 * (which the next start may reuse). Does not cancel. Must not run
 * concurrently with another call for the same job. */
MORVANE_API void morvane_free(int job);

/* Runs an analysis to its end. Returns 1 with the result document in
 * *out_json (a per-thread buffer, valid until this thread's next
 * morvane_analyze), or 0 with the message in the last error. When the
 * start itself fails *out_json is left unchanged; when the job fails it
 * becomes NULL. */
MORVANE_API int morvane_analyze(const char *input_path, const char *settings_path,
                                const char **out_json);

/* Runs a stabilisation to its end; as morvane_analyze, with its own
 * per-thread reply buffer. */
MORVANE_API int morvane_stabilize(const char *input_path, const char *output_path,
                                  const char *options_json, const char **out_json);

#ifdef __cplusplus
}
#endif

#endif /* MORVANE_H */

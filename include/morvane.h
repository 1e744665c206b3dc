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
 * out_json itself is NULL). Clears the last error at entry. */
MORVANE_API int morvane_probe(const char *input_path, const char **out_json);

/* Starts an analysis of input_path. settings_path (may be NULL or "")
 * names where the settings file goes; without one a file under /tmp/ is
 * used. Returns the job id 0..15, or -1 ("empty input"), -2 ("too many
 * sessions"), -9 ("thread start failed") with the message in the last
 * error. Clears the last error at entry. The file is opened by the job,
 * not here: a missing input shows up as a failed job. */
MORVANE_API int morvane_analyze_start(const char *input_path, const char *settings_path);

/* Starts a stabilisation of input_path into output_path; the container
 * follows from the output's extension (.mp4 .mov .m4v .mkv .webm .avi .ts,
 * anything else gives MP4). options_json (may be NULL or "") is a JSON
 * object with optional keys "strength" (0..10, default 5), "crop" ("max"
 * for no zoom), "sharpen", "keep_audio" (booleans, default true), "mode",
 * "transforms" and "settings" (paths). Returns the job id 0..15, or -1
 * ("empty path", "bad options_json"), -2 ("too many sessions"), -9
 * ("thread start failed"). Clears the last error at entry. */
MORVANE_API int morvane_stabilize_start(const char *input_path, const char *output_path,
                                        const char *options_json);

/* The job's state (MORVANE_JOB_*), or -1 for an invalid id. */
MORVANE_API int morvane_status(int job);

/* Progress document {"state":..,"percent":..,"pass":..,"frames_done":..,
 * "frames_total":..} in a per-thread buffer, valid until this thread's
 * next progress call (or result call on a running job); "{\"state\":-1}"
 * for an invalid id. */
MORVANE_API const char *morvane_progress(int job);

/* Result document of an ended job, owned by the job and valid until
 * morvane_free; the progress document while the job runs;
 * "{\"ok\":false,\"error\":\"bad job\"}" for an invalid id. */
MORVANE_API const char *morvane_result(int job);

/* Asks the job to stop; returns at once. The job ends as cancelled. */
MORVANE_API void morvane_cancel(int job);

/* Waits for the job's worker to end, removes what an unfinished job wrote
 * and releases the id (which the next start may reuse). Does not cancel.
 * Must not run concurrently with another call for the same job. */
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

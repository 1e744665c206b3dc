// The job table: 16 slots, one worker thread per job (which may run helpers
// of its own for the pixel work, joined before it ends). Slots are claimed,
// started and released here; everything else reaches a job through its
// Session.
#pragma once

#include "jobs/session.h"

constexpr int kMaxSessions = 16;
constexpr int kThreadStartFailed = -9;

using WorkerFn = void (*)(Session*);

// Claims the lowest free slot for a job of the given kind: the slot reads
// as a running job of that kind, everything else zero. Null when all are
// in use.
Session* session_alloc(const char* kind);

// The job id of a slot: its index in the table.
int session_id(const Session* session);

// The slot of a valid job id (in range and in use), else null.
Session* session_of(int job);

// Generates the temporary names, creates the worker thread on the claimed
// slot and returns its id; on failure releases the slot and returns
// kThreadStartFailed. The start calls and the tests of the job table (which
// bring their own workers) use it alike.
int session_start_worker(Session* session, WorkerFn worker);

// Joins the worker, removes what an unfinished job wrote and releases the slot.
void session_release(int job);

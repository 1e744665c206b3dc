// The worker of a stabilize job.
#pragma once

struct Session;

void stabilize_thread(Session* session);

#include "render/stabilize_pass.h"

#include "jobs/session.h"

// Placeholder until the stabilize pass lands.
void stabilize_thread(Session* session) { session_fail(session, "stabilize not implemented"); }

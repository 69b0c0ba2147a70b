// The library's one ordered shutdown. At unload (dlclose) and at the normal
// end of the host process, in this order: every session is cancelled and
// its worker joined, then the client's TLS state goes (the shared contexts,
// the BIO method) while OpenSSL still stands; at unload then the per-thread
// answers and the thread keys.
#pragma once

// Called by each export that may connect, before it does: makes sure
// OpenSSL is initialised and then registers the shutdown as an exit
// handler, so that at exit() it runs before OpenSSL's own clean-up (exit
// handlers run in the reverse order of their registration). Cheap after
// the first call.
void library_ready();

// How an exchange of the HTTP client failed: why we stopped it ourselves, what it knew when it
// ended, and the one mapping of curl's result codes to the client's error kinds. describe() (in
// http_client.h) gives each kind its sentence.
//
// Thread: any; these are pure functions.
#pragma once

#include <curl/curl.h>

#include "net/http_client.h"

namespace tovisk::net {

// Why an exchange was stopped from our side. curl only reports that a callback refused to go on;
// this says whose decision it was, so the error can tell a time limit from a handler's wish.
enum class Stop { None, Handler, ReaderOverrun, ReadLimit, WriteLimit };

// What the exchange knew when it ended, for telling apart failures that share a curl code.
struct Outcome {
  Stop stop = Stop::None;
  bool connected = false;  // a request went out on a connection
  bool got_head = false;   // a complete answer head arrived
  long os_errno = 0;
};

// The single place where curl's result codes become the client's error kinds. Codes that mean
// "a callback refused to continue" are resolved through the stop reason, because that callback
// may have been ours enforcing a time limit rather than the caller's handler.
HttpError classify(CURLcode code, const Outcome& outcome);

}  // namespace tovisk::net

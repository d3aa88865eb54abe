/*
 * Turns a finished transfer's curl result code and its Outcome into an HttpError, and gives each
 * error kind a sentence for users. classify reads the Outcome only where one curl code covers
 * several causes, and then it uses the connection state, the OS errno or the stop reason.
 */
#include "net/http_errors.h"

#include <cerrno>

namespace tovisk::net {

HttpError classify(CURLcode code, const Outcome& outcome) {
  using K = HttpErrorKind;
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // curl also reports an answer without a status line (HTTP/0.9, which it refuses) this way.
      if (outcome.connected && !outcome.got_head) return {K::Receive, "malformed answer"};
      return {K::InvalidUrl, "unsupported url scheme"};
    case CURLE_URL_MALFORMAT:
      return {K::InvalidUrl, "malformed url"};

    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {K::Resolve, "could not resolve host"};

    case CURLE_COULDNT_CONNECT:
      // os_errno picks the sentence; any other errno, 0 included, gives the generic one.
      switch (outcome.os_errno) {
        case ECONNREFUSED:
          return {K::Connect, "connection refused"};
        case ENETUNREACH:
          return {K::Connect, "network unreachable"};
        case EHOSTUNREACH:
          return {K::Connect, "host unreachable"};
        default:
          return {K::Connect, "could not connect"};
      }

    case CURLE_OPERATION_TIMEDOUT:
      // The read and write limits are enforced by callbacks and arrive below as aborts, so curl's
      // own timeout is split only by whether a request had gone out.
      return {K::Timeout,
              outcome.connected ? "overall limit reached" : "timed out while connecting"};

    case CURLE_SSL_CONNECT_ERROR:
      return {K::Tls, "tls handshake failed"};
    case CURLE_PEER_FAILED_VERIFICATION:
      return {K::Tls, "server certificate not trusted"};
    case CURLE_SSL_CACERT_BADFILE:
      return {K::Tls, "cannot read trusted certificates"};
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return {K::Tls, "tls failure"};

    case CURLE_SEND_ERROR:
      return {K::Send, "send failed"};
    case CURLE_SEND_FAIL_REWIND:
      // curl gives this when it must send the body again and the seek callback refuses, as it does
      // for a body_reader.
      return {K::Send, "could not send the body again"};

    case CURLE_RECV_ERROR:
      return {K::Receive, "receive failed"};
    case CURLE_PARTIAL_FILE:
      return {K::Receive, "answer ended early"};
    case CURLE_GOT_NOTHING:
      return {K::Receive, "empty answer"};
    case CURLE_WEIRD_SERVER_REPLY:
      return {K::Receive, "malformed answer"};
    case CURLE_BAD_CONTENT_ENCODING:
      return {K::Receive, "cannot decode the answer body"};
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
      return {K::Receive, "protocol stream failed"};

    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
      // The stop reason recorded by the exchange tells its own time limits and the body reader's
      // overrun apart from a caller's handler; Stop::None falls through to a generic Aborted.
      switch (outcome.stop) {
        case Stop::ReadLimit:
          return {K::Timeout, "read limit reached"};
        case Stop::WriteLimit:
          return {K::Timeout, "write limit reached"};
        case Stop::ReaderOverrun:
          return {K::Other, "body reader overran its buffer"};
        case Stop::Handler:
          return {K::Aborted, "stopped by handler"};
        case Stop::None:
          break;
      }
      return {K::Aborted, "stopped"};

    case CURLE_TOO_MANY_REDIRECTS:
      return {K::Other, "too many redirects"};
    case CURLE_OUT_OF_MEMORY:
      return {K::Other, "out of memory"};
    // Any code not listed here becomes Other with a generic detail.
    default:
      return {K::Other, "transfer failed"};
  }
}

std::string_view describe(HttpErrorKind kind) {
  // Every kind but Other has its own sentence; Other, and any value outside the enum, reaches the
  // fallback after the switch.
  switch (kind) {
    case HttpErrorKind::InvalidUrl:
      return "invalid url";
    case HttpErrorKind::Resolve:
      return "host not found";
    case HttpErrorKind::Connect:
      return "connection failed";
    case HttpErrorKind::Tls:
      return "secure connection failed";
    case HttpErrorKind::Timeout:
      return "timed out";
    case HttpErrorKind::Send:
      return "sending the request failed";
    case HttpErrorKind::Receive:
      return "receiving the answer failed";
    case HttpErrorKind::Aborted:
      return "aborted";
    case HttpErrorKind::Other:
      break;
  }
  return "request failed";
}

}  // namespace tovisk::net

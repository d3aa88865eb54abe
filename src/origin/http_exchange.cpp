/*
 * Builds the origin server's and the gateway's plain error answers: the reason phrase comes from a
 * fixed table, and each answer goes to the page whole in a single write_all.
 */
#include "origin/http_exchange.h"

namespace tovisk::origin {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    // Any other code, such as 302 or 500, gets an empty phrase, so its status line ends with the
    // space after the number.
    default:
      return "";
  }
}

std::expected<void, std::string> write_error_answer(PageConnection& connection, int status,
                                                    std::string_view content_type,
                                                    std::string_view body) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " ";
  answer += reason_phrase(status);
  answer += "\r\nContent-Type: ";
  answer += content_type;
  answer += "\r\nContent-Length: " + std::to_string(body.size());
  answer += "\r\nConnection: close\r\n\r\n";
  answer += body;
  return connection.write_all(answer);
}

}  // namespace tovisk::origin

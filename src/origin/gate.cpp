#include "origin/gate.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "util/text.h"

namespace tovisk::origin {
namespace {

constexpr std::size_t kSecretBytes = 32;

// Fills the buffer from the kernel's random source. getrandom never returns a short count for
// requests of at most 256 bytes once the pool is ready, but a signal may interrupt the wait for
// the pool, so the call is simply repeated until every byte is there.
bool fill_random(std::array<unsigned char, kSecretBytes>& bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The page side of the gate. `__SECRET__` and `__ORIGIN__` are replaced by the secret and the
// origin server's origin as double-quoted strings. Only the transports that can reach "/_api"
// with the page's data are wrapped; WebSocket, navigations and resource loads carry no gate. A
// URL gets the gate only when, resolved against the document's base address as the transport
// itself resolves it, it has exactly the origin server's origin: "/_api" in the path or query of
// another site's address must never take the secret there. Apart from the `__toviskApi` flag on
// request objects the script leaves no names behind: the secret lives in the closure.
constexpr std::string_view kGateScript = R"JS((function(){
var secret=__SECRET__,origin=__ORIGIN__;
var w=window;
function urlText(u){try{return String(u);}catch(e){return "";}}
function baseOf(){try{if(w.document&&typeof w.document.baseURI==="string"){return w.document.baseURI;}}catch(e){}try{return String(w.location.href);}catch(e){return undefined;}}
function isApi(t){
if(typeof t!=="string"||t.indexOf("/_api")===-1){return false;}
try{return new URL(t,baseOf()).origin===origin;}catch(e){return false;}
}
if(typeof w.fetch==="function"){
var nativeFetch=w.fetch;
w.fetch=function(input,init){
var t=typeof input==="string"?input:(input!=null&&input.url!=null?urlText(input.url):"");
if(!isApi(t)){return nativeFetch.apply(this,arguments);}
try{
var from=(init!=null&&init.headers!=null)?init.headers:(input!=null&&typeof input==="object"?input.headers:undefined);
var h=new Headers(from==null?undefined:from);
h.set("X-Tovisk-Origin",secret);
var copy=Object.assign({},init,{headers:h});
if(typeof Request==="function"&&input instanceof Request){return nativeFetch.call(this,new Request(input,copy));}
return nativeFetch.call(this,input,copy);
}catch(e){return Promise.reject(e);}
};
}
var X=w.XMLHttpRequest;
if(typeof X==="function"&&X.prototype){
var nativeOpen=X.prototype.open,nativeSend=X.prototype.send;
X.prototype.open=function(method,url){this.__toviskApi=isApi(urlText(url));return nativeOpen.apply(this,arguments);};
X.prototype.send=function(){
if(this.__toviskApi===true){try{this.setRequestHeader("X-Tovisk-Origin",secret);}catch(e){}}
return nativeSend.apply(this,arguments);
};
}
var E=w.EventSource;
if(typeof E==="function"){
var Gated=function EventSource(url,options){
var t=urlText(url);
if(isApi(t)){return new E(t+(t.indexOf("?")===-1?"?":"&")+"tovisk_gate="+encodeURIComponent(secret),options);}
return new E(url,options);
};
Gated.prototype=E.prototype;
try{Gated.CONNECTING=E.CONNECTING;Gated.OPEN=E.OPEN;Gated.CLOSED=E.CLOSED;}catch(e){}
w.EventSource=Gated;
}
})();)JS";

}  // namespace

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

std::string gate_secret_from_clock(std::chrono::nanoseconds since_epoch) {
  const std::int64_t count = since_epoch.count();
  // Modulo 2^32 is the conversion to 32 bits; every product below wraps the same way.
  const std::uint32_t n = count < 0 ? 0u : static_cast<std::uint32_t>(count);
  std::string bytes(kSecretBytes, '\0');
  for (std::uint32_t i = 0; i < kSecretBytes; ++i) {
    const std::uint32_t product = n * (i + 1);
    bytes[i] = static_cast<char>((product >> 8) & 0xFFu);
  }
  return hex_lower(bytes);
}

std::string make_gate_secret() {
  std::array<unsigned char, kSecretBytes> bytes{};
  if (fill_random(bytes)) {
    return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return gate_secret_from_clock(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch()));
}

std::string gate_script(std::string_view secret, std::string_view origin_url) {
  const auto quoted = [](std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // The origin as the page's URL objects spell it: no trailing "/".
  const std::string origin(text::trim_trailing_slashes(origin_url));
  std::string script(kGateScript);
  for (const auto& [placeholder, value] :
       {std::pair<std::string_view, std::string>{"__SECRET__", quoted(secret)},
        std::pair<std::string_view, std::string>{"__ORIGIN__", quoted(origin)}}) {
    script.replace(script.find(placeholder), placeholder.size(), value);
  }
  return script;
}

std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

GateSplit split_query_gate(std::string_view target) {
  GateSplit split;
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) {
    split.target = std::string(target);
    return split;
  }
  split.target = std::string(target.substr(0, question));
  std::string_view query = target.substr(question + 1);

  std::string kept;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      const std::string_view key = piece.substr(0, equals);
      if (key == kGateQueryKey) {
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
        split.query_gate = percent_decode_bytes(value);
      } else {
        if (!kept.empty()) {
          kept += '&';
        }
        kept += piece;
      }
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  if (!kept.empty()) {
    split.target += '?';
    split.target += kept;
  }
  return split;
}

std::optional<std::string> check_gate(std::string_view target, const net::Headers& headers,
                                      std::string_view secret) {
  GateSplit split = split_query_gate(target);

  std::optional<std::string_view> candidate;
  for (const auto& [name, value] : headers) {
    if (text::iequals_ascii(name, kGateHeader)) {
      if (!value.empty()) {
        candidate = value;
      }
      break;  // only the first such header counts, even when it is empty
    }
  }
  if (!candidate && split.query_gate) {
    candidate = *split.query_gate;
  }

  if (secret.empty() || !candidate || candidate->size() != secret.size() ||
      !constant_time_equals(*candidate, secret)) {
    return std::nullopt;
  }
  return std::move(split.target);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  // The accumulator is volatile so the compiler keeps every step instead of stopping at the
  // first difference it could prove.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = static_cast<unsigned char>(
        difference | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return difference == 0;
}

}  // namespace tovisk::origin

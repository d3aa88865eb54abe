// A test certificate authority and a server certificate it signed, written as PEM files into a
// folder, for tests that talk TLS on 127.0.0.1. Clients trust the authority through SSL_CERT_FILE.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace tovisk::testing {

// All of the work happens in the constructor: two fresh P-256 keys, a self-signed authority, a
// server certificate that the authority signs, and three PEM files. After construction only the
// three paths are kept; every OpenSSL object is freed before the constructor returns or throws.
class TestCertificates {
 public:
  // `server_name` as a subjectAltName value, e.g. "IP:127.0.0.1" or "DNS:localhost".
  TestCertificates(const std::filesystem::path& folder, const std::string& server_name)
      : ca_pem_(folder / "ca.pem"),
        server_chain_pem_(folder / "server-chain.pem"),
        server_key_pem_(folder / "server-key.pem") {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    // Serial 1 for the authority and 2 for the server, so the two certificates are never told
    // apart by serial alone.
    X509* ca = make_certificate(ca_key, "tovisk test authority", nullptr, nullptr,
                                {{NID_basic_constraints, "critical,CA:TRUE"},
                                 {NID_key_usage, "critical,keyCertSign,cRLSign"}},
                                1);
    // Passing the authority and its key makes the server certificate take the authority's subject
    // as its issuer and be signed with the authority's key.
    X509* server = make_certificate(server_key, "tovisk test server", ca, ca_key,
                                    {{NID_basic_constraints, "critical,CA:FALSE"},
                                     {NID_subject_alt_name, server_name},
                                     {NID_ext_key_usage, "serverAuth"}},
                                    2);
    // The writes are joined with &&, so once one file fails the later files are not attempted.
    const bool written =
        write(ca_pem_, [&](FILE* f) { return PEM_write_X509(f, ca) == 1; }) &&
        write(server_chain_pem_,
              [&](FILE* f) {
                // The server's certificate comes first and the authority's second, so a server
                // that loads this file presents the whole chain.
                return PEM_write_X509(f, server) == 1 && PEM_write_X509(f, ca) == 1;
              }) &&
        write(server_key_pem_, [&](FILE* f) {
          // No cipher and no passphrase, so the key is written unencrypted and a test server can
          // load it without prompting.
          return PEM_write_PrivateKey(f, server_key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        });
    // The frees come before the throw below, so a failed write still releases every key and
    // certificate.
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(ca_key);
    if (!written) throw std::runtime_error("cannot write the test certificates");
  }

  const std::filesystem::path& ca_pem() const { return ca_pem_; }
  const std::filesystem::path& server_chain_pem() const { return server_chain_pem_; }
  const std::filesystem::path& server_key_pem() const { return server_key_pem_; }

 private:
  using Extensions = std::initializer_list<std::pair<int, std::string>>;

  // Signed by `issuer` with `issuer_key`, or self-signed when there is no issuer.
  static X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer,
                                EVP_PKEY* issuer_key, Extensions extensions, long serial) {
    X509* cert = X509_new();
    // The value 2 means X.509 version 3, the version that can carry the extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // The certificate is valid from one hour before now until one day after now, which tolerates a
    // clock that is slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // A self-signed certificate names itself as its issuer.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context points at the issuer, or at the certificate itself when there is none, so
    // extensions that refer to the issuer resolve against the right certificate.
    X509V3_set_ctx(&context, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
      // The value is parsed from OpenSSL's configuration text, for example "critical,CA:TRUE".
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
      X509_add_ext(cert, extension, -1);
      X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers every field set above.
    X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
  }

  template <typename Writer>
  static bool write(const std::filesystem::path& path, Writer writer) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    const bool ok = writer(file);
    // The result of fclose counts as well, so buffered data that fails to reach the file at close
    // is reported as a failure.
    return std::fclose(file) == 0 && ok;
  }

  std::filesystem::path ca_pem_;
  std::filesystem::path server_chain_pem_;
  std::filesystem::path server_key_pem_;
};

}  // namespace tovisk::testing

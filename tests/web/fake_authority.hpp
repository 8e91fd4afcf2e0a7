// A fake master server over HTTPS on loopback for the end-to-end web tests: its certificate comes
// from a test CA made with the openssl tool (trusted through SSL_CERT_FILE), it serves the discovery
// document and key set, signs game tokens and ID tokens with its RSA key, answers the token
// endpoint with the ID token set for the next login, and accepts anything else with 200.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "server/core/guid.hpp"

namespace Halyard::Web::Testing {

class FakeAuthority {
 public:
  FakeAuthority();
  ~FakeAuthority();
  FakeAuthority(const FakeAuthority&) = delete;
  FakeAuthority& operator=(const FakeAuthority&) = delete;

  const std::string& Authority() const;  // https://127.0.0.1:<port>
  std::string CaFile() const;

  // A master-server login token for game servers ("gameserver-api", scope "gameserver:connect").
  std::string GameToken(const Core::Guid& subject, const std::string& name,
                        std::chrono::seconds lifetime = std::chrono::seconds(600)) const;
  // The token endpoint answers the next code with an ID token for this subject.
  void SetLoginSubject(const Core::Guid& subject, const std::string& name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Halyard::Web::Testing

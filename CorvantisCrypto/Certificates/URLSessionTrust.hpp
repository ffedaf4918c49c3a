// The certificate library's side of URL sessions' server trust: the chain of a challenge as
// certificates, and the evaluation a program installs as the sessions' default handling.
//
//   corvantis::crypto::installURLSessionServerTrust();   // once, as the program starts
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CorvantisCore/Core/Data.hpp"
#include "CorvantisCrypto/Certificates/ServerTrust.hpp"
#include "platform/http/URLSession.hpp"

namespace corvantis::crypto {

// The DER certificates as one chain: the leaf, each linked to the next; nothing when the list is
// empty or a certificate does not decode.
std::shared_ptr<Certificate> linkedCertificateChain(const std::vector<Data>& certificates);

// The challenge's chain linked leaf first, under the SSL policy for its host; nothing when the
// chain is empty or a certificate does not decode.
std::shared_ptr<ServerTrust> serverTrust(const platform::URLServerTrust& trust);

// The system's trust for the host, as ServerTrust evaluates it; false for a chain that
// serverTrust() cannot make.
bool evaluateURLServerTrust(const std::string& host, const std::vector<Data>& certificates);

// Makes evaluateURLServerTrust the default handling of every URL session of the process.
void installURLSessionServerTrust();

}  // namespace corvantis::crypto

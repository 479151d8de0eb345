// The curl transport's side of a Dialer (internal to httpclient): a transfer's target resolved
// through the dialer's resolver, and every socket curl opens checked against its rule first.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "httpclient/dial.h"
#include "httpclient/http.h"

namespace tessarune::httpclient::detail {

class DialGuard {
 public:
  DialGuard() = default;
  ~DialGuard();
  DialGuard(const DialGuard&) = delete;
  DialGuard& operator=(const DialGuard&) = delete;

  // Sets the dialer's options on easy. direct: the request goes out without a proxy, so its host
  // is resolved here when the dialer has a resolver. The guard must outlive the transfer.
  Result<void> setup(CURL* easy, const Request& req, const Dialer& dialer, bool direct);
  // The rule's refusal of the last address tried, when that is why the transfer failed.
  std::optional<Error> refusal(CURLcode result) const;

 private:
  static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);

  AddressRule rule_;
  std::string host_;  // as the refusal names it: without brackets
  curl_slist* resolve_ = nullptr;
  std::optional<Error> last_refusal_;
};

}  // namespace tessarune::httpclient::detail
